"""Medians of the per-round means written by bench/netstat/run.sh, and the
ratio of each kestrix command to its net-tools peer."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from rounds import round_medians  # noqa: E402

median = round_medians(sys.argv[1], 24)
for name in median:
    if name.startswith("kestrix "):
        task = name[len("kestrix "):]
        print(f"{task:12s} kestrix / net-tools = {median[name] / median['net-tools ' + task]:.2f}")
