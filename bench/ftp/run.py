#!/usr/bin/python3
"""Downloads one 1 GiB file from a local vsftpd with kestrix ftpget and with
curl, alternating, inside a fresh network namespace; prints the median
times, their ratio and each program's peak memory (GNU time's maximum
resident set size).

Usage: bench/ftp/run.py [ROUNDS]   (default 7; needs build/release/kestrix)
"""
import os
import pathlib
import statistics
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "applets"))
os.environ.setdefault("KESTRIX_BIN", str(ROOT / "build" / "release" / "kestrix"))
import kx  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 7
SIZE = 1 << 30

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


def timed(sb, argv):
    r = sb.run(["/usr/bin/time", "-f", "%e %M"] + argv, timeout=600)
    if r.returncode != 0:
        raise SystemExit(f"{argv[0]} failed: {r.stderr.decode()}")
    seconds, peak_kib = r.stderr.decode().strip().splitlines()[-1].split()
    return float(seconds), int(peak_kib)


def main():
    with tempfile.TemporaryDirectory(prefix="kx-bench-ftp-") as tmp:
        d = pathlib.Path(tmp)
        os.chmod(d, 0o755)
        (d / "root").mkdir(mode=0o755)
        (d / "empty").mkdir(mode=0o755)
        with open(d / "root" / "big.bin", "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(SIZE >> 20):
                f.write(block)
        (d / "vsftpd.conf").write_text(VSFTPD_CONF.format(root=d / "root", empty=d / "empty"))
        bindir = kx.make_bindir(d / "bin")
        with kx.Sandbox(bindir) as sb:
            sb.popen(["vsftpd", str(d / "vsftpd.conf")])
            assert sb.wait_port(21)
            out = d / "out.bin"
            runs = {"kestrix": [], "curl": []}
            argv = {
                "kestrix": kx.command(bindir, "ftpget", "-g", "-r", "big.bin", "-l", out,
                                      "127.0.0.1"),
                "curl": ["curl", "-s", "-o", str(out), "ftp://127.0.0.1/big.bin"],
            }
            timed(sb, argv["curl"])       # warm the page cache
            for _ in range(ROUNDS):
                for name in ("kestrix", "curl"):
                    out.unlink(missing_ok=True)
                    runs[name].append(timed(sb, argv[name]))
                    if out.stat().st_size != SIZE:
                        raise SystemExit(f"{name}: short download")
        med = {n: statistics.median(t for t, _ in v) for n, v in runs.items()}
        peak = {n: max(m for _, m in v) for n, v in runs.items()}
        for n in runs:
            print(f"{n:8} median {med[n]:.3f} s  peak RSS {peak[n]} KiB  "
                  f"runs {' '.join(f'{t:.2f}' for t, _ in runs[n])}")
        print(f"time ratio kestrix/curl = {med['kestrix'] / med['curl']:.3f}")


if __name__ == "__main__":
    main()
