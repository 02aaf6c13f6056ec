import json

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
