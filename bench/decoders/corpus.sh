#!/usr/bin/env bash
# Makes the benchmark input: about 120 MiB of mixed text and binary (C headers,
# programs, Python sources and byte code from the host), and its
# gzip, bzip2 and compress forms made by the reference programs.
# Usage: bench/decoders/corpus.sh [DIR]   (default /tmp/kx-bench)
set -euo pipefail
dir=${1:-/tmp/kx-bench}
size=$((120 * 1024 * 1024))
mkdir -p "$dir"
if [ ! -f "$dir/corpus" ] || [ "$(stat -c %s "$dir/corpus")" -ne $size ]; then
  part=$((size / 3))
  { tar -cf - /usr/include 2>/dev/null | head -c $part
    tar -cf - /usr/bin 2>/dev/null | head -c $part
    tar -cf - /usr/lib/python3.11 /usr/lib/python3 2>/dev/null | head -c $((size - 2 * part))
  } >"$dir/corpus" || true
fi
[ "$(stat -c %s "$dir/corpus")" -eq $size ] || { echo "corpus too small" >&2; exit 1; }
[ -f "$dir/corpus.gz" ] || gzip -6 -c "$dir/corpus" >"$dir/corpus.gz"
[ -f "$dir/corpus.bz2" ] || bzip2 -9 -c "$dir/corpus" >"$dir/corpus.bz2"
[ -f "$dir/corpus.Z" ] || compress -b16 -c "$dir/corpus" >"$dir/corpus.Z"
ls -l "$dir"
