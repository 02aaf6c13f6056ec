#!/usr/bin/env bash
# kestrix ls -l beside coreutils ls -lU on a directory of 10,000 files on a
# fresh tmpfs, output into a pipe.  Seven rounds, each timing both commands
# once more; the medians of the round means give the ratio.
# Usage: bench/ls/run.sh [KESTRIX]   (default: build/release/kestrix)
set -euo pipefail
cd "$(dirname "$0")/../.."
kestrix=$(realpath "${1:-build/release/kestrix}")
exec unshare --mount --fork -- bash -c '
  set -euo pipefail
  mount --make-rprivate /
  work=$(mktemp -d)
  mount -t tmpfs kxbench "$work"
  ln -s "$1" "$work/ls"
  mkdir "$work/d"
  (cd "$work/d" && seq -f "file-%05g.txt" 10000 | xargs touch)
  export TZ=UTC0 LC_ALL=C
  for round in 1 2 3 4 5 6 7; do
    hyperfine -N --warmup 3 --runs 30 --output=pipe --export-json "$work/round$round.json" \
      -n "kestrix ls -l" "$work/ls -l $work/d" \
      -n "coreutils ls -lU" "/bin/ls -lU $work/d" >/dev/null
  done
  /usr/bin/python3 "$2" "$work"
' bench "$kestrix" "$PWD/bench/ls/summary.py"
