#!/usr/bin/python3
"""CPU time per reply of a long ping: kestrix against iputils ping, side by
side in one run, to a peer namespace over a veth pair (never the machine's
own network).

Both send the next request as soon as the previous one is answered
(kestrix always does; iputils with -A), with the same count and wait, quiet.
Rounds alternate between the two; the report gives the median CPU time
(user + system) per reply of each and their ratio.

    bench/ping/bench.py [--build build/release] [--count 20000] [--rounds 7] [--results]

--results adds -w to the kestrix runs: the pid file and the result file
rewritten after every reply (iputils has nothing like it).
"""
import argparse
import pathlib
import statistics
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "applets"))

MEASURE = r"""
import resource, subprocess, sys
out = subprocess.run(sys.argv[1:], capture_output=True, text=True).stdout
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(r.ru_utime + r.ru_stime)
print(out)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build" / "release"))
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--results", action="store_true")
    args = ap.parse_args()
    import os
    os.environ["KESTRIX_BIN"] = str(pathlib.Path(args.build).resolve() / "kestrix")
    import kx
    import re

    sb = kx.Sandbox(kx.make_bindir(f"/tmp/kxbench-{os.getpid()}"))
    try:
        t = kx.Topology(sb)
        t.add_host("peer")
        t.link(None, "b0", ["10.77.0.1/24"], "peer", "b1", ["10.77.0.2/24"])
        count = str(args.count)
        runs = {
            "kestrix": kx.command(sb.bindir, "ping", "-q", "-c", count, "-W", "1000",
                                  *(["-w"] if args.results else []), "10.77.0.2"),
            "iputils": ["ping", "-q", "-n", "-A", "-c", count, "-W", "1", "10.77.0.2"],
        }
        per_reply = {name: [] for name in runs}
        for _ in range(args.rounds):
            for name, argv in runs.items():
                r = sb.run(["python3", "-c", MEASURE] + argv, timeout=600, check=True)
                cpu, out = r.stdout.decode().split("\n", 1)
                got = re.search(r"(\d+) (?:packets )?received", out)
                replies = int(got.group(1))
                assert replies > 0.99 * args.count, out
                per_reply[name].append(float(cpu) / replies)
        for name, values in per_reply.items():
            print(f"{name:8s} median {statistics.median(values) * 1e6:7.2f} us CPU per reply "
                  f"(rounds: {', '.join(f'{v * 1e6:.2f}' for v in values)})")
        ratio = statistics.median(per_reply["kestrix"]) / statistics.median(per_reply["iputils"])
        print(f"ratio kestrix/iputils: {ratio:.2f}")
    finally:
        sb.close()


if __name__ == "__main__":
    main()
