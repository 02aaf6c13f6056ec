"""Shared part of the transfer benchmarks: a 1 GiB file, a sandbox with
the server, kestrix and curl alternating, medians, ratio and peak memory."""
import os
import pathlib
import statistics
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "applets"))
os.environ.setdefault("KESTRIX_BIN", str(ROOT / "build" / "release" / "kestrix"))
import kx  # noqa: E402

SIZE = 1 << 30


def make_big_file(path):
    with open(path, "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(SIZE >> 20):
            f.write(block)


def timed(sb, argv):
    """Seconds and peak resident KiB of one run inside the sandbox (GNU time)."""
    r = sb.run(["/usr/bin/time", "-f", "%e %M"] + [str(a) for a in argv], timeout=600)
    if r.returncode != 0:
        raise SystemExit(f"{argv[0]} failed: {r.stderr.decode()}")
    seconds, peak_kib = r.stderr.decode().strip().splitlines()[-1].split()
    return float(seconds), int(peak_kib)


def compare(sb, out, argv, rounds):
    """Runs each command of `argv` ({name: argument vector} writing `out`)
    `rounds` times, alternating, and prints medians, peaks and the ratio."""
    runs = {name: [] for name in argv}
    timed(sb, argv["curl"])          # warm the page cache
    for _ in range(rounds):
        for name in argv:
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
