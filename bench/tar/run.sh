#!/usr/bin/env bash
# tar through each decompressor, in one run: kestrix "tar -xzOf" (-xjOf,
# -xZOf) against the peer decompressors piped into GNU tar, on one archive of
# a tree of about 200 MB (the C headers, python's library and perl's), rounds
# alternating, medians and ratios.  Peers: gzip -dc and libdeflate's gunzip;
# bzip2 -dc and lbzip2 -n1 (one thread); ncompress's compress -dc.
# Usage: bench/tar/run.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-7}
data=${KX_BENCH_DIR:-/tmp/kx-bench-tar}
tools/build.sh release >/dev/null
kx=$PWD/build/release/kestrix
mkdir -p "$data"
if [ ! -f "$data/tree.tar" ]; then
  tar --format=gnu -cf "$data/tree.tar" /usr/include /usr/lib/python3 /usr/share/perl 2>/dev/null || true
fi
[ -f "$data/tree.tar.gz" ] || gzip -6 -c "$data/tree.tar" >"$data/tree.tar.gz"
[ -f "$data/tree.tar.bz2" ] || bzip2 -9 -c "$data/tree.tar" >"$data/tree.tar.bz2"
[ -f "$data/tree.tar.Z" ] || compress -b16 -c "$data/tree.tar" >"$data/tree.tar.Z"
ls -l "$data"/tree.tar*
expected=$data/contents
[ -f "$expected" ] || tar -xOf "$data/tree.tar" >"$expected"

# flag:suffix:peer label=peer command (several, separated by ";")
kinds=(
  "z:gz:gzip -dc=gzip -dc;libdeflate-gunzip -c=libdeflate-gunzip -c"
  "j:bz2:bzip2 -dc=bzip2 -dc;lbzip2 -n1 -dc=lbzip2 -n1 -dc"
  "Z:Z:compress -dc=compress -dc"
)
for kind in "${kinds[@]}"; do
  IFS=: read -r flag ext peers <<<"$kind"
  file=$data/tree.tar.$ext
  if ! "$kx" tar -x${flag}Of "$file" | cmp -s - "$expected"; then
    echo "tar -x${flag}Of: output differs from GNU tar's; skipped" >&2
    continue
  fi
  commands=("kestrix tar -x${flag}Of=$kx tar -x${flag}Of $file >/dev/null")
  IFS=';' read -r -a list <<<"$peers"
  for peer in "${list[@]}"; do
    label=${peer%%=*} program=${peer#*=}
    commands+=("$label | GNU tar=$program $file | tar -xOf - >/dev/null")
  done
  echo "== tar -x${flag}Of ($(stat -c %s "$file") bytes compressed, $(stat -c %s "$data/tree.tar") plain)"
  bench/decoders/compare.py --rounds "$rounds" "${commands[@]}"
done
