import json
import pathlib
import struct
import subprocess
import threading
import time

import pytest

import kx


class Net:
    """A sandbox whose own namespace has veth0 (10.9.0.1/24) joined to veth1
    (10.9.0.2/24) in the namespace "peer", and an empty bridge br0, all up.
    IPv6 is off so that no interface sends anything on its own."""

    def __init__(self, sb):
        self.sb = sb
        self.topo = kx.Topology(sb)
        sb.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1",
               check=True)
        self.topo.add_host("peer")
        self.topo.sysctl("peer", "net.ipv6.conf.all.disable_ipv6", 1)
        self.topo.sysctl("peer", "net.ipv6.conf.default.disable_ipv6", 1)
        self.topo.link(None, "veth0", ["10.9.0.1/24"], "peer", "veth1", ["10.9.0.2/24"])
        sb.run("ip link add br0 type bridge && ip link set br0 up", check=True)

    def kx(self, applet, *args, **kw):
        r = self.sb.kx(applet, *args, **kw)
        r.out = r.stdout.decode()
        r.err = r.stderr.decode()
        return r

    def sh(self, cmd, host=None):
        r = self.topo.exec(host, cmd)
        assert r.returncode == 0, (cmd, r.stdout, r.stderr)
        return r.stdout.decode()

    def ip_json(self, *args, host=None):
        return json.loads(self.sh(["ip", "-j"] + list(args), host=host) or "[]")

    def link(self, name):
        return self.ip_json("-d", "link", "show", "dev", name)[0]

    def addresses(self, name):
        return [a for a in self.ip_json("addr", "show", "dev", name)[0]["addr_info"]
                if a["family"] == "inet"]


@pytest.fixture
def net(sandbox):
    return Net(sandbox)


@pytest.fixture
def logged_net(bindir):
    """A Net whose sandbox has its own /dev, where a test may bind /dev/log."""
    sb = kx.Sandbox(bindir, private_dev=True)
    try:
        yield Net(sb)
    finally:
        sb.close()


class ArpPeer:
    """arp_peer.py on veth1 of the peer namespace: the ARP frames it receives
    are collected as (boot-time seconds, decoded frame) while it runs."""

    SCRIPT = str(pathlib.Path(__file__).with_name("arp_peer.py"))

    def __init__(self, net, *args):
        self.proc = net.topo.popen("peer", ["python3", self.SCRIPT, "veth1"] + list(args),
                                   stdin=subprocess.PIPE)
        assert self.proc.stdout.readline() == b"ready\n"
        self._frames = []
        self.sent = []   # lengths of the frames it sent on its own
        self._done = threading.Semaphore(0)
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            words = line.decode().split()
            if words[0] == "rx":
                with self._lock:
                    self._frames.append((float(words[1]), decode_arp(bytes.fromhex(words[2]))))
            elif words[0] == "tx":
                self.sent.append(int(words[1]))
            elif words[0] == "done":
                self._done.release()

    def command(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        assert self._done.acquire(timeout=10)

    def frames(self):
        with self._lock:
            return list(self._frames)

    def wait_for(self, predicate, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate(self.frames()):
                return True
            time.sleep(0.05)
        return False

    def close(self):
        """Ends the peer; returns every frame it received."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        self._reader.join(timeout=10)
        return self.frames()


def decode_arp(frame):
    """The fields of an Ethernet ARP frame; "bytes" and "length" as received."""
    d = dict(bytes=frame, length=len(frame))
    if len(frame) < 42:
        return d
    hrd, pro, hln, pln, op = struct.unpack("!HHBBH", frame[14:22])
    d.update(eth_dst=frame[:6].hex(":"), eth_src=frame[6:12].hex(":"),
             ethertype=struct.unpack("!H", frame[12:14])[0], hrd=hrd, pro=pro, hln=hln, pln=pln,
             op=op, sha=frame[22:28].hex(":"), spa=".".join(map(str, frame[28:32])),
             tha=frame[32:38].hex(":"), tpa=".".join(map(str, frame[38:42])))
    return d


@pytest.fixture
def arp_peer(net):
    """Starts arp_peer.py in the peer with these arguments; ended afterwards."""
    peers = []

    def start(*args):
        peers.append(ArpPeer(net, *args))
        return peers[-1]
    yield start
    for p in peers:
        p.close()
