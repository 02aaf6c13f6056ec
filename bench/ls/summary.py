"""Medians of the per-round means written by bench/ls/run.sh, and the ratio."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from rounds import round_medians  # noqa: E402

median = round_medians(sys.argv[1], 18)
print(f"ls -l: kestrix / coreutils = {median['kestrix ls -l'] / median['coreutils ls -lU']:.2f}")
