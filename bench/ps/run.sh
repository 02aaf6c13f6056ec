#!/usr/bin/env bash
# ps and killall side by side with procps ps and psmisc killall, on 300
# sleeping processes in a fresh pid namespace (so only they are listed).
# Usage: bench/ps/run.sh [KESTRIX]   (default: build/release/kestrix)
set -euo pipefail
cd "$(dirname "$0")/../.."
kestrix=$(realpath "${1:-build/release/kestrix}")
exec unshare --pid --mount --fork --mount-proc --kill-child -- bash -c '
  set -euo pipefail
  bin=$(mktemp -d)
  trap "rm -rf $bin" EXIT
  for n in ps killall; do ln -s "$1" "$bin/$n"; done
  for i in $(seq 300); do sleep 1000 & done
  sleep 0.5
  hyperfine -N --warmup 5 --runs 40 --export-markdown /dev/stdout \
    -n "kestrix ps" "$bin/ps" \
    -n "procps ps" "ps -e -o pid,user,group,vsz,stat,args" \
    -n "kestrix killall -0" "$bin/killall -0 sleep" \
    -n "psmisc killall -0" "killall -0 sleep"
' bench "$kestrix"
