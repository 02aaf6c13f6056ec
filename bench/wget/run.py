#!/usr/bin/python3
"""Downloads one 1 GiB file from a local lighttpd with kestrix wget and with
curl, alternating, inside a fresh network namespace; prints the median
times, their ratio and each program's peak memory (GNU time's maximum
resident set size).

Usage: bench/wget/run.py [ROUNDS]   (default 7; needs build/release/kestrix)
"""
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "applets"))
os.environ.setdefault("KESTRIX_BIN", str(ROOT / "build" / "release" / "kestrix"))
import kx  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 7
SIZE = 1 << 30


def timed(sb, argv):
    r = sb.run(["/usr/bin/time", "-f", "%e %M"] + argv, timeout=600)
    if r.returncode != 0:
        raise SystemExit(f"{argv[0]} failed: {r.stderr.decode()}")
    seconds, peak_kib = r.stderr.decode().strip().splitlines()[-1].split()
    return float(seconds), int(peak_kib)


def main():
    with tempfile.TemporaryDirectory(prefix="kx-bench-wget-") as tmp:
        d = pathlib.Path(tmp)
        (d / "doc").mkdir()
        with open(d / "doc" / "big.bin", "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(SIZE >> 20):
                f.write(block)
        (d / "lighttpd.conf").write_text(
            f'server.document-root = "{d}/doc"\nserver.port = 80\nserver.bind = "127.0.0.1"\n'
            'mimetype.assign = ("" => "application/octet-stream")\n')
        bindir = kx.make_bindir(d / "bin")
        with kx.Sandbox(bindir) as sb:
            sb.popen(["lighttpd", "-D", "-f", str(d / "lighttpd.conf")])
            assert sb.wait_port(80)
            out = d / "out.bin"
            runs = {"kestrix": [], "curl": []}
            argv = {
                "kestrix": kx.command(bindir, "wget", "-g", "-r", "/big.bin", "-l", out, "127.0.0.1"),
                "curl": ["curl", "-s", "-o", str(out), "http://127.0.0.1/big.bin"],
            }
            # Warm the page cache once.
            timed(sb, argv["curl"])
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
