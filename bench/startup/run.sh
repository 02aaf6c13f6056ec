#!/usr/bin/env bash
# Start-up cost: the smallest applets against their coreutils peers, so the
# loader's and the dispatcher's share of every script command shows.  Also
# counts the instructions of one run under callgrind (repeatable whatever
# the machine's load).
# Usage: bench/startup/run.sh [KESTRIX]   (default: build/release/kestrix)
set -euo pipefail
cd "$(dirname "$0")/../.."
kestrix=$(realpath "${1:-build/release/kestrix}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$kestrix" "$work/echo"
ln -s "$kestrix" "$work/["
hyperfine -N --warmup 100 --runs 2000 --export-json "$work/times.json" \
  "$work/echo hi" "/bin/echo hi" "$work/[ a = a ]" "/usr/bin/[ a = a ]" >/dev/null 2>&1
python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
names = list(r)
for mine, peer in ((names[0], names[1]), (names[2], names[3])):
    print(f"{mine.split('/')[-1]:14} {r[mine] * 1e3:6.3f} ms   {peer:20} {r[peer] * 1e3:6.3f} ms"
          f"   ratio {r[mine] / r[peer]:.2f}")
PY
if command -v valgrind >/dev/null; then
  for who in kestrix:"$work/echo" coreutils:/bin/echo; do
    refs=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "${who#*:}" hi 2>&1 >/dev/null |
           sed -n 's/.*refs: *//p')
    echo "instructions of one echo, ${who%%:*}: $refs"
  done
fi
