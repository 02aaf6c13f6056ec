#!/usr/bin/python3
"""Downloads one 1 GiB file from a local lighttpd with kestrix wget and with
curl, alternating, inside a fresh network namespace; prints the median
times, their ratio and each program's peak memory (GNU time's maximum
resident set size).

Usage: bench/wget/run.py [ROUNDS]   (default 7; needs build/release/kestrix)
"""
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from transfer_bench import compare, kx, make_big_file  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 7


def main():
    with tempfile.TemporaryDirectory(prefix="kx-bench-wget-") as tmp:
        d = pathlib.Path(tmp)
        (d / "doc").mkdir()
        make_big_file(d / "doc" / "big.bin")
        (d / "lighttpd.conf").write_text(
            f'server.document-root = "{d}/doc"\nserver.port = 80\nserver.bind = "127.0.0.1"\n'
            'mimetype.assign = ("" => "application/octet-stream")\n')
        bindir = kx.make_bindir(d / "bin")
        with kx.Sandbox(bindir) as sb:
            sb.popen(["lighttpd", "-D", "-f", str(d / "lighttpd.conf")])
            assert sb.wait_port(80)
            out = d / "out.bin"
            compare(sb, out, {
                "kestrix": kx.command(bindir, "wget", "-g", "-r", "/big.bin", "-l", out, "127.0.0.1"),
                "curl": ["curl", "-s", "-o", out, "http://127.0.0.1/big.bin"],
            }, ROUNDS)


if __name__ == "__main__":
    main()
