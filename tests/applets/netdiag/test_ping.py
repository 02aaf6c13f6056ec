"""ping against namespaces: replies, time-outs, the result and pid files,
a scripted responder for odd replies, iputils ping side by side."""
import re
import time

import pytest

import kx
from conftest import start_applet

MS = r"(\d+)\.(\d{3})"


def ping(sb, *args, timeout=30, **kw):
    return sb.kx("ping", *args, timeout=timeout, **kw)


def ms(text):
    whole, frac = text
    return int(whole) + int(frac) / 1000.0


def stats_record(text, final=True):
    m = re.fullmatch(r"(\d)\nHost = (\S*)\nSent = (\d+)\nReceive = (\d+)\nLost = (\d+)\n"
                     rf"Min = {MS} ms\nMax = {MS} ms\nAverage = {MS} ms\n", text)
    assert m, text
    assert m.group(1) == ("1" if final else "0")
    return {"host": m.group(2), "sent": int(m.group(3)), "received": int(m.group(4)),
            "lost": int(m.group(5)), "min": ms(m.group(6, 7)), "max": ms(m.group(8, 9)),
            "avg": ms(m.group(10, 11))}


def test_replies_summary_and_result_file(clean_var):
    sb = clean_var
    r = ping(sb, "-w", "-c", "3", "-W", "2000", "10.3.0.2")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().split("\n")
    assert lines[0] == "10.3.0.2 "
    assert lines[1] == "PING 10.3.0.2 (10.3.0.2): 56 data bytes"
    for seq, line in enumerate(lines[2:5]):
        assert re.fullmatch(rf"64 bytes from 10\.3\.0\.2: seq={seq} ttl=62 time={MS} ms", line), line
    assert lines[5:8] == ["", "--- 10.3.0.2 ping statistics ---",
                          "3 packets transmitted, 3 packets received, 0% packet loss"]
    m = re.fullmatch(rf"round-trip min/avg/max = {MS}/{MS}/{MS} ms", lines[8])
    assert m and lines[9:] == [""]
    rec = stats_record(sb.read("/var/pingStats").decode())
    assert rec["host"] == "10.3.0.2" and rec["sent"] == 3 and rec["received"] == 3
    assert rec["lost"] == 0
    assert (rec["min"], rec["avg"], rec["max"]) == (ms(m.group(1, 2)), ms(m.group(3, 4)),
                                                    ms(m.group(5, 6)))
    assert rec["min"] <= rec["avg"] <= rec["max"] < 1000
    assert not sb.exists("/var/pingPid") and not sb.exists("/var/pingStatsTmp")


def test_time_outs_and_final_record(clean_var):
    sb = clean_var   # 10.5.0.1 ignores echo requests while no responder runs
    started = time.time()
    r = ping(sb, "-w", "-c", "2", "-W", "300", "10.5.0.1")
    elapsed = time.time() - started
    assert r.returncode == 0
    assert r.stdout.decode().endswith(
        "Request timed out\nRequest timed out\n\n--- 10.5.0.1 ping statistics ---\n"
        "2 packets transmitted, 0 packets received, 100% packet loss\n")
    assert 0.55 < elapsed < 10
    assert sb.read("/var/pingStats") == (
        b"1\nHost = 10.5.0.1\nSent = 2\nReceive = 0\nLost = 100\nMin = 4294967.295 ms\n"
        b"Max = 4294967.295 ms\nAverage = 4294967.295 ms\n")


def test_no_attempts(clean_var):
    r = ping(clean_var, "-w", "-c", "0", "10.3.0.2")
    assert r.returncode == 0
    assert r.stdout.decode().endswith(
        "\n--- 10.3.0.2 ping statistics ---\n"
        "0 packets transmitted, 0 packets received, 0% packet loss\n")
    assert clean_var.read("/var/pingStats") == (
        b"1\nHost = 10.3.0.2\nSent = 0\nReceive = 0\nLost = 0\nMin = 4294967.295 ms\n"
        b"Max = 4294967.295 ms\nAverage = 4294967.295 ms\n")


def test_sizes(clean_var):
    sb = clean_var
    r = ping(sb, "-w", "-c", "2", "-s", "3", "10.3.0.2")
    out = r.stdout.decode()
    assert "11 bytes from 10.3.0.2: seq=0 ttl=62\n11 bytes from 10.3.0.2: seq=1 ttl=62\n" in out
    assert "time=" not in out and "round-trip" not in out
    assert b"Min = 4294967.295 ms\nMax = 0.000 ms\nAverage = 0.000 ms\n" in sb.read("/var/pingStats")
    # The largest request that fits one datagram goes out (in fragments).
    r = ping(sb, "-c", "1", "-s", "65507", "10.3.0.2")
    assert re.search(r"^65515 bytes from 10\.3\.0\.2: seq=0", r.stdout.decode(), re.M), r.stdout
    r = ping(sb, "-c", "1", "-s", "65508", "10.3.0.2")
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr == b"ping: number 65508 is not in 0..65507 range\n"


@pytest.mark.parametrize("args", [["-q", "-v", "10.3.0.2"], [], ["a", "b"], ["-c", "x", "h"],
                                  ["-W", "-1", "h"]])
def test_usage_and_number_errors(clean_var, args):
    r = ping(clean_var, *args)
    assert r.returncode == 1 and r.stdout == b""


def test_quiet_names_and_bad_address(clean_var):
    sb = clean_var
    r = ping(sb, "-q", "-c", "2", "dst.test")
    assert r.stdout.decode() == (
        "PING dst.test (10.3.0.2): 56 data bytes\n\n--- dst.test ping statistics ---\n"
        "2 packets transmitted, 2 packets received, 0% packet loss\n" +
        re.search(r"round-trip.*\n", r.stdout.decode()).group(0))
    r = ping(sb, "-w", "nosuch.test")
    assert r.returncode == 0
    assert r.stdout == b"nosuch.test \nping: bad address 'nosuch.test' \n"
    assert r.stderr == b"ping: bad address 'nosuch.test'\n"
    assert not sb.exists("/var/pingPid")


@pytest.mark.host_only(reason="qemu-user 7.2 passes the IP_MULTICAST_IF address byte-swapped")
def test_interface_source(clean_var):
    r = ping(clean_var, "-c", "1", "-I", "c0", "10.3.0.2")
    assert r.stdout.decode().startswith("PING 10.3.0.2 (10.3.0.2) from 10.1.0.2: 56 data bytes\n")
    assert "1 packets received" in r.stdout.decode()
    r = ping(clean_var, "-w", "-I", "nosuch0", "10.3.0.2")
    assert r.returncode == 0
    assert r.stdout == b"10.3.0.2 \nInterface not get ip address yet"
    assert not clean_var.exists("/var/pingPid")


def test_pid_file_progress_record_and_interrupt(responder):
    r = responder([["reply"], ["drop"]])
    sb = r.sb
    proc, pid = start_applet(sb, "ping", "-w", "-c", "5", "-W", "20000", "10.5.0.1")
    assert sb.wait_for(lambda: sb.exists("/var/pingStats"))
    assert sb.read("/var/pingPid") == b"%d\n" % (pid & 0xFFFF)
    progress = stats_record(sb.read("/var/pingStats").decode(), final=False)
    assert (progress["sent"], progress["received"], progress["lost"]) == (1, 1, 0)
    assert sb.wait_for(lambda: len(r.seen()) == 2)
    sb.run(["kill", "-INT", str(pid)], check=True)
    out, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, err
    out = out.decode()
    assert out.split("\n")[0:2] == ["10.5.0.1 ", "PING 10.5.0.1 (10.5.0.1): 56 data bytes"]
    assert "\n--- 10.5.0.1 ping statistics ---\n2 packets transmitted, 1 packets received, " \
           "50% packet loss\nround-trip" in out
    assert "Request timed out" not in out
    final = stats_record(sb.read("/var/pingStats").decode())
    assert (final["sent"], final["received"], final["lost"]) == (2, 1, 50)
    assert not sb.exists("/var/pingPid")
    # Identifier and sequence numbers arrive in network order, checksums hold.
    assert r.requests() == [(pid & 0xFFFF, 0, "ok"), (pid & 0xFFFF, 1, "ok")]


def test_duplicates(responder):
    r = responder([["reply", "reply"]])
    out = ping(r.sb, "-c", "3", "-W", "2000", "10.5.0.1").stdout.decode()
    lines = out.split("\n")
    assert re.fullmatch(rf"64 bytes from 10\.5\.0\.1: seq=0 ttl=64 time={MS} ms", lines[1])
    assert re.fullmatch(rf"64 bytes from 10\.5\.0\.1: seq=0 ttl=64 time={MS} ms \(DUP!\)", lines[2])
    assert re.fullmatch(rf"64 bytes from 10\.5\.0\.1: seq=1 ttl=64 time={MS} ms", lines[3])
    assert "3 packets transmitted, 2 packets received, 1 duplicates, 33% packet loss\n" in out


def test_foreign_and_malformed_replies_do_not_count(responder):
    r = responder([[["id", 1], ["from", "10.5.0.9"], ["seq", 100], ["seq", 1], ["short", 6],
                    "reply"]])
    res = ping(r.sb, "-w", "-c", "2", "-W", "2000", "10.5.0.1")
    out = res.stdout.decode()
    replies = re.findall(r"^\d+ bytes from (\S+): seq=(\d+)", out, re.M)
    assert replies == [("10.5.0.1", "0"), ("10.5.0.1", "1")], out
    assert "2 packets transmitted, 2 packets received, 0% packet loss" in out
    rec = stats_record(r.sb.read("/var/pingStats").decode())
    assert (rec["sent"], rec["received"], rec["lost"]) == (2, 2, 0)
    assert res.stderr == b""


def test_late_reply_and_other_types(responder):
    r = responder([[["late", 500]], ["drop"], ["reply"]])
    out = ping(r.sb, "-c", "3", "-W", "300", "10.5.0.1").stdout.decode()
    lines = out.split("\n")
    assert lines[1] == "Request timed out"
    m = re.fullmatch(rf"64 bytes from 10\.5\.0\.1: seq=0 ttl=64 time={MS} ms", lines[2])
    assert m and 400 < ms(m.group(1, 2)) < 2000, lines
    assert re.fullmatch(r"64 bytes from 10\.5\.0\.1: seq=2 ttl=64 time=.*", lines[3]), lines
    assert "3 packets transmitted, 2 packets received, 33% packet loss" in out
    r.stop()
    r = responder([[["type", 3, 1], ["type", 25, 0], ["type", 13, 0], "reply"]])
    res = ping(r.sb, "-c", "1", "10.5.0.1")
    assert res.stderr == (b"ping: warning: got ICMP 3 (Destination Unreachable)\n"
                          b"ping: warning: got ICMP 25 (unknown ICMP type)\n"
                          b"ping: warning: got ICMP 13 (Timestamp Request)\n")
    assert b"1 packets received" in res.stdout


def test_broadcast_destination_accepts_any_sender(responder):
    r = responder([[["from", "10.5.0.1"]]])
    out = ping(r.sb, "-c", "1", "-W", "2000", "10.5.0.255").stdout.decode()
    assert "64 bytes from 10.5.0.1: seq=0" in out
    assert "1 packets received" in out


def test_planted_links_are_not_followed(clean_var):
    sb = clean_var
    sb.run("mkdir /var/elsewhere && echo keep > /var/elsewhere/stats && "
           "ln -s /var/elsewhere/pid /var/pingPid && ln -s /var/elsewhere/stats /var/pingStats && "
           "ln -s /var/elsewhere/tmp /var/pingStatsTmp", check=True)
    r = ping(sb, "-w", "-c", "1", "10.3.0.2")
    assert r.returncode == 0
    assert sb.read("/var/elsewhere/stats") == b"keep\n"
    assert sorted(p.name for p in sb.path("/var/elsewhere").iterdir()) == ["stats"]
    assert sb.run("test -f /var/pingStats && ! test -L /var/pingStats").returncode == 0
    assert stats_record(sb.read("/var/pingStats").decode())["received"] == 1


PLANTS = {
    # A second name of a file root must not rewrite, and a FIFO nobody reads.
    "hard link": "echo keep > /var/elsewhere/victim && ln /var/elsewhere/victim {path}",
    "fifo": "mkfifo {path}",
}


@pytest.mark.parametrize("plant", PLANTS)
def test_planted_pid_file_is_left_alone(clean_var, plant):
    sb = clean_var
    sb.run("mkdir /var/elsewhere && " + PLANTS[plant].format(path="/var/pingPid"), check=True)
    r = ping(sb, "-w", "-c", "1", "10.3.0.2", timeout=20)
    assert r.returncode == 0
    assert r.stderr == b"ping: warning: /var/pingPid is not a plain file, left alone\n"
    assert "1 packets received" in r.stdout.decode()
    if plant == "hard link":
        assert sb.read("/var/elsewhere/victim") == b"keep\n"
    assert stats_record(sb.read("/var/pingStats").decode())["received"] == 1


def test_failing_wait_ends_the_run(responder, failing_wait_env):
    r = responder([["drop"]])
    res = ping(r.sb, "-w", "-c", "3", "10.5.0.1", env=failing_wait_env, timeout=20)
    assert res.returncode == 1
    assert res.stderr == b"ping: select: Function not implemented\n"
    assert res.stdout.decode() == (
        "10.5.0.1 \nPING 10.5.0.1 (10.5.0.1): 56 data bytes\n\n"
        "--- 10.5.0.1 ping statistics ---\n1 packets transmitted, 0 packets received, "
        "100% packet loss\n")
    assert stats_record(r.sb.read("/var/pingStats").decode())["sent"] == 1
    assert not r.sb.exists("/var/pingPid")
    assert r.sb.wait_for(lambda: r.seen(), timeout=5)
    time.sleep(0.3)
    assert len(r.requests()) == 1


@pytest.mark.host_only(reason="the set-user-id bit does not carry through qemu-user")
def test_set_user_id_copy(clean_var):
    sb = clean_var
    sb.run(f"mkdir -p /run/kx/suid && mount -t tmpfs -o mode=755 suid /run/kx/suid && "
           f"cp {kx.BIN} /run/kx/suid/kestrix && chmod 4755 /run/kx/suid/kestrix && "
           f"mkdir /run/kx/suid/plain && cp {kx.BIN} /run/kx/suid/plain/kestrix && "
           f"ln -s kestrix /run/kx/suid/ping && ln -s kestrix /run/kx/suid/plain/ping && "
           f"chmod 1777 /var", check=True)
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    r = sb.run(nobody + ["/run/kx/suid/ping", "-w", "-c", "1", "10.3.0.2"])
    assert r.returncode == 0, r.stderr
    assert b"1 packets received" in r.stdout
    st = sb.path("/var/pingStats").stat()
    assert (st.st_uid, st.st_gid) == (65534, 65534)
    r = sb.run(nobody + ["/run/kx/suid/plain/ping", "-c", "1", "10.3.0.2"])
    assert r.returncode == 1
    assert r.stderr.endswith(b": permission denied. (are you root?)\n")
    # Names are looked up as the real user: a hosts file that only root may
    # read is not read for that user.
    hosts = sb.read("/etc/hosts")
    sb.write("/etc/hosts", hosts + b"10.3.0.2 private.test\n", mode=0o600)
    try:
        assert ping(sb, "-c", "1", "private.test").stdout.startswith(
            b"PING private.test (10.3.0.2)")
        r = sb.run(nobody + ["/run/kx/suid/ping", "-c", "1", "private.test"])
        assert (r.returncode, r.stdout) == (0, b"ping: bad address 'private.test' \n"), r
    finally:
        sb.write("/etc/hosts", hosts, mode=0o644)
    sb.run("umount /run/kx/suid; chmod 755 /var")


def median_reply_time(output, count):
    times = sorted(float(t) for t in re.findall(r"^\d+ bytes from .* time=([\d.]+) ms", output,
                                                 re.M))
    assert len(times) == count, output
    return times[count // 2]


def test_side_by_side_with_iputils(clean_var):
    # Round trips are compared by their medians.  A run's first reply under
    # the emulator includes translating the receive path (a millisecond
    # where the others take tens of microseconds), and under load any reply
    # can include a late wake-up; iputils takes its reply times from the
    # kernel's arrival stamps, which neither of those delays.
    sb = clean_var
    for host, reachable in (("10.3.0.2", True), ("10.7.0.2", True), ("10.5.0.1", False),
                            ("10.9.9.9", False)):
        count = 5 if reachable else 3
        ours = ping(sb, "-c", count, "-W", "1000", host).stdout.decode()
        theirs = sb.run(["ping", "-n", "-i", "0.2", "-c", str(count), "-W", "1",
                         host]).stdout.decode()
        got = re.search(r"(\d+) packets received", ours).group(1)
        want = re.search(r"(\d+) received", theirs).group(1)
        assert got == want == (str(count) if reachable else "0"), (ours, theirs)
        if reachable:
            a, b = median_reply_time(ours, count), median_reply_time(theirs, count)
            assert a < 50 and b < 50 and a < 20 * b + 1, (a, b, ours, theirs)
