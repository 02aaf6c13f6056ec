#!/usr/bin/env bash
# Builds the libFuzzer targets fuzz/*_fuzz.cpp with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs each for a bounded time.
# Usage: tools/fuzz.sh [SECONDS] [TARGET...]   (default 10 s each, all targets)
#        tools/fuzz.sh --build-only
# Each target names the sources it links on its first line:
# "// sources: a.cpp b.cpp".  Corpora grow in build/fuzz/corpus/TARGET (or
# $KX_FUZZ_CORPUS/TARGET)
# (seeded by fuzz/seeds.sh); a crashing input is left in build/fuzz/ and the
# script exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
# Absolute paths: a target may change directory (the shell parser's globs
# walk a scratch directory), and libFuzzer reads the corpus after that.
out=$PWD/build/fuzz
mkdir -p "$out"
build_only=0 seconds=10
if [ "${1:-}" = "--build-only" ]; then build_only=1; shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do t=${f#fuzz/}; targets+=("${t%_fuzz.cpp}"); done
fi
flags=(-std=gnu++20 -g -O1 -D_GNU_SOURCE -D_FILE_OFFSET_BITS=64 -I.
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
for t in "${targets[@]}"; do
  src=fuzz/${t}_fuzz.cpp
  line=$(sed -n '1s|^// sources: ||p' "$src")
  [ -n "$line" ] || { echo "$src: no \"// sources:\" first line" >&2; exit 1; }
  read -r -a sources <<<"$line"
  if [ ! -x "$out/$t" ] || [ -n "$(find "$src" fuzz/fuzz_support.h "${sources[@]}" -newer "$out/$t")" ]; then
    clang++ "${flags[@]}" "$src" "${sources[@]}" -o "$out/$t"
  fi
done
[ $build_only -eq 1 ] && exit 0
status=0
for t in "${targets[@]}"; do
  corpus=$(realpath -m "${KX_FUZZ_CORPUS:-$out/corpus}/$t")
  [ -d "$corpus" ] || fuzz/seeds.sh "$t" "$corpus"
  echo "== $t: ${seconds}s" >&2
  # -timeout: an input that takes more than 10 s counts as a hang.
  "$out/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -max_len=65536 \
      -artifact_prefix="$out/$t-" -print_final_stats=1 "$corpus" 2>"$corpus.log" || {
    status=1
    tail -40 "$corpus.log" >&2
  }
  grep -E "^stat::(number_of_executed_units|new_units_added)" "$corpus.log" >&2 || true
done
exit $status
