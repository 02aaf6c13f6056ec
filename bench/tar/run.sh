#!/usr/bin/env bash
# tar through each decompressor: kestrix "tar -xzOf" (-xjOf, -xZOf) against
# the reference decompressor piped into GNU tar, on the same >100 MiB archive,
# alternating, medians and ratios.  Needs the tar applet in the release build.
# Usage: bench/tar/run.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-7}
data=${KX_BENCH_DIR:-/tmp/kx-bench}
tools/build.sh release >/dev/null
kx=$PWD/build/release/kestrix
mkdir -p "$data"
if [ ! -f "$data/archive.tar" ]; then
  # The C headers, over 100 MiB, in the ustar form.
  tar --format=ustar -cf "$data/archive.tar" /usr/include 2>/dev/null || true
fi
[ -f "$data/archive.tar.gz" ] || gzip -6 -c "$data/archive.tar" >"$data/archive.tar.gz"
[ -f "$data/archive.tar.bz2" ] || bzip2 -9 -c "$data/archive.tar" >"$data/archive.tar.bz2"
[ -f "$data/archive.tar.Z" ] || compress -b16 -c "$data/archive.tar" >"$data/archive.tar.Z"
ls -l "$data"/archive.tar*
for kind in z:gz:"gzip -dc" j:bz2:"bzip2 -dc" Z:Z:"compress -dc"; do
  IFS=: read -r flag ext peer <<<"$kind"
  file=$data/archive.tar.$ext
  if ! "$kx" tar -x${flag}Of "$file" | cmp -s - <(tar -xOf "$data/archive.tar"); then
    echo "tar -$flag: output differs from GNU tar's (or tar not built); skipped" >&2
    continue
  fi
  echo "== tar -x${flag}Of ($(stat -c %s "$file") bytes)"
  bench/decoders/compare.py --rounds "$rounds" \
    "$peer | GNU tar=$peer <$file | tar -xOf - >/dev/null" \
    "kestrix tar -x${flag}Of=$kx tar -x${flag}Of $file >/dev/null"
done
