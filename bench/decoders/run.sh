#!/usr/bin/env bash
# Decoder benchmarks: each kestrix stream worker against the reference
# program on the same ~120 MiB input, alternating, medians and ratios.
# Usage: bench/decoders/run.sh [ROUNDS]   (output checked byte for byte first)
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-7}
data=${KX_BENCH_DIR:-/tmp/kx-bench}
decode=$(bench/decoders/build.sh release)
bench/decoders/corpus.sh "$data" >/dev/null
for kind in gzip:gz:"gzip -dc" bzip2:bz2:"bzip2 -dc" compress:Z:"compress -dc"; do
  IFS=: read -r mode ext peer <<<"$kind"
  if ! "$decode" "$mode" <"$data/corpus.$ext" | cmp -s - "$data/corpus"; then
    echo "$mode: decoder output differs or decoder missing; skipped" >&2
    continue
  fi
  echo "== $mode ($(stat -c %s "$data/corpus.$ext") bytes packed)"
  bench/decoders/compare.py --rounds "$rounds" \
    "$peer=$peer <$data/corpus.$ext >/dev/null" \
    "kestrix $mode=$decode $mode <$data/corpus.$ext >/dev/null"
done
