#!/usr/bin/env bash
# tar through each decompressor, in one run: kestrix "tar -xzOf" (-xjOf,
# -xZOf) against the peer decompressors piped into GNU tar, rounds
# alternating, medians and ratios; then whole extraction ("tar -xzf",
# "-xjf") into a tmpfs against GNU tar with the same decompressor, which
# shows whether the writing side holds the decoder back.
# Peers: gzip -dc, libdeflate's gunzip and pigz -p1 (one thread); bzip2 -dc
# and lbzip2 -n1; ncompress's compress -dc.
# Usage: bench/tar/run.sh [ROUNDS] [TAR]
#   TAR: the archive to use (default: one made of the C headers, python's
#   library and perl's, about 200 MB).  KX_BENCH_TMPFS: where to extract
#   (default /dev/shm).
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-7}
data=${KX_BENCH_DIR:-/tmp/kx-bench-tar}
tools/build.sh release >/dev/null
kx=$PWD/build/release/kestrix
mkdir -p "$data"
if [ -n "${2:-}" ]; then
  tree=$data/$(basename "$2" .tar)
  [ -f "$tree.tar" ] || cp "$2" "$tree.tar"
else
  tree=$data/tree
  if [ ! -f "$tree.tar" ]; then
    tar --format=gnu -cf "$tree.tar" /usr/include /usr/lib/python3 /usr/share/perl 2>/dev/null || true
  fi
fi
[ -f "$tree.tar.gz" ] || gzip -6 -c "$tree.tar" >"$tree.tar.gz"
[ -f "$tree.tar.bz2" ] || bzip2 -9 -c "$tree.tar" >"$tree.tar.bz2"
[ -f "$tree.tar.Z" ] || compress -b16 -c "$tree.tar" >"$tree.tar.Z"
ls -l "$tree".tar*
expected=$tree.contents
[ -f "$expected" ] || tar -xOf "$tree.tar" >"$expected"
have() { command -v "${1%% *}" >/dev/null; }

# flag:suffix:peer label=peer command (several, separated by ";")
kinds=(
  "z:gz:gzip -dc=gzip -dc;libdeflate-gunzip -c=libdeflate-gunzip -c;pigz -dc -p1=pigz -dc -p1"
  "j:bz2:bzip2 -dc=bzip2 -dc;lbzip2 -n1 -dc=lbzip2 -n1 -dc"
  "Z:Z:compress -dc=compress -dc"
)
for kind in "${kinds[@]}"; do
  IFS=: read -r flag ext peers <<<"$kind"
  file=$tree.tar.$ext
  if ! "$kx" tar -x${flag}Of "$file" | cmp -s - "$expected"; then
    echo "tar -x${flag}Of: output differs from GNU tar's; skipped" >&2
    continue
  fi
  commands=("kestrix tar -x${flag}Of=$kx tar -x${flag}Of $file >/dev/null")
  IFS=';' read -r -a list <<<"$peers"
  for peer in "${list[@]}"; do
    label=${peer%%=*} program=${peer#*=}
    have "$program" || continue
    commands+=("$label | GNU tar=$program <$file | tar -xOf - >/dev/null")
  done
  echo "== tar -x${flag}Of ($(stat -c %s "$file") bytes compressed, $(stat -c %s "$tree.tar") plain)"
  bench/decoders/compare.py --rounds "$rounds" "${commands[@]}"
done

# Whole extraction: each round extracts into a fresh directory and removes it.
target=${KX_BENCH_TMPFS:-/dev/shm}/kx-bench-extract.$$
trap 'rm -rf "$target"' EXIT
for flag in z j; do
  ext=gz
  [ $flag = j ] && ext=bz2
  file=$tree.tar.$ext
  fresh="rm -rf $target && mkdir -p $target"
  echo "== tar -x${flag}f into $(dirname "$target") ($(stat -c %s "$file") bytes compressed)"
  bench/decoders/compare.py --rounds "$rounds" \
    "kestrix tar -x${flag}f=$fresh && $kx tar -x${flag}f $file -C $target" \
    "GNU tar -x${flag}f=$fresh && tar -x${flag}f $file -C $target"
done
