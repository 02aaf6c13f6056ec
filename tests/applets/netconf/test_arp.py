"""arp: the cache listing against net-tools and ip, setting and deleting
entries, and the gratuitous announcement as the peer namespace receives it."""
import struct
import subprocess
import time

import pytest

# Prints the ARP frames veth1 receives until argv[1] seconds after its
# standard input ends (the sender is done).
CAPTURE = r"""
import select, socket, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0806))
s.bind(("veth1", 0))
print("ready", flush=True)
deadline = None
while deadline is None or time.time() < deadline:
    ready = select.select([s] + ([sys.stdin] if deadline is None else []), [], [], 0.1)[0]
    if s in ready:
        print(s.recv(2048).hex(), flush=True)
    if sys.stdin in ready and not sys.stdin.buffer.read1(100):
        deadline = time.time() + float(sys.argv[1])
"""


def neighbours(net, *extra):
    return {n["dst"]: n for n in net.ip_json("neigh", "show", *extra)}


def test_listing_matches_nettools(net):
    net.sh("ping -c 1 -q 10.9.0.2 >/dev/null")
    net.sh("ip neigh add 10.9.0.50 lladdr 00:11:22:33:44:55 dev veth0 nud permanent")
    net.sh("ping -c 1 -W 1 -q 10.9.0.77 >/dev/null || true")   # no answer: incomplete
    ours = net.kx("arp", "-an")
    assert (ours.returncode, ours.err) == (0, "")
    assert sorted(ours.out.splitlines()) == sorted(net.sh("arp -an").splitlines())
    peer_mac = net.ip_json("link", "show", "dev", "veth1", host="peer")[0]["address"]
    lines = set(ours.out.splitlines())
    assert f"? (10.9.0.2) at {peer_mac} [ether] on veth0" in lines
    assert "? (10.9.0.50) at 00:11:22:33:44:55 [ether] PERM on veth0" in lines
    assert "? (10.9.0.77) at <incomplete> on veth0" in lines


def test_names_filters_and_no_match(net):
    net.sb.write("/etc/hosts", "127.0.0.1 localhost\n10.9.0.2 peerhost\n")
    net.sh("ping -c 1 -q 10.9.0.2 >/dev/null")
    net.sh("ip neigh add 10.9.0.50 lladdr 00:11:22:33:44:55 dev veth0 nud permanent")
    r = net.kx("arp")
    assert r.returncode == 0
    lines = r.out.splitlines()
    assert any(l.startswith("peerhost (10.9.0.2) at ") for l in lines), lines
    assert any(l.startswith("? (10.9.0.50) at ") for l in lines), lines
    r = net.kx("arp", "-n", "-a", "10.9.0.50")
    assert r.out == "? (10.9.0.50) at 00:11:22:33:44:55 [ether] PERM on veth0\n"
    assert net.kx("arp", "-n", "peerhost").out.startswith("? (10.9.0.2) at ")
    assert net.kx("arp", "-n", "-i", "veth0").out.count("\n") == 2
    for args in (["-i", "eth9"], ["10.9.0.200"], ["-H", "ether", "10.9.0.201"]):
        r = net.kx("arp", "-n", *args)
        assert (r.returncode, r.out) == (0, "No match found in 2 entries\n"), args


def test_set_permanent_temp_and_netmask(net):
    r = net.kx("arp", "-s", "10.9.0.60", "00:11:22:33:44:66")
    assert (r.returncode, r.out, r.err) == (0, "", "")
    n = neighbours(net)["10.9.0.60"]
    assert (n["lladdr"], n["dev"], n["state"]) == ("00:11:22:33:44:66", "veth0", ["PERMANENT"])
    r = net.kx("arp", "-s", "10.9.0.61", "0:11:22:33:44:6", "temp", "netmask", "255.255.255.255")
    assert (r.returncode, r.err) == (0, "")
    n = neighbours(net)["10.9.0.61"]
    assert n["lladdr"] == "00:11:22:33:44:06" and "PERMANENT" not in n["state"]
    listing = net.kx("arp", "-an").out
    assert "? (10.9.0.60) at 00:11:22:33:44:66 [ether] PERM on veth0\n" in listing
    assert "? (10.9.0.61) at 00:11:22:33:44:06 [ether] on veth0\n" in listing
    r = net.kx("arp", "-i", "veth0", "-s", "10.9.0.62", "00:11:22:33:44:67", "dontpub", "auto")
    assert r.returncode == 0
    assert r.err == ("arp: feature ATF_DONTPUB is not supported\n"
                     "arp: feature ATF_MAGIC is not supported\n")
    assert "10.9.0.62" in neighbours(net)


def test_set_from_device_address(net):
    r = net.kx("arp", "-Ds", "10.9.0.63", "veth0", "dev", "veth0")
    assert (r.returncode, r.err) == (0, "")
    assert neighbours(net)["10.9.0.63"]["lladdr"] == net.link("veth0")["address"]


def test_published_entries(net):
    r = net.kx("arp", "-i", "veth0", "-s", "10.9.0.64", "00:11:22:33:44:68", "pub")
    assert (r.returncode, r.err) == (0, "")
    assert "10.9.0.64" in neighbours(net, "proxy")
    assert "? (10.9.0.64) at * PERM PUP on veth0\n" in net.kx("arp", "-an").out
    # A private and a published entry for one address: "pub" deletes only the latter.
    net.sh("ip neigh add 10.9.0.64 lladdr 00:11:22:33:44:69 dev veth0 nud permanent")
    r = net.kx("arp", "-i", "veth0", "-d", "10.9.0.64", "pub")
    assert (r.returncode, r.out, r.err) == (0, "", "")
    assert "10.9.0.64" not in neighbours(net, "proxy")
    assert "10.9.0.64" in neighbours(net)
    r = net.kx("arp", "-d", "10.9.0.64", "pub", "dev", "veth0")
    assert (r.returncode, r.out) == (255, "No ARP entry for 10.9.0.64\n")
    assert net.kx("arp", "-d", "10.9.0.64").returncode == 0
    assert "10.9.0.64" not in neighbours(net)


def test_delete(net):
    net.sh("ip neigh add 10.9.0.65 lladdr 00:11:22:33:44:70 dev veth0 nud permanent")
    r = net.kx("arp", "-d", "10.9.0.65")
    assert (r.returncode, r.out, r.err) == (0, "", "")
    assert "10.9.0.65" not in neighbours(net)
    for words in ([], ["priv"], ["pub"]):
        r = net.kx("arp", "-i", "veth0", "-d", "10.9.0.65", *words)
        assert (r.returncode, r.out, r.err) == (255, "No ARP entry for 10.9.0.65\n", ""), words


@pytest.mark.parametrize("args, message", [
    (["-H", "loop"], "arp: loop: hardware type without ARP support\n"),
    (["-t", "ppp", "-a"], "arp: ppp: hardware type without ARP support\n"),
    (["-H", "token"], "arp: token: unknown hardware type\n"),
    (["-A", "inet6"], "arp: inet6: unknown address family\n"),
    (["-A", "unspec"], "arp: unspec: kernel only supports 'inet'\n"),
    (["-s"], "arp: need host name\n"),
    (["-d"], "arp: need host name\n"),
    (["-s", "10.9.0.70"], "arp: need hardware address\n"),
    (["-s", "10.9.0.70", "zz:11:22:33:44:55"], "arp: invalid hardware address\n"),
    (["-s", "no.such.host.invalid", "00:11:22:33:44:55"],
     "arp: no.such.host.invalid: Name or service not known\n"),
    (["-Ds", "10.9.0.70", "eth9"], "arp: cant get HW-Address for 'eth9': No such device\n"),
    (["-H", "ether", "-Ds", "10.9.0.70", "lo"], "arp: protocol type mismatch\n"),
    (["-i", "eth9", "-s", "10.9.0.70", "00:11:22:33:44:55"], "arp: SIOCSARP: No such device\n"),
    (["-i", "veth0xxxxxxxxxxxxxx", "-s", "10.9.0.70", "00:11:22:33:44:55"],
     "arp: SIOCSARP: No such device\n"),
    (["-s", "10.99.0.70", "00:11:22:33:44:55"], "arp: SIOCSARP: Network is unreachable\n"),
    (["-i", "eth9", "-d", "10.9.0.70"], "arp: SIOCDARP(priv): No such device\n"),
    (["-i", "eth9", "-d", "10.9.0.70", "pub"], "arp: SIOCDARP(pub): No such device\n"),
    (["-i", "veth0xxxxxxxxxxxxxx", "-d", "10.9.0.70", "pub"],
     "arp: SIOCDARP(pub): No such device\n"),
])
def test_failures(net, args, message):
    r = net.kx("arp", *args)
    assert (r.returncode, r.out, r.err) == (1, "", message)


@pytest.mark.parametrize("words", [
    ["bogus"], ["dev"], ["netmask"], ["pub", "extra"],
])
def test_usage_errors(net, words):
    r = net.kx("arp", "-s", "10.9.0.71", "00:11:22:33:44:55", *words)
    assert r.returncode == 1 and r.out == ""
    assert "Manipulate the system ARP cache" in r.err
    assert "10.9.0.71" not in neighbours(net)


def start_capture(net, seconds):
    proc = net.topo.popen("peer", ["python3", "-c", CAPTURE, str(seconds)], stdin=subprocess.PIPE)
    assert proc.stdout.readline() == b"ready\n"
    return proc


def test_gratuitous_announcement_reaches_the_peer(net):
    net.sh("ip addr add 10.77.0.1/16 dev br0")
    br0_mac = net.link("br0")["address"]
    cache = net.sh("ip neigh show")
    capture = start_capture(net, 2)
    r = net.kx("arp", "-c", "br0", "-i", "veth0")
    assert (r.returncode, r.out, r.err) == (0, "", "")
    out, _ = capture.communicate(timeout=30)
    frames = [bytes.fromhex(line) for line in out.decode().split()]
    mine = [f for f in frames if f[28:32] == bytes([10, 77, 0, 1])]
    assert len(mine) == 3, frames
    for frame in mine:
        assert len(frame) == 60
        (dst, src, ethertype, htype, ptype, hlen, plen, op, sha, spa, tha,
         tpa) = struct.unpack("!6s6sHHHBBH6s4s6s4s", frame[:42])
        assert dst == b"\xff" * 6
        assert src.hex(":") == br0_mac and sha.hex(":") == br0_mac
        assert (ethertype, htype, ptype, hlen, plen, op) == (0x0806, 1, 0x0800, 6, 4, 1)
        assert spa == tpa == bytes([10, 77, 0, 1])
        assert tha == bytes(6) and frame[42:] == bytes(18)
    assert net.sh("ip neigh show") == cache


@pytest.mark.parametrize("args, setup, message", [
    (["-c", "br0"], "", "arp: br0: unknown address family\n"),
    (["-c", "eth9", "-i", "veth0"], "",
     "arp: wzt,arp ,SIOCGIFADDR failed\n\narp: eth9: unknown address family\n"),
    (["-c", "br0", "-i", "eth9"], "",
     "arp: SIOCGIFINDEX failed\n\narp: br0: unknown address family\n"),
    # A send that fails is a failure too.
    (["-c", "br0", "-i", "veth0"], "ip link set veth0 down",
     "arp: sendto: Network is down\narp: br0: unknown address family\n"),
])
def test_announcement_failures(net, args, setup, message):
    net.sh("ip addr add 10.77.0.1/16 dev br0")
    if setup:
        net.sh(setup)
    r = net.kx("arp", *args)
    assert (r.returncode, r.out, r.err) == (1, "", message)
