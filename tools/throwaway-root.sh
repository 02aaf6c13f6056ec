#!/usr/bin/env bash
# Inside fresh namespaces: lays out a small root file system on a tmpfs and
# lets kestrix --install make its links there.  Without an applet it boots
# that root: kestrix runs as init (this process stays process 1) with an
# inittab and rcS that bring up loopback and offer a shell on the console,
# which is the terminal on standard input (or /dev/null without one).
# With KX_UNATTENDED=1 (input from a pipe or a file relayed through a pty)
# the console shell starts at once and the end of its input powers off.
# Usage: throwaway-root.sh KESTRIX [APPLET ARGS...]
set -euo pipefail
kestrix=$1; shift
[ "$$" = 1 ] || { echo "throwaway-root.sh: not process 1 of a new pid namespace" >&2; exit 1; }
console=$(tty 2>/dev/null) || console=/dev/null
mount --make-rprivate /
# The root lives on a tmpfs over this namespace's own /run: nothing is left
# behind on the machine.
mount -t tmpfs -o mode=755 kxrun /run
root=/run/kxroot
mkdir "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc/init.d,proc,dev,tmp,run,lib,lib64,usr/lib}
mkdir -p "$root"/var/{log,run,tmp}
chmod 1777 "$root/tmp" "$root/var/tmp"
for d in /lib /lib64 /usr/lib; do
  [ -d "$d" ] && mount --bind -o ro "$d" "$root$d"
done
cp "$kestrix" "$root/bin/kestrix"
mount -t proc proc "$root/proc"
chroot "$root" /bin/kestrix --install -s

if [ $# -gt 0 ]; then
  echo "links made by kestrix --install:"
  (cd "$root" && ls bin sbin usr/bin | tr '\n' ' ' && echo && ls -l linuxrc)
  echo "running: $*"
  exec chroot "$root" /bin/"$1" "${@:2}"
fi

# A private /dev: the caller's terminal is the console; init's log device
# (/dev/tty5) is a file here.
mount -t tmpfs -o mode=755 kxdev "$root/dev"
for n in null zero full random urandom tty; do
  touch "$root/dev/$n"
  mount --bind "/dev/$n" "$root/dev/$n"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
touch "$root/dev/console"
mount --bind "$console" "$root/dev/console"
touch "$root/var/log/init.log"
ln -s ../var/log/init.log "$root/dev/tty5"

console_entry="::askfirst:-/bin/sh"
if [ "${KX_UNATTENDED:-}" = 1 ]; then
  console_entry="::once:/etc/init.d/console"
  cat >"$root/etc/init.d/console" <<'CON'
#!/bin/sh
# The console's input is a pipe or a file: when it ends, so does the run.
/bin/sh -l
echo "console: end of input"
exec /sbin/poweroff
CON
  chmod 755 "$root/etc/init.d/console"
fi
cat >"$root/etc/inittab" <<TAB
# The gateway userland, booted in a sandbox.
::sysinit:/etc/init.d/rcS
$console_entry
::ctrlaltdel:/sbin/reboot
::shutdown:/bin/sh -c 'echo "The gateway userland is going down."'
TAB
cat >"$root/etc/init.d/rcS" <<'RCS'
#!/bin/sh
# Start-up of the sandboxed gateway: loopback first, as the transfer
# clients resolve names through the DNS server on it.
ifconfig lo 127.0.0.1 netmask 255.0.0.0 up
ifconfig lo
echo "rcS: done; poweroff or reboot ends the run"
RCS
chmod 755 "$root/etc/init.d/rcS"
printf 'root:x:0:0:root:/:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"

exec env -i CONSOLE=/dev/console TERM="${TERM:-linux}" "$(command -v chroot)" "$root" /sbin/init
