"""arping on a veth pair whose far end (the namespace "peer", 10.9.0.2) is
answered by its kernel, side by side with iputils arping; the frames it
sends as the peer receives them, decoded byte by byte."""
import os
import re
import struct
import subprocess
import time

import kx
import pytest

SUMMARY = re.compile(r"Sent (\d+) probe\(s\) \((\d+) broadcast\(s\)\)\n"
                     r"Received (\d+) repl(y|ies) \((\d+) request\(s\), (\d+) broadcast\(s\)\)\n$")


class Run:
    def __init__(self, r):
        self.status = r.returncode
        self.out = r.stdout.decode()
        self.err = r.stderr.decode()
        m = SUMMARY.search(self.out)
        self.counts = tuple(int(m.group(i)) for i in (1, 2, 3, 5, 6)) if m else None
        self.replies = [l for l in self.out.splitlines() if re.match(r"(Uni|Broad)cast ", l)]


def arping(net, *args, env=None):
    return Run(net.sb.kx("arping", *args, env=env, timeout=60))


def iputils(net, *args):
    r = net.sb.run(["arping"] + list(args), timeout=60)
    m = re.search(r"Received (\d+) response", r.stdout.decode())
    return r.returncode, int(m.group(1)) if m else None


def side_by_side(net, *args):
    """Our run and iputils' run of the same command line, one after the
    other (at the same time each would count the other's replies)."""
    return arping(net, *args), iputils(net, *args)


def mac(net, ifname, host=None):
    return net.ip_json("link", "show", "dev", ifname, host=host)[0]["address"]


def ether_ntoa(text):
    """The platform's ether_ntoa form: no leading zeros."""
    return ":".join(f"{int(x, 16):x}" for x in text.split(":"))


def test_count_to_a_live_host(net):
    ours, theirs = side_by_side(net, "-c", "3", "-I", "veth0", "10.9.0.2")
    assert (ours.status, ours.err) == (0, "") and theirs == (0, 3)
    peer = ether_ntoa(mac(net, "veth1", host="peer"))
    assert ours.out.startswith("ARPING to 10.9.0.2 from 10.9.0.1 via veth0\n")
    assert len(ours.replies) == 3
    for line in ours.replies:
        assert re.fullmatch(rf"Unicast reply from 10\.9\.0\.2 \[{peer}\] \d+\.\d\d\dms", line)
    # Only the first probe was broadcast; the later ones went to the replier.
    assert ours.counts == (3, 1, 3, 0, 0)
    assert ours.out.endswith("Received 3 replies (0 request(s), 0 broadcast(s))\n")

    ours, theirs = side_by_side(net, "-c", "2", "-b", "-I", "veth0", "10.9.0.2")
    assert ours.status == 0 and theirs == (0, 2)
    assert ours.counts == (2, 2, 2, 0, 0)


def test_probes_go_unicast_after_the_first_reply(net, arp_peer):
    peer = arp_peer()
    assert arping(net, "-c", "2", "-I", "veth0", "10.9.0.2").status == 0
    ours = mac(net, "veth0")
    probes = [f for _, f in peer.close() if f.get("sha") == ours]
    assert [p["eth_dst"] for p in probes] == ["ff:ff:ff:ff:ff:ff", mac(net, "veth1", host="peer")]
    assert [p["tha"] for p in probes] == ["ff:ff:ff:ff:ff:ff", mac(net, "veth1", host="peer")]
    for p in probes:
        assert (p["ethertype"], p["hrd"], p["pro"], p["hln"], p["pln"], p["op"]) == (
            0x0806, 1, 0x0800, 6, 4, 1)
        assert (p["spa"], p["tpa"], p["eth_src"]) == ("10.9.0.1", "10.9.0.2", ours)


def test_duplicate_address_detection(net):
    ours, theirs = side_by_side(net, "-D", "-c", "2", "-I", "veth0", "10.9.0.77")
    assert (ours.status, theirs[0]) == (0, 0)
    assert ours.out.startswith("ARPING to 10.9.0.77 from 0.0.0.0 via veth0\n")
    assert ours.replies == [] and ours.counts == (2, 2, 0, 0, 0)
    # An address in use: its one reply, then at once the summary and 1.
    ours, theirs = side_by_side(net, "-D", "-c", "5", "-I", "veth0", "10.9.0.2")
    assert (ours.status, theirs[0]) == (1, 1)
    assert len(ours.replies) == 1 and ours.counts[0] == 1 and ours.counts[2] == 1
    assert ours.err == ""


def test_detection_runs_until_interrupted(net, arp_peer):
    peer = arp_peer()
    note = "/run/kx/arping.pid"
    cmd = " ".join(kx.command(net.sb.bindir, "arping", "-D", "-I", "veth0", "10.9.0.77"))
    proc = net.sb.popen(["sh", "-c", f"echo $$ > {note} && exec {cmd}"])
    assert peer.wait_for(lambda f: len([x for _, x in f if x.get("tpa") == "10.9.0.77"]) >= 2)
    net.sb.run(["kill", "-INT", net.sb.read(note).decode().strip()], check=True)
    out, err = proc.communicate(timeout=20)
    sent = len([x for _, x in peer.close() if x.get("tpa") == "10.9.0.77"])
    # The summary comes from the main flow once the interrupt is noted.
    assert (proc.returncode, err) == (0, b"")
    assert out.decode() == ("ARPING to 10.9.0.77 from 0.0.0.0 via veth0\n"
                            f"Sent {sent} probe(s) ({sent} broadcast(s))\n"
                            "Received 0 replies (0 request(s), 0 broadcast(s))\n")


def test_unsolicited_frames_byte_by_byte(net, arp_peer):
    own = mac(net, "veth0")
    for option, op, target_hw in (("-U", 1, "ff:ff:ff:ff:ff:ff"), ("-A", 2, own)):
        peer = arp_peer()
        ours = arping(net, option, "-c", "1", "-I", "veth0", "10.9.0.1")
        mine = [f for _, f in peer.close()]
        peer = arp_peer()
        assert iputils(net, option, "-c", "1", "-I", "veth0", "10.9.0.1")[0] == 0
        theirs = [f for _, f in peer.close()]
        # One probe, then the summary at once, and status 0.
        assert (ours.status, ours.counts) == (0, (1, 1, 0, 0, 0)), option
        assert len(mine) == 1, option
        d = dict(mine[0])
        del d["bytes"], d["length"]
        assert d == dict(eth_dst="ff:ff:ff:ff:ff:ff", eth_src=own, ethertype=0x0806, hrd=1,
                         pro=0x0800, hln=6, pln=4, op=op, sha=own, spa="10.9.0.1", tha=target_hw,
                         tpa="10.9.0.1"), option
        # The same ARP payload iputils sends.
        assert mine[0]["bytes"][:42] == theirs[0]["bytes"][:42], option


def test_time_limit_and_counts(net, arp_peer):
    peer = arp_peer()
    r = arping(net, "-w", "0", "-I", "veth0", "10.9.0.2")
    assert (r.status, r.counts) == (0, (1, 1, 1, 0, 0))
    r = arping(net, "-w", "3", "-I", "veth0", "10.9.0.2")
    assert (r.status, r.counts[:3]) == (0, (4, 1, 4))
    times = [t for t, f in peer.close() if f.get("tpa") == "10.9.0.2" and f["op"] == 1]
    assert len(times) == 5
    # Probes of one run lie about a second apart (the runs themselves one
    # after the other).
    gaps = [b - a for a, b in zip(times[1:], times[2:])]
    assert all(0.5 < g < 3 for g in gaps), gaps

    r = arping(net, "-c", "0", "-I", "veth0", "10.9.0.2")
    assert r.status == 1 and r.out.endswith(
        "Sent 0 probe(s) (0 broadcast(s))\nReceived 0 replies (0 request(s), 0 broadcast(s))\n")
    ours, theirs = side_by_side(net, "-c", "1", "-w", "0", "-I", "veth0", "10.9.0.99")
    assert (ours.status, ours.counts, theirs) == (1, (1, 1, 0, 0, 0), (1, 0))
    ours, theirs = side_by_side(net, "-f", "-I", "veth0", "10.9.0.2")
    assert (ours.status, ours.counts, theirs) == (0, (1, 1, 1, 0, 0), (0, 1))
    r = arping(net, "-q", "-c", "2", "-I", "veth0", "10.9.0.2")
    assert (r.status, r.out, r.err) == (0, "", "")
    r = arping(net, "-q", "-D", "-c", "1", "-I", "veth0", "10.9.0.2")
    assert (r.status, r.out) == (1, "")


def test_source_address(net):
    r, theirs = side_by_side(net, "-c", "1", "-s", "10.9.0.1", "-I", "veth0", "10.9.0.2")
    assert (r.status, theirs) == (0, (0, 1))
    assert r.out.startswith("ARPING to 10.9.0.2 from 10.9.0.1 via veth0\n")
    cases = [
        (["-s", "10.9.0.99"], 2, "arping: bind: Cannot assign requested address\n"),
        (["-s", "bogus"], 2, "arping: invalid source address bogus\n"),
    ]
    for args, status, err in cases:
        r = arping(net, "-c", "1", *args, "-I", "veth0", "10.9.0.2")
        assert (r.status, r.out, r.err) == (status, "", err), args
    assert iputils(net, "-c", "1", "-s", "10.9.0.99", "-I", "veth0", "10.9.0.2")[0] == 2


def test_interfaces_that_cannot_arp(net):
    net.sh("ip link add vd0 type veth peer name vd1 && ip link add na0 type veth peer name na1"
           " && ip link set na0 arp off up && ip link set na1 up")
    cases = [
        (["-I", "vd0"], 2, "arping: interface vd0 is down\n"),
        (["-I", "na0"], 2, "arping: interface na0 is not ARPable\n"),
        (["-D", "-I", "na0"], 0, "arping: interface na0 is not ARPable\n"),
        (["-I", "lo"], 2, "arping: interface lo is not ARPable\n"),
        (["-I", "nosuch"], 2, "arping: interface nosuch not found: No such device\n"),
    ]
    for args, status, err in cases:
        r = arping(net, "-c", "1", *args, "10.9.0.2")
        assert (r.status, r.out, r.err) == (status, "", err), args
        theirs = iputils(net, "-c", "1", *args, "10.9.0.2")[0]
        assert theirs == status, (args, theirs)


def test_refusals(net):
    usage = "Usage: arping [-fqbDUA] [-c count] [-w timeout] [-I dev] [-s sender] target"
    for args in ([], ["a", "b"], ["-z", "10.9.0.2"], ["-c"]):
        r = arping(net, *args)
        assert r.status == 1 and usage in r.err, args
    cases = [
        (["-c", "x", "10.9.0.2"], 1, "arping: invalid number 'x'\n"),
        (["-w", "1074", "10.9.0.2"], 1, "arping: number 1074 is not in 0..1073 range\n"),
        (["-I", "veth0", "no.such.host.invalid"], 2, "arping: bad address 'no.such.host.invalid'\n"),
    ]
    net.sb.write("/etc/resolv.conf", "nameserver 127.0.0.1\n")
    for args, status, err in cases:
        r = arping(net, *args)
        assert (r.status, r.out, r.err) == (status, "", err), args


def test_replies_are_checked_within_the_bytes_received(net, arp_peer):
    # A station the kernel knows nothing of: its first answer is whole, the
    # later ones are cut short inside the addresses.
    arp_peer("--answer", "10.9.0.50", "--truncate", "20")
    r = arping(net, "-b", "-c", "3", "-I", "veth0", "10.9.0.50")
    assert r.status == 0 and r.counts == (3, 3, 1, 0, 0), r.out
    assert len(r.replies) == 1 and "[2:0:0:0:0:99]" in r.replies[0]


# The wait fails as it does on a kernel built without the 32-bit time calls.
FAILING_CALLS = r"""
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
static int failing(const char* name) {
    const char* list = getenv("KX_FAIL");
    return list && strstr(list, name);
}
int poll(struct pollfd* fds, nfds_t n, int timeout) {
    if (failing("poll")) { errno = ENOSYS; return -1; }
    struct timespec t = {timeout / 1000, (timeout % 1000) * 1000000L};
    return ppoll(fds, n, timeout < 0 ? NULL : &t, NULL);
}
ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to,
               socklen_t tolen) {
    (void)fd; (void)buf; (void)len; (void)flags; (void)to; (void)tolen;
    errno = ENOBUFS;
    return -1;
}
"""


@pytest.fixture(scope="module")
def failing_calls(tmp_path_factory):
    d = tmp_path_factory.mktemp("failing")
    (d / "failing.c").write_text(FAILING_CALLS)
    lib = d / "failing.so"
    compiler = "mips-linux-gnu-gcc" if kx.TARGET == "mips" else "cc"
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(lib), str(d / "failing.c")],
                   check=True)

    def env(fail):
        e = dict(os.environ, KX_FAIL=fail)
        if kx.TARGET == "mips":
            e["QEMU_SET_ENV"] = f"LD_PRELOAD={lib},KX_FAIL={fail}"   # for the guest only
        else:
            e["LD_PRELOAD"] = str(lib)
            e["ASAN_OPTIONS"] = ":".join(filter(None, [e.get("ASAN_OPTIONS"),
                                                       "verify_asan_link_order=0"]))
        return e
    return env


def test_a_failing_wait_ends_the_run(net, arp_peer, failing_calls):
    peer = arp_peer()
    r = arping(net, "-I", "veth0", "10.9.0.2", env=failing_calls("poll"))
    frames = peer.close()
    # Never a flood of probes: the error, the summary and the failure status.
    assert r.status == 2
    assert r.err == "arping: poll: Function not implemented\n"
    assert r.counts == (0, 0, 0, 0, 0) and len(frames) == 0


def test_a_reply_before_any_probe_went_out(net, arp_peer, failing_calls):
    # Every send fails, so no probe counts as sent; the station's claims
    # arrive all the same.
    peer = arp_peer()
    proc = net.sb.popen(kx.command(net.sb.bindir, "arping", "-c", "2", "-I", "veth0",
                                   "10.9.0.60"), env=failing_calls("sendto"))
    own = bytes.fromhex(mac(net, "veth0").replace(":", ""))
    reply = (own + bytes.fromhex("020000000099") + bytes.fromhex("0806") +
             struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) + bytes.fromhex("020000000099") +
             bytes([10, 9, 0, 60]) + own + bytes([10, 9, 0, 1]))
    # The run starts in the background: claims go out while it lasts.
    for _ in range(12):
        time.sleep(0.15)
        peer.command(f"send {reply.hex()}")
    out, err = proc.communicate(timeout=30)
    r = Run(subprocess.CompletedProcess([], proc.returncode, out, err))
    assert r.status == 0 and r.counts[:2] == (0, 0) and r.counts[2] >= 1
    assert r.replies and all(l.endswith(" UNSOLICITED?") for l in r.replies)


def test_hostile_frames(net, arp_peer):
    # Replies cut short anywhere and with bytes changed at random, among
    # the real ones: each is judged on the bytes it has, nothing breaks.
    peer = arp_peer()
    own = bytes.fromhex(mac(net, "veth0").replace(":", ""))
    station = bytes.fromhex("020000000099")
    reply = (own + station + bytes.fromhex("0806") + struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2)
             + station + bytes([10, 9, 0, 2]) + own + bytes([10, 9, 0, 1]))
    proc = net.sb.popen(kx.command(net.sb.bindir, "arping", "-b", "-c", "3", "-I", "veth0",
                                   "10.9.0.2"))
    for seed in range(8):
        time.sleep(0.2)
        peer.command(f"mutate 100 {seed} {reply.hex()}")
    out, err = proc.communicate(timeout=30)
    r = Run(subprocess.CompletedProcess([], proc.returncode, out, err))
    assert (r.status, r.err) == (0, "")
    assert r.counts[:2] == (3, 3) and r.counts[2] == len(r.replies) >= 3
    for line in r.replies:
        assert re.fullmatch(r"(Unicast|Broadcast) re(ply|quest) from 10\.9\.0\.2 "
                            r"\[[0-9a-f:]+\]( [\d.]+ms| UNSOLICITED\?)", line), line
