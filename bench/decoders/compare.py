#!/usr/bin/env python3
"""Times shell commands side by side, alternating them round by round, and
prints each one's median wall time, its ratio to the first command's, and
the ratio of each round (the same round's times, taken close together).

Usage: compare.py [--rounds N] LABEL=COMMAND LABEL=COMMAND ..."""
import argparse
import statistics
import subprocess
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("commands", nargs="+")
    args = ap.parse_args()
    pairs = [c.split("=", 1) for c in args.commands]
    times = {label: [] for label, _ in pairs}
    for label, command in pairs:   # warm-up: page cache, and a failing command stops here
        subprocess.run(command, shell=True, check=True)
    for r in range(args.rounds):
        order = pairs if r % 2 == 0 else pairs[::-1]
        for label, command in order:
            start = time.perf_counter()
            subprocess.run(command, shell=True, check=True)
            times[label].append(time.perf_counter() - start)
    base = statistics.median(times[pairs[0][0]])
    for label, _ in pairs:
        med = statistics.median(times[label])
        spread = f"{min(times[label]):.3f}..{max(times[label]):.3f}"
        print(f"{label:28s} median {med:8.3f} s  ({spread})  ratio {med / base:5.2f}")
    for label, _ in pairs[1:]:
        per_round = [b / t for t, b in zip(times[label], times[pairs[0][0]])]
        listed = " ".join(f"{r:.2f}" for r in per_round)
        print(f"{label:28s} per round (first / this) {listed}  median {statistics.median(per_round):.2f}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
