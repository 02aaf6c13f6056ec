#!/usr/bin/env bash
# Builds the test machine's kernel (big-endian MIPS32r2 Malta, from Debian's
# kernel source, tinyconfig plus tools/guest/kernel.config) and the test
# module against it, once: the result is cached under
# /var/cache/kestrix-kernel/<hash of the source version, the compiler version
# and the inputs here> and reused on every later run.
# Prints the cache directory, which holds vmlinux, gen_init_cpio and kxtest.ko.
# Usage: tools/guest/build-kernel.sh   (KX_KERNEL_CACHE overrides the cache root)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache_root=${KX_KERNEL_CACHE:-/var/cache/kestrix-kernel}
source_tar=/usr/src/linux-source-6.1.tar.xz
cross=mips-linux-gnu-
[ -f "$source_tar" ] || { echo "build-kernel.sh: $source_tar missing (package linux-source-6.1)" >&2; exit 1; }

key=$( {
  dpkg-query -W -f='${Package} ${Version}\n' linux-source-6.1
  ${cross}gcc --version | head -1
  cat "$here/kernel.config" "$here/module/kxtest.c" "$here/module/Kbuild" "$0"
} | sha256sum | cut -c1-16)
out=$cache_root/$key
if [ -f "$out/done" ]; then echo "$out"; exit 0; fi

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9                                   # one build at a time; others wait and reuse it
if [ -f "$out/done" ]; then echo "$out"; exit 0; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kx-kernel.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "build-kernel.sh: building the test kernel into $out (once)" >&2
tar -xf "$source_tar" -C "$work"
src=$work/linux-source-6.1
obj=$work/obj
kmake() { make -s -C "$src" O="$obj" ARCH=mips CROSS_COMPILE="$cross" "$@"; }
kmake tinyconfig >/dev/null
"$src/scripts/kconfig/merge_config.sh" -m -O "$obj" "$obj/.config" "$here/kernel.config" >/dev/null
kmake olddefconfig >/dev/null 2>&1
# A symbol whose dependencies are missing is dropped without a word: check
# that every line of the fragment made it.
missing=0
while read -r line; do
  case "$line" in ''|'#'*) continue ;; esac
  grep -qxF "$line" "$obj/.config" || { echo "build-kernel.sh: $line did not take" >&2; missing=1; }
done <"$here/kernel.config"
[ $missing = 0 ] || exit 1
kmake -j "$(nproc)" >/dev/null
cp -r "$here/module" "$work/module"
make -s -C "$obj" ARCH=mips CROSS_COMPILE="$cross" M="$work/module" modules >/dev/null

mkdir -p "$out.tmp"
cp "$obj/vmlinux" "$obj/usr/gen_init_cpio" "$work/module/kxtest.ko" "$out.tmp/"
cp "$obj/.config" "$out.tmp/config"
touch "$out.tmp/done"
rm -rf "$out"
mv "$out.tmp" "$out"
echo "$out"
