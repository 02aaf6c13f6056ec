"""mcast: probes sent from a peer namespace over a bridge, the marker file,
usage errors and the join failure."""
import shlex
import struct
import zlib

import pytest

import kx

GROUP = "239.1.2.3"
PORT = 37123
MARKER = "/var/bootloadermcast"

SENDER = r"""
import socket, sys
dest, port, iface = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(iface))
for hexed in sys.argv[4:]:
    s.sendto(bytes.fromhex(hexed), (dest, port))
"""


def probe(payload, length=None, crc=None, extra=b""):
    length = len(payload) if length is None else length
    crc = zlib.crc32(payload) if crc is None else crc
    return struct.pack("<III", length, 0, crc) + bytes(50) + payload + extra


VALID = probe(b"bootloader probe")
SHORT = probe(b"")[:61]
LONGER = probe(b"x" * 10, extra=b"y")             # length word 10, 11 payload bytes
BAD_CRC = probe(b"payload", crc=zlib.crc32(b"payload") ^ 1)
# Valid if only the first 2048 bytes were judged: longer datagrams never count.
CUT = probe(bytes(range(256)) * 8, length=1986)[:2048] + b"z" * 1000
CUT = CUT[:8] + struct.pack("<I", zlib.crc32(CUT[62:2048])) + CUT[12:]


@pytest.fixture
def bridge(sandbox):
    """The sandbox's namespace on bridge br0 (10.9.0.1), a sender 'snd' (10.9.0.2)."""
    topo = kx.Topology(sandbox)
    topo.add_host("snd")
    topo.link(None, "c0", [], "snd", "s0", ["10.9.0.2/24"])
    sandbox.run("ip link add br0 type bridge mcast_snooping 0 && ip link set c0 master br0 && "
                "ip addr add 10.9.0.1/24 dev br0 && ip link set br0 up", check=True)
    return topo


def start(sandbox, *args):
    proc = sandbox.popen(kx.command(sandbox.bindir, "mcast", *args))
    joined = sandbox.wait_for(lambda: GROUP in sandbox.run("ip maddr show dev br0").stdout.decode())
    assert joined, proc.stderr.read1(4096) if proc.poll() is not None else "not joined"
    return proc


def send(topo, *datagrams, dest=GROUP):
    topo.exec("snd", ["/usr/bin/python3", "-c", SENDER, dest, str(PORT), "10.9.0.2"]
              + [d.hex() for d in datagrams], check=True)


def finish(proc, timeout=15):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, err


@pytest.mark.parametrize("datagrams, marker", [
    ([VALID], True),
    ([probe(b"", crc=0)], True),                             # no payload: CRC 0
    ([probe(b"abc", length=3 | 0xFFFFE000)], True),          # bits above the low 13 ignored
    ([SHORT, LONGER, BAD_CRC, VALID], True),
    ([SHORT, LONGER, BAD_CRC, CUT, VALID], False),           # four invalid ones end the run
], ids=["valid", "empty-payload", "high-length-bits", "three-bad-then-valid", "four-bad"])
def test_probe_mode(sandbox, bridge, datagrams, marker):
    proc = start(sandbox, "-z", "-t", "5", "-B", "10.9.0.1", GROUP)
    send(bridge, *datagrams)
    status, err = finish(proc)
    assert status == 243, err
    assert sandbox.exists(MARKER) == marker


def test_unicast_to_the_port_does_not_count(sandbox, bridge):
    sandbox.write(MARKER, "old")
    proc = start(sandbox, "-z", "-t", "2", "-B", "10.9.0.1", GROUP)
    assert not sandbox.exists(MARKER)                        # removed before listening
    send(bridge, VALID, dest="10.9.0.1")
    status, err = finish(proc)
    assert status == 241, err
    assert not sandbox.exists(MARKER)


def test_planted_link_is_not_followed(sandbox, bridge):
    proc = start(sandbox, "-z", "-t", "5", "-B", "10.9.0.1", GROUP)
    sandbox.run(f"ln -s /var/kx-target {MARKER}", check=True)
    send(bridge, VALID)
    status, err = finish(proc)
    assert status == 243, err
    assert not sandbox.exists("/var/kx-target")
    assert sandbox.run(["test", "-f", MARKER, "-a", "!", "-L", MARKER]).returncode == 0


def test_other_modes_only_drop(sandbox, bridge):
    proc = start(sandbox, "-g", "-l", "/var/out", "-t", "5", "-B", "10.9.0.1", GROUP)
    send(bridge, VALID, VALID, VALID, VALID)
    status, err = finish(proc)
    assert status == 243, err
    assert not sandbox.exists(MARKER) and not sandbox.exists("/var/out")


def test_background_run(sandbox, bridge):
    # The background run keeps the descriptors it was given: not our pipes.
    argv = kx.command(sandbox.bindir, "mcast", "-d", "-z", "-t", "5", "-B", "10.9.0.1", GROUP)
    result = sandbox.run(shlex.join(argv) + " >/dev/null 2>&1", timeout=10)
    assert result.returncode == 0
    assert sandbox.wait_for(lambda: GROUP in sandbox.run("ip maddr show dev br0").stdout.decode())
    send(bridge, VALID)
    assert sandbox.wait_for(lambda: sandbox.exists(MARKER))


@pytest.mark.parametrize("args, status", [
    (["-z", "-t", "1", GROUP], 241),          # probe mode, nobody sends
    (["-g", "-l", "x", "-t", "1", GROUP], 241),
    (["-l", "x", "-t", "1", GROUP], 243),     # mode 0 just ends after its wait
])
def test_nothing_arrives(sandbox, args, status):
    sandbox.run("ip route add 224.0.0.0/4 dev lo", check=True)
    result = sandbox.kx("mcast", *args)
    assert result.returncode == status, result.stderr
    assert not sandbox.exists(MARKER)


@pytest.mark.parametrize("args", [["-z"], ["-g", GROUP], [GROUP], ["-v", "-z", GROUP]])
def test_usage_errors(sandbox, args):
    result = sandbox.kx("mcast", *args)
    assert result.returncode == 243
    assert b"Usage: mcast [OPTION]... HOST" in result.stderr


@pytest.mark.parametrize("args, message", [
    # No route for multicast and no interface named: the join has nowhere to go.
    (["-z", GROUP], b"mcast: Join mcast group failed: 0.0.0.0!: "),
    (["-z", "-B", "10.200.0.1", GROUP], b"mcast: Join mcast group failed: 10.200.0.1!: "),
    (["-z", "10.0.0.1"], b"mcast: Join mcast group failed: 0.0.0.0!: Invalid argument\n"),
])
def test_join_failure(sandbox, args, message):
    result = sandbox.kx("mcast", *args)
    assert result.returncode == 243
    assert result.stderr.startswith(message), result.stderr
