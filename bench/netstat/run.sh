#!/usr/bin/env bash
# netstat side by side with net-tools netstat in a fresh network namespace
# holding 2000 sockets: 400 listening and 400 connected TCP pairs (1200),
# 400 UDP (half connected) and 400 UNIX (listening, connected pairs,
# datagram).  Seven rounds, each timing every command once more; the
# medians of the round means give the ratios.  Peak memory from GNU time.
# Usage: bench/netstat/run.sh [KESTRIX]   (default: build/release/kestrix)
set -euo pipefail
cd "$(dirname "$0")/../.."
kestrix=$(realpath "${1:-build/release/kestrix}")
exec unshare --net --mount --pid --fork --mount-proc --kill-child -- bash -c '
  set -euo pipefail
  mount --make-rprivate /
  mount -t tmpfs bench /run
  work=$(mktemp -d -p /run)
  ln -s "$1" "$work/netstat"
  ip link set lo up
  ulimit -n 8192
  mkfifo "$work/ready"
  /usr/bin/python3 - "$work" <<"PY" &
import os, socket, sys, time
work = sys.argv[1]
keep = []
for i in range(400):
    l = socket.socket()
    l.bind(("127.0.0.1", 20000 + i))
    l.listen()
    c = socket.create_connection(("127.0.0.1", 20000 + i))
    keep += [l, c, l.accept()[0]]
for i in range(400):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 30000 + i))
    if i % 2:
        u.connect(("127.0.0.1", 30000 + i - 1))
    keep.append(u)
for i in range(100):
    path = f"{work}/s{i}"
    x = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    x.bind(path)
    x.listen()
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.connect(path)
    d = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    d.bind(f"{work}/d{i}")
    keep += [x, c, x.accept()[0], d]
open(f"{work}/ready", "w").close()
time.sleep(100000)
PY
  cat "$work/ready" >/dev/null
  echo "sockets: $(($(wc -l </proc/net/tcp) + $(wc -l </proc/net/udp) + $(wc -l </proc/net/unix) - 3))"
  for round in 1 2 3 4 5 6 7; do
    hyperfine -N --warmup 3 --runs 20 --export-json "$work/round$round.json" \
      -n "kestrix netstat -an" "$work/netstat -an" \
      -n "net-tools netstat -an" "netstat -an" \
      -n "kestrix netstat -ant" "$work/netstat -ant" \
      -n "net-tools netstat -ant" "netstat -ant" \
      -n "kestrix netstat -anx" "$work/netstat -anx" \
      -n "net-tools netstat -anx" "netstat -anx" >/dev/null
  done
  for cmd in "$work/netstat -an" "netstat -an"; do
    /usr/bin/time -f "%M KiB peak: $cmd" $cmd >/dev/null
  done 2>&1 | sed "s|$work/|kestrix |"
  /usr/bin/python3 "$2" "$work"
' bench "$kestrix" "$PWD/bench/netstat/summary.py"
