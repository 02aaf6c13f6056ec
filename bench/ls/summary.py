"""Medians of the per-round means written by bench/ls/run.sh, and the ratio."""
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
    print(f"{name:18s} median of {len(means[name])} round means: {value:6.2f} ms")
print(f"ls -l: kestrix / coreutils = {median['kestrix ls -l'] / median['coreutils ls -lU']:.2f}")
