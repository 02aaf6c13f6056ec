"""netstat inside a network namespace: sockets of every kind made by python3,
compared field by field with net-tools netstat, and the routing table
against route's own listing."""
import re

import kx
import pytest

# qemu-user hands the emulated program the host kernel's socket tables as
# they are: addresses in the host's byte order and the host's socket type
# numbers (stream and datagram swap places on MIPS), so the socket lines of
# the target build read differently there.  Its routing table is translated.
QEMU_TABLES = "qemu-user passes the host's /proc/net socket tables untranslated"

SOCKETS = r"""
import socket, sys, time
keep = []
def tcp_listen(host, port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen()
    keep.append(s)
    return s
listener = tcp_listen("127.0.0.1", 22)
keep.append(socket.create_connection(("127.0.0.1", 22)))
keep.append(listener.accept()[0])
tcp_listen("0.0.0.0", 40123)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("0.0.0.0", 53))
keep.append(u)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("127.0.0.1", 40124))
u.connect(("127.0.0.1", 53))
keep.append(u)
keep.append(socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP))
x = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
x.bind("/run/kx/stream")
x.listen()
keep.append(x)
c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
c.connect("/run/kx/stream")
keep += [c, x.accept()[0]]
for name in ("/run/kx/dgram", "\0abstract", b"/run/kx/odd\x1b[2J\x07\xff", "/run/kx/with space"):
    d = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    d.bind(name)
    keep.append(d)
print("ready", flush=True)
sys.stdin.read()
"""


@pytest.fixture
def sockets(sandbox):
    proc = sandbox.popen(["python3", "-c", SOCKETS], stdin=__import__("subprocess").PIPE)
    assert proc.stdout.readline() == b"ready\n"
    yield sandbox


def sections(text):
    """{"inet": [fields...], "unix": [fields...]} and the two qualifier lines."""
    out = {"inet": [], "unix": []}
    heads = {}
    current = None
    for line in text.splitlines():
        m = re.match(r"Active (Internet connections|UNIX domain sockets) (\(.*\))$", line)
        if m:
            current = "inet" if m.group(1).startswith("Internet") else "unix"
            heads[current] = m.group(2)
        elif line.startswith("Proto "):
            continue
        elif current:
            out[current].append(line.split())
    return out, heads


def ours(sb, *args):
    r = sb.kx("netstat", *args)
    assert (r.returncode, r.stderr) == (0, b""), (args, r.stderr)
    return r.stdout.decode()


def theirs(sb, *args):
    r = sb.run(["netstat"] + list(args), check=True)
    return r.stdout.decode(errors="replace")


@pytest.mark.host_only(reason=QEMU_TABLES)
def test_sockets_match_nettools(sockets):
    for args in (["-an"], ["-n"], ["-ln"], ["-tn"], ["-uln"], ["-wan"], ["-xn"], ["-xl"],
                 ["-a"]):
        mine, my_heads = sections(ours(sockets, *args))
        peer, peer_heads = sections(theirs(sockets, *args))
        assert my_heads == peer_heads, args
        inet = [f for f in peer["inet"] if f[0] in ("tcp", "udp", "raw")]
        if "-n" not in args[0]:
            # The service database has no "raw" entries; net-tools names the
            # protocol there instead.
            inet = [f for f in inet if f[0] != "raw"]
            mine["inet"] = [f for f in mine["inet"] if f[0] != "raw"]
        assert mine["inet"] == inet, args
        # net-tools cuts a path at its first blank and prints odd bytes raw.
        plain = [f for f in peer["unix"] if not re.search(r"(odd|with)", " ".join(f))]
        assert [f for f in mine["unix"] if not re.search(r"(odd|with)", " ".join(f))] == plain
    listing = ours(sockets, "-an")
    for line in ("tcp        0      0 127.0.0.1:22            0.0.0.0:*               LISTEN",
                 "udp        0      0 0.0.0.0:53              0.0.0.0:*                 ",
                 "udp        0      0 127.0.0.1:40124         127.0.0.1:53            ESTABLISHED",
                 "raw        0      0 0.0.0.0:1               0.0.0.0:*               7"):
        assert "\n" + line in listing, line
    unix = {l.split()[-1]: l for l in listing.splitlines() if l.startswith("unix  2 ")}
    assert re.fullmatch(r"unix  2      \[ ACC \]     STREAM     LISTENING {5} *\d+ /run/kx/stream",
                        unix["/run/kx/stream"])
    assert re.fullmatch(r"unix  2      \[ \]         DGRAM {20} *\d+ @abstract",
                        unix["@abstract"])
    # A socket's name reaches the operator's terminal only as printable text.
    assert "/run/kx/odd?[2J??" in unix and "\x1b" not in listing and "\x07" not in listing
    assert any(l.endswith(" /run/kx/with space") for l in listing.splitlines())
    # Plain netstat leaves the listening ones out; names come from the databases.
    plain = ours(sockets)
    assert "localhost:ssh" in plain and "LISTEN" not in plain
    assert "0.0.0.0:domain          0.0.0.0:*" in ours(sockets, "-ul")


@pytest.mark.host_only(reason=QEMU_TABLES)
def test_names_that_cannot_be_shown_fall_back_to_numbers(sockets):
    sockets.write("/etc/hosts", "127.0.0.1 " + "a" * 200 + "\n")
    listing = ours(sockets, "-at")
    # Too long for the name buffer: the number, never a missing host.
    assert "127.0.0.1:ssh" in listing and "(null)" not in listing
    # A port without a service name reads as its number.
    assert "0.0.0.0:40123" in listing
    sockets.write("/etc/hosts", "127.0.0.1 loop\n")
    assert "loop:ssh" in ours(sockets, "-at")


def test_sections_follow_the_options(sandbox):
    head = {"": "(w/o servers)", "-l": "(only servers)", "-a": "(servers and established)"}
    for option, qualifier in head.items():
        text = ours(sandbox, *([option] if option else []))
        assert text.startswith(f"Active Internet connections {qualifier}\n"
                               "Proto Recv-Q Send-Q Local Address           Foreign Address"
                               "         State\n"), text
        assert f"\nActive UNIX domain sockets {qualifier}\n" \
               "Proto RefCnt Flags       Type       State         I-Node Path\n" in text
    assert "UNIX" not in ours(sandbox, "-t") and "Internet" not in ours(sandbox, "-x")
    assert ours(sandbox, "-W").splitlines()[1] == (
        "Proto Recv-Q Send-Q " + "Local Address".ljust(51) + " " + "Foreign Address".ljust(51)
        + " State")
    r = sandbox.kx("netstat", "-s")
    assert r.returncode == 1 and b"Usage: netstat [-laentuwxrW]" in r.stderr


def test_routes_as_route_lists_them(net):
    # Names from the hosts file; no resolver behind the default route.
    net.sb.write("/etc/resolv.conf", "nameserver 127.0.0.1\n")
    net.sb.write("/etc/hosts", "127.0.0.1 localhost\n10.9.0.2 peer\n")
    net.sh("ip route add default via 10.9.0.2 && ip route add 10.50.0.0/16 via 10.9.0.2 metric 7"
           " && ip route add 10.80.0.0/16 dev veth0 advmss 1360 window 8192")
    # The kernel keeps the MSS with the 40 header bytes added.
    for netstat_args, route_args in ((["-rn"], ["-n", "-e"]), (["-rne"], ["-n"]),
                                     (["-r"], ["-e"]), (["-re"], [])):
        mine = net.kx("netstat", *netstat_args)
        assert (mine.returncode, mine.err) == (0, "")
        assert mine.out == net.kx("route", *route_args).out, netstat_args
    assert "\n10.80.0.0       0.0.0.0         255.255.0.0     U     " \
           " 1400 8192       0 veth0\n" in net.kx("netstat", "-rn").out
    # net-tools prints the MSS layout the same way.
    assert net.kx("netstat", "-rn").out.splitlines()[1].split() == \
        net.sh("netstat -rn").splitlines()[1].split()
