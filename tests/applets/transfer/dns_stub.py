"""A scripted DNS server for odd replies, on 127.0.0.1:53 and [::1]:53.

The first label of the queried name picks the reply; every query is logged
as "family type id name" to the log file given as the first argument.
"""
import ipaddress
import os
import select
import socket
import struct
import sys


def encode(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def parse_question(msg):
    pos, labels = 12, []
    while msg[pos]:
        labels.append(msg[pos + 1:pos + 1 + msg[pos]].decode())
        pos += 1 + msg[pos]
    qtype, qclass = struct.unpack(">HH", msg[pos + 1:pos + 5])
    return ".".join(labels), qtype, msg[12:pos + 5]


def record(owner, rtype, data):
    return owner + struct.pack(">HHIH", rtype, 1, 60, len(data)) + data


def v4(i):
    return ipaddress.IPv4Address(f"10.0.{i // 256}.{i % 256}").packed


def v6(i):
    return ipaddress.IPv6Address(f"2001:db8::{i:x}").packed


def answer(msg):
    qid = struct.unpack(">H", msg[:2])[0]
    name, qtype, question = parse_question(msg)
    kind = name.split(".")[0]
    flags, rcode, answers, qd = 0x8180, 0, [], question
    here = b"\xc0\x0c"   # pointer to the question's name

    def header(count, ident=qid, fl=None):
        return struct.pack(">HHHHHH", ident, (fl if fl is not None else flags) | rcode, 1, count, 0, 0)

    if kind in ("a22", "a23") and qtype == 1:
        answers = [record(here, 1, v4(i + 1)) for i in range(int(kind[1:]))]
    elif kind in ("aaaa10", "aaaa11") and qtype == 28:
        answers = [record(here, 28, v6(i + 1)) for i in range(int(kind[4:]))]
    elif kind == "wrongid":
        return header(1, ident=qid ^ 0x5A5A) + qd + record(here, qtype, v4(1) if qtype == 1 else v6(1))
    elif kind == "notresp":
        return header(1, fl=0x0100) + qd + record(here, 1, v4(1))
    elif kind == "nxdomain":
        rcode = 3
    elif kind == "short":
        return msg[:11]
    elif kind == "otherq":
        qd = encode("other.test") + struct.pack(">HH", qtype, 1)
        return header(1) + qd + record(here, 1, v4(7))
    elif kind == "loop" and qtype == 1:
        # The answer's owner is a pointer to itself.
        at = 12 + len(qd)
        answers = [struct.pack(">H", 0xC000 | at) + struct.pack(">HHIH", 1, 1, 60, 4) + v4(1)]
    elif kind == "loop2" and qtype == 1:
        # Two labels whose pointers send the decoder back and forth.
        at = 12 + len(qd)
        owner = b"\x01x" + struct.pack(">H", 0xC000 | (at + 4)) + b"\x01y" + struct.pack(">H", 0xC000 | at)
        answers = [owner + struct.pack(">HHIH", 1, 1, 60, 4) + v4(1)]
    elif kind == "trunc" and qtype == 1:
        full = header(2) + qd + record(here, 1, v4(1)) + record(here, 1, v4(2))
        return full[:-2]
    elif kind == "reserved" and qtype == 1:
        answers = [b"\x40" + b"z" * 64 + b"\0" + struct.pack(">HHIH", 1, 1, 60, 4) + v4(1)]
    elif kind == "cname" and qtype == 1:
        real = encode("real.test")
        answers = [record(here, 5, real), record(real, 1, v4(9)), record(real, 1, v4(10))]
    elif kind == "mixed" and qtype == 1:
        answers = [record(here, 1, v4(1)), record(here, 1, v6(1))]
    elif kind == "wide" and qtype == 1:
        answers = [record(here, 1, v6(5))]   # an A answer with 16 bytes of data
    elif kind == "dual":
        answers = [record(here, qtype, v4(3) if qtype == 1 else v6(3))]
    elif kind == "v4only" and qtype == 1:
        answers = [record(here, 1, v4(4))]
    elif kind == "mixedcase" and qtype == 1:
        qd = encode(name.upper()) + struct.pack(">HH", qtype, 1)
        answers = [record(here, 1, v4(8))]
    return header(len(answers)) + qd + b"".join(answers)


def main():
    # "--silent" takes every query and answers none.
    silent = sys.argv[1] == "--silent"
    log = open(os.devnull if silent else sys.argv[1], "a", buffering=1)
    socks = []
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.bind((host, 53))
        socks.append(s)
    print("ready", flush=True)
    while True:
        for s in select.select(socks, [], [])[0]:
            msg, peer = s.recvfrom(2048)
            if silent:
                continue
            name, qtype, _ = parse_question(msg)
            fam = "v6" if s.family == socket.AF_INET6 else "v4"
            log.write(f"{fam} {qtype} {struct.unpack('>H', msg[:2])[0]} {name}\n")
            s.sendto(answer(msg), peer)


main()
