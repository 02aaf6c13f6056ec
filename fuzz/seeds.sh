#!/usr/bin/env bash
# Seeds a target's corpus with small streams made by the reference programs.
# Usage: fuzz/seeds.sh TARGET DIR   (TARGET: bunzip2, gunzip, uncompress, tar_header, tar_reader, arith, mount_table, shell_parser)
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
if [ "$target" = shell_parser ]; then
  for s in 'echo "$x" ${y:-a b} ${#z} ${v%%*/} $((1 + 2)) ~/x *.c' \
           'for i in a b; do case $i in a|b) echo $i;; esac; done' \
           'f() { local x=1; x=$((x + 1)); }; f && echo ok || echo no' \
           'cat <<EOF | tr a b
$x ${y#p} \$z
EOF' 'if true; then x=1; elif false; then :; else (exit 2); fi >/dev/null 2>&1'; do
    printf '%s\n' "$s" >"$dir/seed-$n"; n=$((n + 1))
  done
  exit 0
fi
if [ "$target" = mount_table ]; then
  cp /proc/self/mounts "$dir/seed-mounts"
  printf '%s\n' '# fstab' '/dev/sda1 /mnt/my\040disk ext2 rw,noatime 0 0' \
    'none /run tmpfs size=1m,NOEXEC,mode=755 0 0' '/a/../b//c/./ /x/.. swap sw' >"$dir/seed-fstab"
  exit 0
fi
if [ "$target" = tar_reader ]; then
  # One small tree in every layout the reader knows; the first byte is the
  # target's mode (skip by seeking or reading, with or without listing).
  t=$samples/tree
  mkdir -p "$t/d/$(printf 'n%.0s' $(seq 1 120))"
  cp "$samples/text" "$t/d/f"
  ln -s f "$t/d/link"
  ln "$t/d/f" "$t/d/hard"
  truncate -s 20000 "$t/d/sparse"
  printf 'data' | dd of="$t/d/sparse" bs=1 seek=9000 conv=notrunc 2>/dev/null
  for args in "--format=ustar" "--format=gnu" "--format=posix" "--format=gnu -G" \
              "--format=gnu --sparse" "--format=posix --sparse" \
              "--format=posix --sparse --sparse-version=0.1"; do
    for m in '\000' '\003'; do
      # shellcheck disable=SC2086
      { printf "$m"; tar $args -b1 -cf - -C "$t" d 2>/dev/null || true; } >"$dir/seed-$n"
      n=$((n + 1))
    done
  done
  python3 - "$dir/seed-$n" <<'PY'
import io, sys, tarfile
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tf:
    for name, data in (("p/" + "x" * 200, b"long"), ("p/\u00e9", b"utf-8")):
        info = tarfile.TarInfo(name)
        info.size, info.uid, info.mtime = len(data), 5000000, 1.5
        tf.addfile(info, io.BytesIO(data))
open(sys.argv[1], "wb").write(b"\2" + buf.getvalue())
PY
fi
