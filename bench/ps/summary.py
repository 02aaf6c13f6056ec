"""Medians of the per-round means written by bench/ps/run.sh, and ratios."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from rounds import round_medians  # noqa: E402

median = round_medians(sys.argv[1], 20)
print(f"ps:      kestrix / procps = {median['kestrix ps'] / median['procps ps']:.2f}")
print(f"killall: kestrix / psmisc = "
      f"{median['kestrix killall -0'] / median['psmisc killall -0']:.2f}")
