#!/usr/bin/python3
"""Downloads one 1 GiB file from a local vsftpd with kestrix ftpget and with
curl, alternating, inside a fresh network namespace; prints the median
times, their ratio and each program's peak memory (GNU time's maximum
resident set size).

Usage: bench/ftp/run.py [ROUNDS]   (default 7; needs build/release/kestrix)
"""
import os
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from transfer_bench import compare, kx, make_big_file  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 7

VSFTPD_CONF = """listen=NO
listen_ipv6=YES
background=NO
seccomp_sandbox=NO
anonymous_enable=YES
no_anon_password=YES
anon_root={root}
local_enable=NO
pasv_enable=YES
pasv_min_port=30000
pasv_max_port=30999
secure_chroot_dir={empty}
xferlog_enable=NO
"""


def main():
    with tempfile.TemporaryDirectory(prefix="kx-bench-ftp-") as tmp:
        d = pathlib.Path(tmp)
        os.chmod(d, 0o755)        # the anonymous user reads the file
        (d / "root").mkdir(mode=0o755)
        (d / "empty").mkdir(mode=0o755)
        make_big_file(d / "root" / "big.bin")
        (d / "vsftpd.conf").write_text(VSFTPD_CONF.format(root=d / "root", empty=d / "empty"))
        bindir = kx.make_bindir(d / "bin")
        with kx.Sandbox(bindir) as sb:
            sb.popen(["vsftpd", str(d / "vsftpd.conf")])
            assert sb.wait_port(21)
            out = d / "out.bin"
            compare(sb, out, {
                "kestrix": kx.command(bindir, "ftpget", "-g", "-r", "big.bin", "-l", out,
                                      "127.0.0.1"),
                "curl": ["curl", "-s", "-o", out, "ftp://127.0.0.1/big.bin"],
            }, ROUNDS)


if __name__ == "__main__":
    main()
