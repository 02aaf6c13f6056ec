"""An ARP station for the tests, run inside a peer namespace:

    arp_peer.py IFACE [--answer IP] [--truncate N] [--claim-probes K] [--short-claims N]
                      [--mac MAC]

Prints "ready", then one line per ARP frame that arrives on IFACE, and
"tx LENGTH" for each frame it sends by the rules below:
"rx SECONDS HEX" (the boot-time clock, as /proc/uptime shows it; the whole
Ethernet frame).  Reads
commands from standard input until it ends:
    claim IP        send an ARP reply saying IP is at MAC (a conflict)
    send HEX        send these bytes as a frame
    mutate N SEED HEX   send N variants of the frame: cut anywhere after the
                    destination address, some bytes replaced at random
--answer IP answers requests for IP from MAC (a host the kernel knows nothing
of), cut to N bytes after the Ethernet header with --truncate, the first
answer always whole.  --claim-probes K answers the first K probes (sender
0.0.0.0) for any address with a reply claiming it, cut to N bytes after the
Ethernet header with --short-claims.
"""
import argparse
import random
import select
import socket
import struct
import sys
import time

ETH_P_ARP = 0x0806
PACKET_OUTGOING = 4


def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(":"))


def arp_frame(dst_mac, src_mac, op, sha, spa, tha, tpa):
    return (dst_mac + src_mac + struct.pack("!H", ETH_P_ARP)
            + struct.pack("!HHBBH", 1, 0x0800, 6, 4, op) + sha + spa + tha + tpa)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("iface")
    ap.add_argument("--answer")
    ap.add_argument("--truncate", type=int)
    ap.add_argument("--claim-probes", type=int, default=0)
    ap.add_argument("--short-claims", type=int)
    ap.add_argument("--mac", default="02:00:00:00:00:99")
    a = ap.parse_args()
    mac = mac_bytes(a.mac)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ARP))
    s.bind((a.iface, ETH_P_ARP))
    answered = 0
    claims_left = a.claim_probes
    print("ready", flush=True)
    inputs = [s, sys.stdin]
    while True:
        ready = select.select(inputs, [], [])[0]
        if sys.stdin in ready:
            line = sys.stdin.readline()
            if not line:
                return
            words = line.split()
            if words[0] == "claim":
                ip = socket.inet_aton(words[1])
                s.send(arp_frame(b"\xff" * 6, mac, 2, mac, ip, b"\xff" * 6, ip))
            elif words[0] == "send":
                s.send(bytes.fromhex(words[1]))
            elif words[0] == "mutate":
                rng = random.Random(int(words[2]))
                base = bytes.fromhex(words[3])
                for _ in range(int(words[1])):
                    frame = bytearray(base[:rng.randint(14, len(base))])
                    for _ in range(rng.randint(0, 4)):
                        at = rng.randrange(12, len(frame))
                        frame[at] = rng.randrange(256)
                    s.send(bytes(frame))
            print("done", flush=True)
        if s in ready:
            frame, address = s.recvfrom(4096)
            if address[2] == PACKET_OUTGOING:
                continue
            print(f"rx {time.clock_gettime(time.CLOCK_BOOTTIME):.6f} {frame.hex()}", flush=True)
            if len(frame) < 42:
                continue
            op = struct.unpack("!H", frame[20:22])[0]
            sha, spa, tpa = frame[22:28], frame[28:32], frame[38:42]
            if op != 1:
                continue
            if a.answer and tpa == socket.inet_aton(a.answer):
                reply = arp_frame(sha, mac, 2, mac, tpa, sha, spa)
                if a.truncate is not None and answered:
                    reply = reply[:14 + a.truncate]
                answered += 1
                s.send(reply)
                print(f"tx {len(reply)}", flush=True)
            elif claims_left and spa == b"\0\0\0\0":
                claims_left -= 1
                claim = arp_frame(sha, mac, 2, mac, tpa, sha, spa)
                if a.short_claims is not None:
                    claim = claim[:14 + a.short_claims]
                s.send(claim)
                print(f"tx {len(claim)}", flush=True)


if __name__ == "__main__":
    main()
