"""Shared by the summary scripts of benchmarks that time their commands with
hyperfine in rounds: each round*.json in a directory holds one mean per
command; the median of a command's round means is its figure."""
import json
import pathlib
import statistics


def round_medians(directory, width):
    """Prints each command's median of its round means in milliseconds, the
    command name padded to `width`, and returns the medians by name."""
    means = {}
    for path in sorted(pathlib.Path(directory).glob("round*.json")):
        for result in json.loads(path.read_text())["results"]:
            means.setdefault(result["command"], []).append(result["mean"] * 1000)
    median = {name: statistics.median(values) for name, values in means.items()}
    for name, value in median.items():
        print(f"{name:{width}s} median of {len(means[name])} round means: {value:6.2f} ms")
    return median
