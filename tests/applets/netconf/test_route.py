"""route: adding, deleting and listing routes, checked against ip and
net-tools route inside a namespace."""
import re

import pytest


def routes(net):
    """ip's view: {destination: route} of the main table."""
    return {r["dst"]: r for r in net.ip_json("route", "show", "table", "main")}


def listing_rows(text):
    lines = text.splitlines()
    assert lines[0] == "Kernel IP routing table"
    return [line.split() for line in lines[2:]]


def test_listing_matches_nettools(net):
    net.sh("ip route add default via 10.9.0.2 && ip route add 10.50.0.0/16 via 10.9.0.2 metric 7"
           " && ip route add 10.60.0.1 dev veth0 && ip route add unreachable 10.70.0.0/24"
           " && ip route add 10.80.0.0/16 dev veth0 advmss 1360 window 8192")
    ours = net.kx("route", "-n")
    assert (ours.returncode, ours.err) == (0, "")
    theirs = net.sh("route -n")
    assert ours.out.splitlines()[:2] == theirs.splitlines()[:2]
    # net-tools shows a reject route with "-" columns of its own.
    def plain(rows):
        return sorted(r for r in rows if r[3] != "!")
    assert plain(listing_rows(ours.out)) == plain(listing_rows(theirs))
    assert len(listing_rows(ours.out)) == len(listing_rows(theirs)) == 6
    ours_e = net.kx("route", "-n", "-e")
    assert ours_e.out.splitlines()[1] == (
        "Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface")
    assert plain(listing_rows(ours_e.out)) == plain(listing_rows(net.sh("route -n -e")))
    rows = {r[0]: r for r in listing_rows(ours.out)}
    assert rows["0.0.0.0"][1:4] == ["10.9.0.2", "0.0.0.0", "UG"]
    assert rows["10.50.0.0"][3:5] == ["UG", "7"]
    assert rows["10.60.0.1"][3] == "UH"
    assert rows["10.70.0.0"][3] == "!"
    assert {r[0]: r for r in listing_rows(ours_e.out)}["10.80.0.0"][4:6] == ["1400", "8192"]
    # By name: "default" and "*" instead of 0.0.0.0.
    named = {r[0]: r for r in listing_rows(net.kx("route").out)}
    assert named["default"][1] == "10.9.0.2"
    assert named["10.9.0.0"][1] == "*"
    assert ("10.9.0.0        *               255.255.255.0   U     0      0        0 veth0\n"
            in net.kx("route").out)


def test_add_and_delete_network_route_through_gateway(net):
    r = net.kx("route", "add", "-net", "10.50.0.0", "netmask", "255.255.0.0", "gw", "10.9.0.2")
    assert (r.returncode, r.out, r.err) == (0, "", "")
    route = routes(net)["10.50.0.0/16"]
    assert (route["gateway"], route["dev"]) == ("10.9.0.2", "veth0")
    r = net.kx("route", "del", "-net", "10.50.0.0", "netmask", "255.255.0.0", "gw", "10.9.0.2")
    assert (r.returncode, r.err) == (0, "")
    assert "10.50.0.0/16" not in routes(net)
    r = net.kx("route", "delete", "-net", "10.50.0.0", "netmask", "255.255.0.0")
    assert (r.returncode, r.err) == (1, "route: SIOCDELRT: No such process\n")


@pytest.mark.parametrize("args, dst, want", [
    (["add", "-net", "10.60.0.0/16", "dev", "veth0"], "10.60.0.0/16", {"dev": "veth0"}),
    (["add", "1.2.3.4/32", "gw", "10.9.0.2"], "1.2.3.4", {"gateway": "10.9.0.2"}),
    (["add", "-net", "10.70.0.5/32", "dev", "veth0"], "10.70.0.5", {"dev": "veth0"}),
    (["add", "-host", "10.71.0.5", "veth0"], "10.71.0.5", {"dev": "veth0"}),
    # /32 sets no netmask, so a netmask word may still give one.
    (["add", "-net", "10.72.0.0/32", "netmask", "255.255.0.0", "dev", "veth0"], "10.72.0.0/16",
     {"dev": "veth0"}),
    (["add", "default", "gw", "10.9.0.2"], "default", {"gateway": "10.9.0.2"}),
    (["add", "-net", "0.0.0.0/0", "gateway", "10.9.0.2"], "default", {"gateway": "10.9.0.2"}),
    (["add", "-net", "10.90.0.0", "netmask", "255.255.0.0", "device", "veth0", "metric", "5"],
     "10.90.0.0/16", {"metric": 5}),
    (["add", "-net", "10.91.0.0/16", "dev", "veth0", "metric", "0"], "10.91.0.0/16", {}),
    (["add", "-net", "10.92.0.0/16", "dev", "veth0", "mss", "1400", "window", "8192"],
     "10.92.0.0/16", {"metrics": [{"window": 8192, "advmss": 1360}]}),
    (["add", "-net", "10.93.0.0/16", "dev", "veth0", "irtt", "100"],
     "10.93.0.0/16", {"metrics": [{"rtt": 100}]}),
    (["add", "10.1.0.0", "reject"], "10.1.0.0", {"type": "unreachable"}),
])
def test_add_forms(net, args, dst, want):
    r = net.kx("route", *args)
    assert (r.returncode, r.out, r.err) == (0, "", "")
    route = routes(net)[dst]
    for key, value in want.items():
        assert route[key] == value, (key, route)
    if args[-1] == "0":        # metric 0 is stored as 1: the kernel's priority 0
        assert "metric" not in route


def test_reject_route_listing_and_flags(net):
    assert net.kx("route", "add", "10.1.0.0", "reject").returncode == 0
    rows = {r[0]: r for r in listing_rows(net.kx("route", "-n").out)}
    assert rows["10.1.0.0"][2:4] == ["255.255.255.255", "!H"]
    # The kernel keeps no dynamic or modified mark, but takes the words.
    r = net.kx("route", "add", "-net", "10.2.0.0/16", "dev", "veth0", "dyn", "mod", "reinstate")
    assert (r.returncode, r.err) == (0, "")
    assert "10.2.0.0/16" in routes(net)


@pytest.mark.parametrize("args, message", [
    (["add", "-host", "10.0.0.0", "netmask", "255.0.0.0", "gw", "10.9.0.2"],
     "route: netmask ff000000 and host route conflict\n"),
    (["add", "10.0.0.0/8", "gw", "10.9.0.2"], "route: netmask ff000000 and host route conflict\n"),
    (["add", "-net", "10.0.0.0", "netmask", "255.0.255.0", "dev", "veth0"],
     "route: bogus netmask 255.0.255.0\n"),
    (["add", "-net", "10.1.2.3", "netmask", "255.255.0.0", "dev", "veth0"],
     "route: netmask and route address conflict\n"),
    (["add", "-net", "10.1.2.3/16", "dev", "veth0"], "route: netmask and route address conflict\n"),
    (["add", "default", "gw", "default"], "route: gateway default is a NETWORK\n"),
    (["add", "no.such.host.invalid"], "route: resolving no.such.host.invalid\n"),
    (["add", "-net", "10.3.0.0/16", "gw", "no.such.host.invalid"],
     "route: resolving no.such.host.invalid\n"),
    (["add", "-net", "10.3.0.0/33"], "route: number 33 is not in 0..32 range\n"),
    (["add", "-net", "10.3.0.0/16", "dev", "veth0", "mss", "10"],
     "route: number 10 is not in 64..32768 range\n"),
    (["add", "-net", "10.3.0.0/16", "dev", "veth0", "window", "127"],
     "route: number 127 is not in 128..2147483647 range\n"),
    (["add", "-net", "10.3.0.0/16", "dev", "veth0", "metric", "x"],
     "route: invalid number 'x'\n"),
    (["add", "-net", "10.3.0.0/16", "gw", "10.99.0.1"], "route: SIOCADDRT: Network is unreachable\n"),
    (["add", "-net", "10.3.0.0/16", "dev", "veth0xxxxxxxxxxxxxx"],
     "route: SIOCADDRT: No such device\n"),
    (["del", "-net", "10.9.0.0/24", "dev", "veth0xxxxxxxxxxxxxx"],
     "route: SIOCDELRT: No such device\n"),
])
def test_refused(net, args, message):
    before = set(routes(net))
    r = net.kx("route", *args)
    assert (r.returncode, r.out, r.err) == (1, "", message)
    assert set(routes(net)) == before


@pytest.mark.parametrize("args", [
    ["foo"], ["add"], ["add", "-net"], ["-A", "inet6"], ["-A", "inet6", "add", "default"],
    ["-x"],
    ["add", "-net", "10.3.0.0/16", "gw", "10.9.0.2", "gw", "10.9.0.3"],
    ["add", "-net", "10.3.0.0/16", "dev", "veth0", "dev", "veth0"],
    ["add", "-net", "10.3.0.0/16", "dev", "veth0", "veth0"],
    ["add", "-net", "10.3.0.0/16", "veth0", "metric", "1"],
    ["add", "-net", "10.3.0.0/16", "netmask", "255.255.0.0"],
    ["add", "-net", "10.3.0.0", "netmask"],
])
def test_usage_errors(net, args):
    r = net.kx("route", *args)
    assert r.returncode == 1 and r.out == ""
    assert "[{add|del|delete}]" in r.err


def test_family_inet_accepted(net):
    r = net.kx("route", "-A", "inet", "-n")
    assert r.returncode == 0 and "10.9.0.0" in r.out
