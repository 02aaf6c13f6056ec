#!/usr/bin/env bash
# Decoder benchmarks: each kestrix stream worker against the peer programs of
# its format on the same input, the decoder alone (stream to /dev/null),
# alternating, medians and per-round ratios; then each program's peak
# resident memory and, with KX_BENCH_INSTRUCTIONS=1, its instruction count
# under callgrind (stable where times on a shared machine are not).
# Usage: bench/decoders/run.sh [ROUNDS] [TAR]
#   TAR: a tar file to pack with the reference coders (default: the mixed
#   corpus of corpus.sh).  Output is checked byte for byte first.
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-7}
data=${KX_BENCH_DIR:-/tmp/kx-bench}
decode=$PWD/$(bench/decoders/build.sh release)
if [ -n "${2:-}" ]; then
  base=$data/$(basename "$2")
  mkdir -p "$data"
  [ -f "$base" ] || cp "$2" "$base"
  [ -f "$base.gz" ] || gzip -6 -c "$base" >"$base.gz"
  [ -f "$base.bz2" ] || bzip2 -9 -c "$base" >"$base.bz2"
  [ -f "$base.Z" ] || compress -b16 -c "$base" >"$base.Z"
else
  bench/decoders/corpus.sh "$data" >/dev/null
  base=$data/corpus
fi
have() { command -v "${1%% *}" >/dev/null; }
# mode:suffix:peer;peer...
kinds=(
  "gzip:gz:gzip -dc;libdeflate-gunzip -c;pigz -dc -p1"
  "bzip2:bz2:bzip2 -dc;lbzip2 -dc -n1"
  "compress:Z:compress -dc"
)
for kind in "${kinds[@]}"; do
  IFS=: read -r mode ext peers <<<"$kind"
  file=$base.$ext
  if ! "$decode" "$mode" <"$file" | cmp -s - "$base"; then
    echo "$mode: decoder output differs or decoder missing; skipped" >&2
    continue
  fi
  programs=("kestrix $mode=$decode $mode")
  IFS=';' read -r -a list <<<"$peers"
  for peer in "${list[@]}"; do have "$peer" && programs+=("$peer=$peer"); done
  echo "== $mode ($(stat -c %s "$file") bytes packed, $(stat -c %s "$base") plain)"
  commands=()
  for p in "${programs[@]}"; do commands+=("${p%%=*}=${p#*=} <$file >/dev/null"); done
  bench/decoders/compare.py --rounds "$rounds" "${commands[@]}"
  for p in "${programs[@]}"; do
    label=${p%%=*} program=${p#*=}
    rss=$(/usr/bin/time -f %M $program <"$file" 2>&1 >/dev/null | tail -n 1)
    line="$(printf '%-28s' "$label") peak RSS ${rss} KiB"
    if [ "${KX_BENCH_INSTRUCTIONS:-0}" = 1 ] && have valgrind; then
      out=$(mktemp)
      valgrind --tool=callgrind --callgrind-out-file=/dev/null $program <"$file" >/dev/null 2>"$out" || true
      line+="  instructions $(sed -n 's/.*refs: *//p' "$out" | tr -d ,)"
      rm -f "$out"
    fi
    echo "$line"
  done
done
