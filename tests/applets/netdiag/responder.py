"""A scripted ICMP echo responder for the ping and traceroute tests.

Runs in a namespace with net.ipv4.icmp_echo_ignore_all=1, so that the kernel
stays silent and every reply comes from here.  argv[1] is a JSON list: the
n-th entry says what to do with the n-th echo request that arrives (the last
entry repeats).  An entry is a list of actions, each one of
  "reply"            an ordinary echo reply
  "drop"             nothing
  ["late", ms]       the ordinary reply, ms milliseconds later
  ["from", addr]     the reply with a forged source address
  ["id", delta]      the reply with the identifier changed by delta
  ["seq", delta]     the reply with the sequence number changed by delta
  ["short", n]       the reply cut to n bytes of ICMP message
  ["type", t, c]     an ICMP message of type t, code c, carrying the request's
                     identifier and sequence number (like an echo reply)
  ["unreach", c]     destination unreachable with code c, quoting the request
Prints "ready" once listening, then one line per request: its identifier,
its sequence number and "ok" or "bad" for its ICMP checksum.

With the script "udp" it answers nothing (the kernel sends the port
unreachable messages) and prints one line per UDP datagram that arrives:
the IP identification, the time-to-live, the source and destination ports,
the first two data bytes and "ok", "bad" or "none" for its UDP checksum,
checked over the pseudo header of the addresses it arrived with.
"""
import json
import select
import socket
import struct
import sys
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def icmp_message(type_, code, ident, seq, payload):
    head = struct.pack("!BBHHH", type_, code, 0, ident & 0xFFFF, seq & 0xFFFF)
    msg = head + payload
    return msg[:2] + struct.pack("!H", checksum(msg)) + msg[4:]


def ip_datagram(src, dst, payload):
    total = 20 + len(payload)
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0, 0, 64, 1, 0,
                       socket.inet_aton(src), socket.inet_aton(dst))
    head = head[:10] + struct.pack("!H", checksum(head)) + head[12:]
    return head + payload


def udp_checksum_state(packet, header):
    datagram = packet[header:]
    if datagram[6:8] == b"\0\0":
        return "none"
    pseudo = packet[12:20] + struct.pack("!BBH", 0, 17, len(datagram))
    return "ok" if checksum(pseudo + datagram) == 0 and \
        struct.unpack("!H", datagram[4:6])[0] == len(datagram) else "bad"


def capture_udp():
    rx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
    print("ready", flush=True)
    while True:
        packet = rx.recv(65535)
        header = (packet[0] & 0x0F) * 4
        ident, = struct.unpack("!H", packet[4:6])
        sport, dport = struct.unpack("!HH", packet[header:header + 4])
        data = packet[header + 8:header + 10]
        print(ident, packet[8], sport, dport, data[0], data[1],
              udp_checksum_state(packet, header), flush=True)


def main():
    script = json.loads(sys.argv[1])
    if script == "udp":
        capture_udp()
    rx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    print("ready", flush=True)
    pending = []   # (due time, datagram, destination)
    count = 0
    while True:
        timeout = None
        if pending:
            timeout = max(0.0, min(p[0] for p in pending) - time.time())
        ready, _, _ = select.select([rx], [], [], timeout)
        now = time.time()
        for item in [p for p in pending if p[0] <= now]:
            pending.remove(item)
            tx.sendto(item[1], (item[2], 0))
        if not ready:
            continue
        packet, (sender, _) = rx.recvfrom(65535)
        header = (packet[0] & 0x0F) * 4
        message = packet[header:]
        if len(message) < 8 or message[0] != 8:
            continue
        local = socket.inet_ntoa(packet[16:20])
        _, _, _, ident, seq = struct.unpack("!BBHHH", message[:8])
        payload = message[8:]
        print(ident, seq, "ok" if checksum(message) == 0 else "bad", flush=True)
        actions = script[min(count, len(script) - 1)]
        count += 1
        for action in actions:
            if isinstance(action, str):
                action = [action]
            kind, args = action[0], action[1:]
            src, type_, code, i, s, body, delay = local, 0, 0, ident, seq, payload, 0
            if kind == "drop":
                continue
            if kind == "late":
                delay = args[0] / 1000.0
            elif kind == "from":
                src = args[0]
            elif kind == "id":
                i = ident + args[0]
            elif kind == "seq":
                s = seq + args[0]
            elif kind == "type":
                type_, code = args
            if kind == "unreach":
                msg = icmp_message(3, args[0], 0, 0, packet[:header + 8])
            else:
                msg = icmp_message(type_, code, i, s, body)
            if kind == "short":
                msg = msg[:args[0]]
            datagram = ip_datagram(src, sender, msg)
            if delay:
                pending.append((now + delay, datagram, sender))
            else:
                tx.sendto(datagram, (sender, 0))


if __name__ == "__main__":
    main()
