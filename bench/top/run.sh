#!/usr/bin/env bash
# top -b -n 1 side by side with procps top -b -n 1 on 300 sleeping processes
# in a fresh pid namespace: elapsed time, CPU time (user + system) and peak
# resident memory per run, alternating the two programs, seven rounds.
# kestrix's first screen includes its 0.1-second first sample, so its CPU
# time is the figure to compare; the elapsed time is shown as measured.
# Usage: bench/top/run.sh [KESTRIX]   (default: build/release/kestrix)
set -euo pipefail
cd "$(dirname "$0")/../.."
kestrix=$(realpath "${1:-build/release/kestrix}")
exec unshare --pid --mount --fork --mount-proc --kill-child -- bash -c '
  set -euo pipefail
  work=$(mktemp -d)
  trap "rm -rf $work" EXIT
  ln -s "$1" "$work/top"
  for i in $(seq 300); do sleep 1000 & done
  sleep 0.5
  /usr/bin/python3 "$2" "$work/top" "$(command -v top)"
' bench "$kestrix" "$PWD/bench/top/measure.py"
