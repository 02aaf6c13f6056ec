"""zcip on a veth pair: a python3 station in the peer namespace stays silent,
claims the candidate while it is probed, or claims it again once it is
configured; the event script notes each action with its environment."""
import os
import re
import signal
import socket
import subprocess
import time

import kx
import pytest

SCRIPT = "/run/kx/zcip-event"
EVENTS = "/run/kx/events"
# Timers never fire early; a loaded machine may make them late.
LATE = 2.0

EVENT_SCRIPT = f"""#!/bin/sh
echo "$1 $interface ${{ip:-none}} $(cut -d' ' -f1 /proc/uptime) $(pwd)" >> {EVENTS}
[ "$1" = init ] && exit ${{INIT_STATUS:-0}}
exit 0
"""


def events(sb):
    """[(action, interface, ip, seconds, working directory)] so far."""
    if not sb.exists(EVENTS):
        return []
    return [(a, i, ip, float(t), wd) for a, i, ip, t, wd in
            (l.split() for l in sb.read(EVENTS).decode().splitlines())]


def start(net, *args, env=None):
    net.sb.write(SCRIPT, EVENT_SCRIPT, mode=0o755)
    return net.sb.popen(kx.command(net.sb.bindir, "zcip", *args, "veth0", SCRIPT), env=env)


def wait_event(sb, action, count=1, timeout=60):
    assert sb.wait_for(lambda: [e[0] for e in events(sb)].count(action) >= count,
                       timeout=timeout), (action, events(sb))
    return [e for e in events(sb) if e[0] == action][count - 1]


def probes(frames, own):
    return [(t, f) for t, f in frames if f.get("sha") == own and f["spa"] == "0.0.0.0"]


def announcements(frames, own, address=None):
    return [(t, f) for t, f in frames if f.get("sha") == own and f["spa"] != "0.0.0.0"
            and (address is None or f["spa"] == address)]


def own_mac(net):
    return net.ip_json("link", "show", "dev", "veth0")[0]["address"]


def in_link_local_range(address):
    a = socket.inet_aton(address)
    return a[:2] == b"\xa9\xfe" and 1 <= a[2] <= 254


def test_quiet_network_probe_announce_config_then_interface_down(net, arp_peer):
    peer = arp_peer()
    own = own_mac(net)
    proc = start(net, "-f")
    config = wait_event(net.sb, "config")
    init = events(net.sb)[0]
    assert init[:3] == ("init", "veth0", "none")
    candidate = config[2]
    assert config[1] == "veth0" and in_link_local_range(candidate)
    frames = peer.frames()
    p = probes(frames, own)
    a = announcements(frames, own)
    assert len(p) == 3 and len(a) == 3, frames
    for _, f in p:
        assert (f["eth_dst"], f["eth_src"], f["ethertype"], f["hrd"], f["pro"], f["hln"],
                f["pln"], f["op"], f["tha"], f["tpa"], f["length"]) == (
            "ff:ff:ff:ff:ff:ff", own, 0x0806, 1, 0x0800, 6, 4, 1, "00:00:00:00:00:00", candidate,
            42)
    for _, f in a:
        assert (f["eth_dst"], f["op"], f["spa"], f["tha"], f["tpa"]) == (
            "ff:ff:ff:ff:ff:ff", 1, candidate, own, candidate)
    # The first probe within a second, the others 1 to 2 s apart; the
    # announcements 2 s apart, "config" 2 s after the last: 9 to 13 s in all.
    times = [t for t, _ in p] + [t for t, _ in a] + [config[3]]
    gaps = [b - t for t, b in zip(times, times[1:])]
    assert 0 <= times[0] - init[3] < 1 + LATE
    for g in gaps[:3]:
        assert 1 - 0.05 < g < 2 + LATE, gaps
    for g in gaps[3:]:
        assert 2 - 0.05 < g < 2 + LATE, gaps
    assert 9 - 0.05 < config[3] - init[3] < 13 + LATE

    # Monitoring: nothing more is sent on a quiet network.
    time.sleep(1)
    assert len(peer.frames()) == 6 and proc.poll() is None
    net.sh("ip link set veth0 down")
    out, err = proc.communicate(timeout=20)
    assert proc.returncode == 1
    assert err == b"zcip: iface veth0 is down\n"
    assert events(net.sb)[-1][:3] == ("deconfig", "veth0", candidate)
    assert out.decode().splitlines() == [
        "init veth0", f"config veth0 {candidate}", f"deconfig veth0 {candidate}"]


def test_claim_while_probing_restarts_with_a_new_candidate(net, arp_peer):
    peer = arp_peer("--claim-probes", "1")
    own = own_mac(net)
    proc = start(net, "-f", "-q")
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (0, b"")
    p = [f["tpa"] for _, f in probes(peer.frames(), own)]
    first, second = p[0], p[1]
    assert first != second and p == [first, second, second, second], p
    config = events(net.sb)[-1]
    assert config[:3] == ("config", "veth0", second)
    assert [f["spa"] for _, f in announcements(peer.frames(), own)] == [second] * 3


def test_defence_then_giving_the_address_up(net, arp_peer):
    peer = arp_peer()
    own = own_mac(net)
    proc = start(net, "-f")
    candidate = wait_event(net.sb, "config")[2]
    # One claim: one announcement in defence, the address is kept.
    peer.command(f"claim {candidate}")
    assert peer.wait_for(lambda f: len(announcements(f, own, candidate)) == 4, timeout=10)
    time.sleep(10.5)   # the defence window closes
    assert len(announcements(peer.frames(), own, candidate)) == 4
    assert "deconfig" not in [e[0] for e in events(net.sb)]
    # Two claims within ten seconds: one defence, then "deconfig" and
    # probing for another address.
    peer.command(f"claim {candidate}")
    assert peer.wait_for(lambda f: len(announcements(f, own, candidate)) == 5, timeout=10)
    peer.command(f"claim {candidate}")
    deconfig = wait_event(net.sb, "deconfig", timeout=10)
    assert deconfig[2] == candidate
    assert peer.wait_for(lambda f: any(x["tpa"] != candidate for _, x in probes(f, own)),
                         timeout=10)
    new = wait_event(net.sb, "config", count=2)
    assert new[2] != candidate and in_link_local_range(new[2])
    assert proc.poll() is None


def test_requested_address_and_short_frames(net, arp_peer):
    # Every probe draws a claim cut short just after the sender's addresses
    # (all a conflict needs); such frames are ignored, so the requested
    # address is configured.
    peer = arp_peer("--claim-probes", "3", "--short-claims", "20")
    own = own_mac(net)
    proc = start(net, "-f", "-q", "-r", "169.254.0.5")
    proc.communicate(timeout=60)
    assert proc.returncode == 0
    frames = peer.frames()
    assert [f["tpa"] for _, f in probes(frames, own)] == ["169.254.0.5"] * 3
    assert peer.sent == [34, 34, 34]
    assert events(net.sb)[-1][:3] == ("config", "veth0", "169.254.0.5")


def test_hostile_frames_while_probing(net, arp_peer):
    # Mutated frames about other addresses: ignored or judged on the bytes
    # they have; the candidate is still configured.
    peer = arp_peer()
    frame = bytes.fromhex("ffffffffffff020000000099080600010800060400020200000000990a090002"
                          "ffffffffffff0a090001")
    proc = start(net, "-f", "-q", "-r", "169.254.0.9")
    for seed in range(8):
        time.sleep(0.3)
        peer.command(f"mutate 100 {seed} {frame.hex()}")
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (0, b"")
    assert events(net.sb)[-1][:3] == ("config", "veth0", "169.254.0.9")


def test_refusals_and_a_failing_init(net, arp_peer):
    peer = arp_peer()
    net.sb.write(SCRIPT, EVENT_SCRIPT, mode=0o755)
    for args in ([], ["veth0"], ["-x", "veth0", SCRIPT], ["-r"]):
        r = net.kx("zcip", *args)
        assert r.returncode == 1 and "Usage: zcip [OPTIONS] ifname script" in r.err, args
    for address in ("10.0.0.1", "169.253.0.1", "bogus"):
        r = net.kx("zcip", "-f", "-r", address, "veth0", SCRIPT)
        assert (r.returncode, r.err) == (1, "zcip: invalid link address\n"), address
    env = dict(os.environ, INIT_STATUS="3")
    r = net.kx("zcip", "-f", "veth0", SCRIPT, env=env)
    assert (r.returncode, r.out) == (1, "init veth0\n")
    assert r.err == f"zcip: script {SCRIPT} init failed, exitcode=3\n"
    r = net.kx("zcip", "-f", "veth0", "/run/kx/no-such-script")
    assert r.returncode == 1
    assert r.err == "zcip: init veth0: No such file or directory\n"
    assert [e[0] for e in events(net.sb)] == ["init"]
    assert peer.close() == []


SYSLOG = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
print("ready", flush=True)
while True:
    print(s.recv(4096).decode(errors="replace"), flush=True)
"""


def test_without_foreground_messages_also_go_to_the_system_log(logged_net):
    net = logged_net
    log = net.sb.popen(["python3", "-c", SYSLOG])
    assert log.stdout.readline() == b"ready\n"
    proc = start(net, "-q", env=dict(os.environ, INIT_STATUS="0"))
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0
    config = events(net.sb)[-1]
    assert config[0] == "config" and config[4] == "/"   # the scripts run from /
    candidate = config[2]
    assert out.decode().splitlines() == [
        "init veth0", "start, interface veth0", f"config veth0 {candidate}"]
    os.killpg(log.pid, signal.SIGKILL)   # the whole group: nsenter and the server
    lines = log.communicate()[0].decode().splitlines()
    texts = [re.sub(r"^<30>\w+ +\d+ [\d:]+ zcip: ", "", l) for l in lines]
    assert texts == ["init veth0", "start, interface veth0", f"config veth0 {candidate}"], lines


@pytest.mark.skipif(not os.environ.get("KX_LONG_TESTS"),
                    reason="a minute and more: set KX_LONG_TESTS=1")
def test_tenth_conflict_waits_a_minute_then_announces(net, arp_peer):
    peer = arp_peer("--claim-probes", "10")
    own = own_mac(net)
    proc = start(net, "-f", "-q")
    proc.communicate(timeout=150)
    assert proc.returncode == 0
    frames = peer.frames()
    p = probes(frames, own)
    a = announcements(frames, own)
    assert len(p) == 10 and len(a) == 3
    # No probes for the eleventh candidate: a minute's wait, then announced.
    assert a[0][1]["spa"] not in [f["tpa"] for _, f in p]
    assert 60 - 0.05 < a[0][0] - p[-1][0] < 60 + LATE
