#!/usr/bin/env bash
# ifconfig, route and arp listings side by side with net-tools, in a fresh
# network namespace holding 200 veth interfaces and a bridge, 200 routes and
# 200 ARP entries.  Seven rounds, each timing every command once more; the
# medians of the round means give the ratios.  Peak memory from GNU time.
# Usage: bench/netconf/run.sh [KESTRIX]   (default: build/release/kestrix)
set -euo pipefail
cd "$(dirname "$0")/../.."
kestrix=$(realpath "${1:-build/release/kestrix}")
exec unshare --net --mount --pid --fork --mount-proc --kill-child -- bash -c '
  set -euo pipefail
  mount --make-rprivate /
  mount -t tmpfs bench /run
  work=$(mktemp -d -p /run)
  for n in ifconfig route arp; do ln -s "$1" "$work/$n"; done
  ip link set lo up
  ip link add br0 type bridge && ip link set br0 up
  for i in $(seq 0 99); do
    ip link add a$i type veth peer name b$i
    ip addr add 10.$((i / 250)).$((i % 250)).1/24 dev a$i
    ip link set a$i up && ip link set b$i up
  done
  for i in $(seq 0 199); do
    ip route add 172.16.$i.0/24 via 10.0.$((i % 100)).2
    ip neigh add 10.0.$((i % 100)).$((i / 100 + 10)) lladdr 02:00:00:00:$(printf %02x:%02x $((i / 256)) $((i % 256))) dev a$((i % 100)) nud permanent
  done
  for round in 1 2 3 4 5 6 7; do
    hyperfine -N --warmup 3 --runs 20 --export-json "$work/round$round.json" \
      -n "kestrix ifconfig -a" "$work/ifconfig -a" \
      -n "net-tools ifconfig -a" "ifconfig -a" \
      -n "kestrix route -n" "$work/route -n" \
      -n "net-tools route -n" "route -n" \
      -n "kestrix arp -an" "$work/arp -an" \
      -n "net-tools arp -an" "arp -an" >/dev/null
  done
  for cmd in "$work/ifconfig -a" "ifconfig -a" "$work/route -n" "route -n" "$work/arp -an" "arp -an"; do
    /usr/bin/time -f "%M KiB peak: $cmd" $cmd >/dev/null
  done 2>&1 | sed "s|$work/|kestrix |"
  /usr/bin/python3 "$2" "$work"
' bench "$kestrix" "$PWD/bench/netconf/summary.py"
