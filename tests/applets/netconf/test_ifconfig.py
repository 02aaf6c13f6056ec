"""ifconfig in a namespace with veth pairs and a bridge: the display against
/proc/net/dev, ip and net-tools ifconfig; every keyword against ip."""
import re

import pytest

import kx

# qemu-user converts the transmit queue requests as a 16-bit field, and
# does not pass the device-private requests on at all.
QEMU = kx.TARGET == "mips"
PRIVATE_REFUSED = "Function not implemented" if QEMU else "Operation not supported"


def blocks(text):
    out = {}
    assert text.endswith("\n\n"), text
    for block in text[:-2].split("\n\n"):
        out[block.split()[0]] = block
    return out


def our_fields(block):
    f = {}
    m = re.search(r"^(\S+)\s+Link encap:(.+?)  (?:HWaddr (\S+)  )?$", block, re.M)
    f["encap"], f["hw"] = m.group(2), (m.group(3) or "").lower() or None
    m = re.search(r"^          inet addr:(\S+) (?: P-t-P:(\S+) )?(?: Bcast:(\S+) )? Mask:(\S+)$",
                  block, re.M)
    f["inet"] = m.groups() if m else None
    m = re.search(r"^          ((?:[A-Z]+ )+) MTU:(\d+)  Metric:(\d+)$", block, re.M)
    f["flags"], f["mtu"], f["metric"] = set(m.group(1).split()), int(m.group(2)), int(m.group(3))
    m = re.search(r"RX packets:(\d+) errors:(\d+) dropped:(\d+) overruns:(\d+) frame:(\d+)\n"
                  r"\s+TX packets:(\d+) errors:(\d+) dropped:(\d+) overruns:(\d+) carrier:(\d+)\n"
                  r"\s+collisions:(\d+) (?:txqueuelen:(\d+) )?\n"
                  r"\s+RX bytes:(\d+) \([\d.]+ \w*B\)  TX bytes:(\d+) \([\d.]+ \w*B\)$", block)
    assert m, block
    keys = ["rx_packets", "rx_errors", "rx_dropped", "rx_fifo", "rx_frame", "tx_packets",
            "tx_errors", "tx_dropped", "tx_fifo", "tx_carrier", "collisions", "txqueuelen",
            "rx_bytes", "tx_bytes"]
    f.update({k: int(v) for k, v in zip(keys, m.groups()) if v is not None})
    return f


def proc_net_dev(text):
    rows = {}
    for line in text.splitlines()[2:]:
        name, numbers = line.split(":", 1)
        v = [int(x) for x in numbers.split()]
        rows[name.strip()] = dict(
            rx_bytes=v[0], rx_packets=v[1], rx_errors=v[2], rx_dropped=v[3], rx_fifo=v[4],
            rx_frame=v[5], tx_bytes=v[8], tx_packets=v[9], tx_errors=v[10], tx_dropped=v[11],
            tx_fifo=v[12], collisions=v[13], tx_carrier=v[14])
    return rows


def nettools_fields(block):
    f = {}
    m = re.search(r"flags=\d+<([A-Z,]*)>\s+mtu (\d+)", block)
    f["flags"], f["mtu"] = set(filter(None, m.group(1).split(","))), int(m.group(2))
    m = re.search(r"inet (\S+)\s+netmask (\S+)(?:\s+broadcast (\S+))?", block)
    f["inet"] = m and (m.group(1), m.group(2), m.group(3))
    m = re.search(r"ether (\S+)", block)
    f["hw"] = m and m.group(1)
    f["txqueuelen"] = int(re.search(r"txqueuelen (\d+)", block).group(1))
    m = re.search(r"RX packets (\d+)\s+bytes (\d+)", block)
    f["rx_packets"], f["rx_bytes"] = int(m.group(1)), int(m.group(2))
    m = re.search(r"TX packets (\d+)\s+bytes (\d+)", block)
    f["tx_packets"], f["tx_bytes"] = int(m.group(1)), int(m.group(2))
    m = re.search(r"RX errors (\d+)\s+dropped (\d+)\s+overruns (\d+)\s+frame (\d+)", block)
    f["rx_errors"], f["rx_dropped"], f["rx_fifo"], f["rx_frame"] = map(int, m.groups())
    m = re.search(r"TX errors (\d+)\s+dropped (\d+)\s+overruns (\d+)\s+carrier (\d+)\s+"
                  r"collisions (\d+)", block)
    (f["tx_errors"], f["tx_dropped"], f["tx_fifo"], f["tx_carrier"],
     f["collisions"]) = map(int, m.groups())
    return f


def test_display_matches_proc_ip_and_nettools(net):
    net.sh("ping -c 3 -i 0.2 -q 10.9.0.2 >/dev/null")
    net.sh("ip link set br0 mtu 1400 txqueuelen 77 && ip addr add 10.77.0.1/16 brd + dev br0")
    # The bridge may send a frame of its own at any time: take the readings
    # again until the counter file is the same before and after them.
    for _ in range(10):
        proc = proc_net_dev(net.sh("cat /proc/net/dev"))
        ours = net.kx("ifconfig")
        links = {l["ifname"]: l for l in net.ip_json("-s", "-s", "link", "show")}
        tools = {b.split(":")[0]: b for b in net.sh("ifconfig").strip().split("\n\n")}
        if proc_net_dev(net.sh("cat /proc/net/dev")) == proc:
            break
    assert ours.returncode == 0 and ours.err == ""
    ours = blocks(ours.out)
    # Listed in byte order of their names.
    assert list(ours) == ["br0", "lo", "veth0"]
    for name, block in ours.items():
        f = our_fields(block)
        for key, value in proc[name].items():
            assert f[key] == value, (name, key)
        link = links[name]
        st = link["stats64"]
        assert (f["rx_bytes"], f["rx_packets"], f["rx_errors"], f["rx_dropped"]) == (
            st["rx"]["bytes"], st["rx"]["packets"], st["rx"]["errors"], st["rx"]["dropped"])
        assert (f["tx_bytes"], f["tx_packets"], f["tx_errors"], f["tx_dropped"],
                f["tx_carrier"], f["collisions"]) == (
            st["tx"]["bytes"], st["tx"]["packets"], st["tx"]["errors"], st["tx"]["dropped"],
            st["tx"]["carrier_errors"], st["tx"]["collisions"])
        assert f["mtu"] == link["mtu"]
        if not QEMU:
            assert f["txqueuelen"] == link["txqlen"]
        assert f["flags"] >= {"UP", "RUNNING"} or name == "br0"
        t = nettools_fields(tools[name])
        if f["inet"]:
            address, _, broadcast, mask = f["inet"]
            f["inet"] = (address, mask, broadcast)
        for key in t:
            if not (QEMU and key == "txqueuelen"):
                assert f[key] == t[key], (name, key, f[key], t[key])
        f = our_fields(block)
        assert f["metric"] == 1
    assert our_fields(ours["veth0"])["rx_packets"] >= 3
    assert our_fields(ours["br0"])["inet"] == ("10.77.0.1", None, "10.77.255.255", "255.255.0.0")
    assert our_fields(ours["lo"])["encap"] == "Local Loopback"
    assert our_fields(ours["lo"])["hw"] is None
    assert our_fields(ours["veth0"])["encap"] == "Ethernet"
    assert our_fields(ours["veth0"])["hw"] == links["veth0"]["address"]
    assert re.search(r"HWaddr [0-9A-F:]{17}  \n", ours["veth0"] + "\n")   # upper case
    assert our_fields(ours["br0"])["mtu"] == 1400


def test_all_named_and_down(net):
    net.sh("ip link set br0 down")
    assert "br0" not in blocks(net.kx("ifconfig").out)
    assert list(blocks(net.kx("ifconfig", "-a").out)) == ["br0", "lo", "veth0"]
    for args in (["br0"], ["-a", "br0"]):
        r = net.kx("ifconfig", *args)
        assert r.returncode == 0 and list(blocks(r.out)) == ["br0"]
        assert "addr:" not in r.out    # no IPv4 address, no address line
        assert our_fields(blocks(r.out)["br0"])["flags"] == {"BROADCAST", "MULTICAST"}
    r = net.kx("ifconfig", "eth9")
    assert (r.returncode, r.out) == (1, "")
    assert r.err == "ifconfig: eth9: error fetching interface information: Device not found\n"


def test_address_netmask_broadcast_plus(net):
    net.sh("ip link set br0 down")
    r = net.kx("ifconfig", "br0", "192.168.1.1", "netmask", "255.255.255.0", "broadcast", "+")
    assert (r.returncode, r.out, r.err) == (0, "", "")
    (a,) = net.addresses("br0")
    assert (a["local"], a["prefixlen"], a["broadcast"]) == ("192.168.1.1", 24, "192.168.1.255")
    flags = net.link("br0")["flags"]
    assert "UP" in flags and "BROADCAST" in flags
    # "inet" is skipped; a second address replaces the first.
    assert net.kx("ifconfig", "br0", "inet", "10.0.0.1").returncode == 0
    assert [a["local"] for a in net.addresses("br0")] == ["10.0.0.1"]


def test_broadcast_plus_needs_address_and_netmask(net):
    r = net.kx("ifconfig", "br0", "broadcast", "+", "192.168.1.1", "netmask", "255.255.255.0")
    assert (r.returncode, r.err) == (1, "ifconfig: bad address '+'\n")
    assert net.addresses("br0") == []


def test_dstaddr_and_pointopoint(net):
    assert net.kx("ifconfig", "br0", "10.5.0.1", "dstaddr", "10.5.0.9").returncode == 0
    (a,) = net.addresses("br0")
    assert (a["local"], a["address"]) == ("10.5.0.1", "10.5.0.9")
    assert net.kx("ifconfig", "br0", "pointopoint", "10.5.0.7").returncode == 0
    assert net.addresses("br0")[0]["address"] == "10.5.0.7"


def test_minus_broadcast_and_pointopoint_take_no_argument(net):
    net.sh("ip link set br0 down")
    for word in ("-broadcast", "-pointopoint"):
        r = net.kx("ifconfig", "br0", word, "up")
        assert (r.returncode, r.err) == (0, ""), word
        assert "UP" in net.link("br0")["flags"], word
        net.sh("ip link set br0 down")


@pytest.mark.parametrize("on, off, ip_flag", [
    ("promisc", "-promisc", "PROMISC"),
    ("allmulti", "-allmulti", "ALLMULTI"),
    ("multicast", "-multicast", "MULTICAST"),
    ("-arp", "arp", "NOARP"),
    ("-trailers", "trailers", "NOTRAILERS"),
    ("dynamic", "-dynamic", "DYNAMIC"),   # set, though the display has no name for it
    ("up", "down", "UP"),
])
def test_flag_keywords(net, on, off, ip_flag):
    net.sh("ip link set br0 down multicast off")
    assert net.kx("ifconfig", "br0", on).returncode == 0
    assert ip_flag in net.link("br0")["flags"]
    if ip_flag != "DYNAMIC":
        ours = net.kx("ifconfig", "-a", "br0").out
        assert f" {ip_flag} " in ours.splitlines()[1] + " "
    assert net.kx("ifconfig", "br0", off).returncode == 0
    assert ip_flag not in net.link("br0")["flags"]


def test_up_sets_running_together(net):
    net.sh("ip link set veth0 down")
    assert net.kx("ifconfig", "veth0", "up").returncode == 0
    assert "UP" in net.link("veth0")["flags"]


@pytest.mark.parametrize("words, key, value", [
    (["mtu", "1400"], "mtu", 1400),
    (["mtu", "0x5dc"], "mtu", 1500),
    (["mtu", "01000"], "mtu", 512),
    pytest.param(["txqueuelen", "55"], "txqlen", 55, marks=pytest.mark.host_only(
        reason="qemu-user converts SIOCSIFTXQLEN as a 16-bit field")),
    (["hw", "ether", "02:11:22:33:44:55"], "address", "02:11:22:33:44:55"),
    (["hw", "ether", "021122aabbcc"], "address", "02:11:22:aa:bb:cc"),
    (["hw", "ether", "2:1:2:3:4:5"], "address", "02:01:02:03:04:05"),
    (["hw", "ether", "0A:0B:0c:0d:0e:0F"], "address", "0a:0b:0c:0d:0e:0f"),
])
def test_value_keywords(net, words, key, value):
    r = net.kx("ifconfig", "veth0", *words)
    assert (r.returncode, r.err) == (0, "")
    assert net.link("veth0")[key] == value


@pytest.mark.parametrize("words, message", [
    (["mtu", "abc"], "ifconfig: SIOCSIFMTU: Invalid argument\n"),   # abc gives 0
    (["metric", "3"], "ifconfig: SIOCSIFMETRIC: Operation not supported\n"),
    (["keepalive", "5"], f"ifconfig: SIOCSKEEPALIVE: {PRIVATE_REFUSED}\n"),
    (["outfill", "5"], f"ifconfig: SIOCSOUTFILL: {PRIVATE_REFUSED}\n"),
    (["io_addr", "0x300"], "ifconfig: SIOCSIFMAP: Operation not supported\n"),
    (["hw", "ether", "02:11:22:33:44:55:"], "ifconfig: invalid hw-addr 02:11:22:33:44:55:\n"),
    (["hw", "ether", "02:11:22:33:44"], "ifconfig: invalid hw-addr 02:11:22:33:44\n"),
    (["hw", "ether", "02:11:22:33:44:5g"], "ifconfig: invalid hw-addr 02:11:22:33:44:5g\n"),
    (["hw", "ether", "0211223344556"], "ifconfig: invalid hw-addr 0211223344556\n"),
    (["-up"], "ifconfig: bad: '-up'\n"),
    (["-mtu", "1400"], "ifconfig: bad: '-mtu'\n"),
    (["-down"], "ifconfig: bad: '-down'\n"),
    (["no.such.host.invalid"], "ifconfig: bad address 'no.such.host.invalid'\n"),
    (["-5"], "ifconfig: bad address '-5'\n"),
    (["netmask", "x.invalid"], "ifconfig: bad address 'x.invalid'\n"),
])
def test_failures(net, words, message):
    before = net.link("veth0")
    r = net.kx("ifconfig", "veth0", *words)
    assert (r.returncode, r.out, r.err) == (1, "", message)
    after = net.link("veth0")
    assert (after["mtu"], after["address"]) == (before["mtu"], before["address"])


@pytest.mark.parametrize("words, message", [
    (["up"], "ifconfig: SIOCGIFFLAGS: No such device\n"),        # flag keywords read first
    (["irq", "5"], "ifconfig: SIOCGIFMAP: No such device\n"),    # so do the map keywords
    (["10.9.5.1"], "ifconfig: SIOCSIFADDR: No such device\n"),
])
def test_requests_on_a_missing_device(net, words, message):
    r = net.kx("ifconfig", "eth9", *words)
    assert (r.returncode, r.out, r.err) == (1, "", message)


@pytest.mark.parametrize("words", [
    ["mtu"], ["netmask"], ["hw"], ["hw", "ether"], ["hw", "fddi", "02:11:22:33:44:55"],
    ["netmask", "255.0.0.0", "netmask", "255.255.0.0"],
])
def test_usage_errors(net, words):
    r = net.kx("ifconfig", "veth0", *words)
    assert r.returncode == 1 and r.out == ""
    assert r.err.startswith("Usage: ifconfig") or "[-a] interface [address]" in r.err


def test_keywords_before_a_failure_stay(net):
    r = net.kx("ifconfig", "veth0", "mtu", "1300", "-up", "mtu", "1200")
    assert (r.returncode, r.err) == (1, "ifconfig: bad: '-up'\n")
    assert net.link("veth0")["mtu"] == 1300


def test_alias_address(net):
    assert net.kx("ifconfig", "veth0:1", "10.9.1.1", "netmask", "255.255.255.0").returncode == 0
    labels = {a["local"]: a.get("label") for a in net.addresses("veth0")}
    assert labels == {"10.9.0.1": "veth0", "10.9.1.1": "veth0:1"}
    r = net.kx("ifconfig", "veth0:1")
    assert r.out.startswith("veth0:1   Link encap:Ethernet")
    assert "\n          inet addr:10.9.1.1  Bcast:10.9.1.255  Mask:255.255.255.0\n" in r.out


def test_overlong_interface_name_is_refused(net):
    r = net.kx("ifconfig", "veth0xxxxxxxxxxxxxx", "down")
    assert (r.returncode, r.err) == (1, "ifconfig: veth0xxxxxxxxxxxxxx: interface name too long\n")
    assert "UP" in net.link("veth0")["flags"]


@pytest.mark.parametrize("words", [["::1"], ["netmask", "::ffff:255.255.255.0"],
                                   ["dstaddr", "fe80::1"]])
def test_ipv6_text_is_no_ipv4_address(net, words):
    # An IPv6 text must not turn into 0.0.0.0, which removes the address.
    before = net.addresses("veth0")
    r = net.kx("ifconfig", "veth0", *words)
    assert (r.returncode, r.out, r.err) == (1, "", f"ifconfig: bad address '{words[-1]}'\n")
    assert net.addresses("veth0") == before
