"""The DNS client against dnsmasq and a scripted server on the loopback
addresses, through the unit-test binary run inside a sandbox."""
import os
import pathlib

import kx

UNIT = pathlib.Path(kx.BUILD) / "kestrix_unit"
STUB = pathlib.Path(__file__).with_name("dns_stub.py")

DNSMASQ_CONF = """no-resolv
no-hosts
bind-interfaces
listen-address=127.0.0.1
listen-address=::1
port=53
user=root
pid-file=
local=/test/
log-queries
host-record=dual.test,192.0.2.10,2001:db8::10
host-record=v4only.test,192.0.2.11
"""


def run_unit(sb, peer, test):
    result = sb.run(kx.RUNNER + [str(UNIT), f"--gtest_filter={test}"],
                    env=None if peer is None else {**os.environ, "KX_DNS_PEER": peer},
                    timeout=120)
    out = result.stdout.decode(errors="replace")
    assert result.returncode == 0, out + result.stderr.decode(errors="replace")
    assert "[  PASSED  ] 1 test" in out and "SKIPPED" not in out, out


def start_dnsmasq(sb, tmp_path):
    conf = tmp_path / "dnsmasq.conf"
    conf.write_text(DNSMASQ_CONF)
    log = tmp_path / "dnsmasq.log"
    proc = sb.popen(f"exec dnsmasq --conf-file={conf} -k --log-facility=- 2>{log}")
    assert sb.wait_port(53, "udp"), log.read_text()
    return proc, log


def queries(log):
    """(type, source) of each query dnsmasq logged, in order."""
    found = []
    for line in log.read_text().splitlines():
        if "query[" in line:
            kind = line.split("query[")[1].split("]")[0]
            found.append((kind, line.split(" from ")[-1].strip()))
    return found


def test_dnsmasq_dual_stack(sandbox, tmp_path):
    _, log = start_dnsmasq(sandbox, tmp_path)
    run_unit(sandbox, "dnsmasq", "DnsLoopback.Dnsmasq")
    asked = queries(log)
    # IPv6 first, to ::1 first; with no AAAA record the A query follows, to 127.0.0.1 first.
    assert asked[0] == ("AAAA", "::1")
    assert asked[1] == ("A", "127.0.0.1")
    assert ("AAAA", "127.0.0.1") not in asked[:3]


def test_dnsmasq_ipv6_switched_off(sandbox, tmp_path):
    # The kernel here has no switch file: provide one that turns IPv6 off.
    sandbox.run("mount -t tmpfs kxsw /proc/sys/net/ipv6/conf/all && "
                "echo 0 > /proc/sys/net/ipv6/conf/all/enable", check=True)
    _, log = start_dnsmasq(sandbox, tmp_path)
    run_unit(sandbox, "dnsmasq-v6-off", "DnsLoopback.DnsmasqWithIpv6Off")
    asked = queries(log)
    assert asked and all(kind == "A" for kind, _ in asked), asked
    assert asked[0] == ("A", "127.0.0.1")


def test_scripted_replies(sandbox, tmp_path):
    log = tmp_path / "stub.log"
    proc = sandbox.popen(["/usr/bin/python3", str(STUB), str(log)])
    assert proc.stdout.readline().strip() == b"ready"
    run_unit(sandbox, "stub", "DnsLoopback.ScriptedReplies")
    lines = [line.split() for line in log.read_text().splitlines()]
    # A reply with a wrong identifier fails the attempt: two tries on each
    # server, IPv4 first for A, all with one identifier.
    wrong = [l for l in lines if l[3] == "wrongid.test"]
    assert [l[0] for l in wrong] == ["v4", "v4", "v6", "v6"]
    assert len({l[2] for l in wrong}) == 1
    assert [l[0] for l in lines if l[3] == "aaaa11.test"] == ["v6", "v6", "v4", "v4"]
    # Names with empty or over-long labels are never sent.
    assert not [l for l in lines if "label" in l[3] or "xxxx" in l[3] or "yyyy" in l[3]]
    # Identifiers are random, not a clock reading shared by every query.
    per_query = {(l[3], l[1]): l[2] for l in lines}
    assert len(set(per_query.values())) > len(per_query) // 2


def test_client_cases_without_server(sandbox):
    run_unit(sandbox, None, "DnsClient.NumericTextIsUsedUnchanged")
    run_unit(sandbox, None, "DnsClient.Ipv6SwitchFile")


def test_unanswered_attempts_end_under_the_watchdog_alarm(sandbox):
    proc = sandbox.popen(["/usr/bin/python3", str(STUB), "--silent"])
    assert proc.stdout.readline().strip() == b"ready"
    run_unit(sandbox, "silent", "DnsLoopback.SilentServerUnderAlarms")
