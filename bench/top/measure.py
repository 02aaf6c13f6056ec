"""Runs both tops alternately and prints medians and ratios of elapsed time,
CPU time and peak resident memory.  Each run goes through GNU time, whose
small process gives the peak memory of the program alone (%M); CPU times
come from the kernel's accounting of the child in microseconds, less the
median cost of starting /bin/true the same way."""
import os
import statistics
import subprocess
import sys
import time

ROUNDS, RUNS = 7, 10
programs = {"kestrix top": [sys.argv[1], "-b", "-n", "1"],
            "procps top": [sys.argv[2], "-b", "-n", "1"],
            "true": ["/bin/true"]}
figures = {name: {"elapsed": [], "cpu": [], "rss": []} for name in programs}
env = {"PATH": "/usr/bin:/bin", "TERM": "dumb", "COLUMNS": "80", "LINES": "24"}

for _ in range(ROUNDS):
    for _ in range(RUNS):
        for name, argv in programs.items():
            start = time.perf_counter()
            child = subprocess.Popen(["/usr/bin/time", "-f", "%M"] + argv,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
            err = child.stderr.read()
            _, status, usage = os.wait4(child.pid, 0)
            elapsed = time.perf_counter() - start
            assert os.waitstatus_to_exitcode(status) == 0, (name, err)
            figures[name]["elapsed"].append(elapsed * 1000)
            figures[name]["cpu"].append((usage.ru_utime + usage.ru_stime) * 1000)
            figures[name]["rss"].append(int(err.decode().split()[-1]))

median = {name: {k: statistics.median(v) for k, v in f.items()} for name, f in figures.items()}
base = median.pop("true")
for m in median.values():
    m["elapsed"] -= base["elapsed"]
    m["cpu"] -= base["cpu"]
for name, m in median.items():
    print(f"{name:12s} elapsed {m['elapsed']:7.1f} ms   cpu {m['cpu']:6.1f} ms   "
          f"peak rss {m['rss']:7.0f} KiB   ({ROUNDS * RUNS} runs; start-up of /bin/true "
          f"taken off: {base['elapsed']:.1f} ms, {base['cpu']:.1f} ms cpu)")
ours, theirs = median["kestrix top"], median["procps top"]
for key in ("elapsed", "cpu", "rss"):
    print(f"{key:8s} kestrix / procps = {ours[key] / theirs[key]:.2f}")
