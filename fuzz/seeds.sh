#!/usr/bin/env bash
# Seeds a target's corpus with small streams made by the reference programs.
# Usage: fuzz/seeds.sh TARGET DIR   (TARGET: bunzip2, gunzip, uncompress, tar_header, arith)
set -euo pipefail
target=$1 dir=$2
mkdir -p "$dir"
samples=$(mktemp -d)
trap 'rm -rf "$samples"' EXIT
printf '' >"$samples/empty"
printf 'a' >"$samples/one"
head -c 3000 /dev/zero | tr '\0' x >"$samples/run"
{ for i in $(seq 1 200); do echo "line $i of the gateway log: eth0 up"; done; } >"$samples/text"
head -c 2000 /dev/urandom >"$samples/noise"
cat "$samples/text" "$samples/noise" "$samples/text" >"$samples/mixed"
n=0
if [ "$target" = arith ]; then
  for e in '1 + 2 * 3' '2 ** 3 ** 2' 'x++ + --y' 'a = b ? c : d, a <<= 3' '(((1)))' \
           '0x1f % 010 / -1' 'n / -1' '!~-+1 >= 2 || 3 && 4 != 5'; do
    printf '%s' "$e" >"$dir/seed-$n"; n=$((n + 1))
  done
  exit 0
fi
for f in "$samples"/*; do
  case "$target" in
    # The target takes its read size from the first byte.
    bunzip2) for l in 1 9; do { printf '\003'; bzip2 -c -$l "$f"; } >"$dir/seed-$n"; n=$((n + 1)); done ;;
    # Without the two magic bytes, which the caller consumes.
    gunzip) for l in 1 6 9; do gzip -c -n -$l "$f" | tail -c +3 >"$dir/seed-$n"; n=$((n + 1)); done ;;
    uncompress)
      for b in 9 12 16; do
        { compress -f -c -b$b "$f" || [ $? -eq 2 ]; } | tail -c +3 >"$dir/seed-$n"; n=$((n + 1))
      done ;;
    tar_header)
      for format in ustar gnu; do
        tar --format=$format -cf "$dir/seed-$n" -C "$samples" "$(basename "$f")"; n=$((n + 1))
      done ;;
  esac
done
