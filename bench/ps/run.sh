#!/usr/bin/env bash
# ps and killall side by side with procps ps and psmisc killall, on 300
# sleeping processes in a fresh pid namespace (so only they are listed).
# Seven rounds, each timing every command once more; the medians of the
# round means give the ratios.
# Usage: bench/ps/run.sh [KESTRIX]   (default: build/release/kestrix)
set -euo pipefail
cd "$(dirname "$0")/../.."
kestrix=$(realpath "${1:-build/release/kestrix}")
exec unshare --pid --mount --fork --mount-proc --kill-child -- bash -c '
  set -euo pipefail
  work=$(mktemp -d)
  trap "rm -rf $work" EXIT
  for n in ps killall; do ln -s "$1" "$work/$n"; done
  for i in $(seq 300); do sleep 1000 & done
  sleep 0.5
  for round in 1 2 3 4 5 6 7; do
    hyperfine -N --warmup 3 --runs 20 --export-json "$work/round$round.json" \
      -n "kestrix ps" "$work/ps" \
      -n "procps ps" "ps -e -o pid,user,group,vsz,stat,args" \
      -n "kestrix killall -0" "$work/killall -0 sleep" \
      -n "psmisc killall -0" "killall -0 sleep" >/dev/null
  done
  /usr/bin/python3 "$2" "$work"
' bench "$kestrix" "$PWD/bench/ps/summary.py"
