#!/usr/bin/env bash
# Inside fresh namespaces: lays out a small root file system on a tmpfs,
# lets kestrix --install make its links there and runs an applet in it.
# Usage: throwaway-root.sh KESTRIX [APPLET ARGS...]
set -euo pipefail
kestrix=$1; shift
mount --make-rprivate /
root=$(mktemp -d /tmp/kxroot.XXXXXX)
mount -t tmpfs -o mode=755 kxroot "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,proc,dev,var,tmp,lib,lib64,usr/lib}
for d in /lib /lib64 /usr/lib; do
  [ -d "$d" ] && mount --bind -o ro "$d" "$root$d"
done
cp "$kestrix" "$root/bin/kestrix"
mount -t proc proc "$root/proc"
chroot "$root" /bin/kestrix --install -s
echo "links made by kestrix --install:"
(cd "$root" && ls bin sbin usr/bin | tr '\n' ' ' && echo && ls -l linuxrc)
if [ $# -eq 0 ]; then set -- kestrix; fi
echo "running: $*"
chroot "$root" /bin/"$1" "${@:2}"
