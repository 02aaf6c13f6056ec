"""Medians of the per-round means written by bench/netconf/run.sh, and the
ratio of each kestrix command to its net-tools peer."""
import json
import pathlib
import statistics
import sys

means = {}
for path in sorted(pathlib.Path(sys.argv[1]).glob("round*.json")):
    for result in json.loads(path.read_text())["results"]:
        means.setdefault(result["command"], []).append(result["mean"] * 1000)
median = {name: statistics.median(values) for name, values in means.items()}
for name, value in median.items():
    print(f"{name:24s} median of {len(means[name])} round means: {value:6.2f} ms")
for name in median:
    if name.startswith("kestrix "):
        task = name[len("kestrix "):]
        print(f"{task:12s} kestrix / net-tools = {median[name] / median['net-tools ' + task]:.2f}")
