#!/usr/bin/env bash
# The decoder benchmarks in one run, on two corpora made from /usr/share: a
# big one (about 250 MB) and a small one (about 20 MB).  Runs
# bench/decoders/run.sh (decoder alone, with instruction counts on the small
# corpus) and bench/tar/run.sh (through tar, and whole extraction) on each,
# keeps the logs, and ends with a table of kestrix's time over its fastest
# peer's, per format and corpus (medians of the per-round ratios).
# Usage: bench/decoders/suite.sh [ROUNDS]   (KX_BENCH_DIR: where the corpora go)
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-7}
dir=${KX_BENCH_DIR:-/tmp/kx-bench-share}
mkdir -p "$dir"
# Text, binary message catalogues, scripts and data: what a firmware or
# configuration archive holds, in proportions the host happens to have.
big=(usr/share/locale usr/share/vim usr/share/perl usr/share/cmake-3.25 usr/share/i18n)
small=(usr/share/perl)
make_corpus() {
  local name=$1
  shift
  local present=()
  for d in "$@"; do [ -d "/$d" ] && present+=("$d"); done
  [ -f "$dir/$name.tar" ] || tar --format=gnu -cf "$dir/$name.tar" -C / "${present[@]}"
}
make_corpus big "${big[@]}"
make_corpus small "${small[@]}"
logs=$dir/logs.$(date +%Y%m%d-%H%M%S)
mkdir -p "$logs"
for corpus in big small; do
  tar_file=$dir/$corpus.tar
  instructions=0
  [ $corpus = small ] && instructions=1
  echo "##### $corpus: $(stat -c %s "$tar_file") bytes"
  # Both take the tar where it lies and keep its packed forms beside it
  # (big.tar.gz and so on), so each corpus is packed once for both.
  KX_BENCH_DIR=$dir KX_BENCH_INSTRUCTIONS=$instructions \
    bench/decoders/run.sh "$rounds" "$tar_file" | tee "$logs/decoders-$corpus.txt"
  KX_BENCH_DIR=$dir bench/tar/run.sh "$rounds" "$tar_file" | tee "$logs/tar-$corpus.txt"
done
echo "##### kestrix time / fastest peer's (median of per-round ratios)"
python3 - "$logs" <<'PY'
import pathlib, re, sys
logs = pathlib.Path(sys.argv[1])
print(f"{'measure':34s} {'big':>6s} {'small':>6s}")
rows = {}
for corpus in ("big", "small"):
    for kind in ("decoders", "tar"):
        section = None
        for line in (logs / f"{kind}-{corpus}.txt").read_text().splitlines():
            if line.startswith("== "):
                section = f"{kind}: {line[3:].split(' (')[0]}"
                continue
            m = re.search(r"per round \(first / this\).*median ([0-9.]+)$", line)
            if section and m:
                # The fastest peer is the one kestrix's time is the largest part of.
                key = (section, corpus)
                rows[key] = max(rows.get(key, 0.0), float(m.group(1)))
for section in dict.fromkeys(s for s, _ in rows):
    cells = [f"{rows[(section, c)]:6.2f}" if (section, c) in rows else "     -" for c in ("big", "small")]
    print(f"{section:34s} {' '.join(cells)}")
PY
echo "logs: $logs"
