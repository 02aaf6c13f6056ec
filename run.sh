#!/usr/bin/env bash
# Boots the gateway userland in a sandbox: builds kestrix, lays out a small
# root file system with the applet links and starts kestrix as init, process
# 1 of fresh namespaces, with the caller's terminal as its console.  Typing
# `poweroff` or `reboot` on that console ends the run.
#   ./run.sh                 boot (without a terminal, as in CI, the console
#                            is a pty relayed to standard input and output,
#                            and the end of that input powers off)
#   ./run.sh APPLET ARGS...  run one applet in the same kind of root instead
#   KESTRIX=path ./run.sh    use that executable instead of building one
#   ./run.sh mips            boot the target instead: the mips build as process
#                            1 of a big-endian MIPS machine under
#                            qemu-system-mips, console on this terminal
set -euo pipefail
cd "$(dirname "$0")"
if [ "${1:-}" = mips ]; then
  tools/deps.sh build guest
  if [ -z "${KESTRIX:-}" ]; then
    tools/build.sh mips >build-mips.log 2>&1 || { cat build-mips.log >&2; exit 1; }
    KESTRIX=$PWD/build/mips/kestrix
  fi
  exec tools/guest/boot.py "$(tools/guest/build-kernel.sh)" "$(realpath "$KESTRIX")"
fi
if [ -z "${KESTRIX:-}" ]; then
  tools/deps.sh build test
  tools/build.sh release >build-release.log 2>&1 || { cat build-release.log >&2; exit 1; }
  KESTRIX=$PWD/build/release/kestrix
fi
sandbox=(unshare --mount --net --pid --uts --ipc --fork --mount-proc --kill-child --
         "$PWD/tools/throwaway-root.sh" "$(realpath "$KESTRIX")" "$@")
[ $# -eq 0 ] || exec "${sandbox[@]}"

status=0
if [ -t 0 ]; then
  saved=$(stty -g)
  "${sandbox[@]}" || status=$?
  stty "$saved"
else
  KX_UNATTENDED=1 script -qefc "$(printf '%q ' "${sandbox[@]}")" /dev/null || status=$?
fi
# reboot(2) ends the namespace's init as if by SIGHUP (reboot) or SIGINT
# (halt, poweroff): that is the normal end of the run.
case $status in 129|130) status=0 ;; esac
exit $status
