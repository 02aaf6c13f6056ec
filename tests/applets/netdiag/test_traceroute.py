"""traceroute through a chain of namespaces: hops, marks, the pid and
result files across runs, source routes, the traceroute package side by
side."""
import re
import time

import pytest

import kx
from conftest import start_applet

T = r"\d+\.\d{3} ms"


def trace(sb, *args, timeout=60):
    return sb.kx("traceroute", *args, timeout=timeout)


def hops(output):
    """{ttl: [addresses or "*" in order]} from a trace listing (ours or the
    traceroute package's, both with -n)."""
    result = {}
    for line in output.splitlines()[1:]:
        m = re.match(r"\s*(\d+)\s(.*)$", line)
        if m:
            result[int(m.group(1))] = re.findall(r"\d+\.\d+\.\d+\.\d+(?= )|\*", m.group(2) + " ")
    return result


RECORD = (r"hop: (\d+)\nHopHost: (.*)\nHopHostAddress: (.*)\nHopErrorCode: (\d+)\n"
          r"HopRTTimes: ([\d,]*)\n")


def results(text):
    m = re.match(r"(\d+)\nResponseTime: (\d+) ms\nRouteHopsNumber:(\d+)\n", text)
    assert m, text
    records = re.findall(RECORD, text[m.end():])
    assert "".join(f"hop: {r[0]}\nHopHost: {r[1]}\nHopHostAddress: {r[2]}\nHopErrorCode: {r[3]}\n"
                   f"HopRTTimes: {r[4]}\n" for r in records) == text[m.end():], text
    assert int(m.group(3)) == len(records)
    return int(m.group(1)), [(int(n), h, a, int(c), r) for n, h, a, c, r in records]


def test_udp_trace_and_records_across_two_runs(clean_var):
    sb = clean_var
    r = trace(sb, "-D", "10.3.0.2")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().split("\n")
    assert lines[0] == "traceroute to 10.3.0.2 (10.3.0.2), 30 hops max, 38 byte packets"
    for ttl, addr, line in zip((1, 2, 3), ("10.1.0.1", "10.2.0.2", "10.3.0.2"), lines[1:4]):
        assert re.fullmatch(rf" {ttl}  {re.escape(addr)} \({re.escape(addr)}\)  {T}  {T}  {T}",
                            line), line
    assert lines[4:] == [""]
    head, records = results(sb.read("/var/TRStats").decode())
    assert head == 0
    assert [(n, h, a, c) for n, h, a, c, _ in records] == [
        (1, "10.1.0.1", "10.1.0.1", 0), (2, "10.2.0.2", "10.2.0.2", 0),
        (3, "10.3.0.2", "10.3.0.2", 3)]
    assert all(re.fullmatch(r"\d+,\d+,\d+", rtt) for *_, rtt in records)
    assert not sb.exists("/var/TRPid") and not sb.exists("/var/TRStatsTmp")

    trace(sb, "-D", "-I", "-n", "10.3.0.2")
    head, records = results(sb.read("/var/TRStats").decode())
    assert head == 0
    assert [(n, h, a, c) for n, h, a, c, _ in records] == [
        (1, "10.1.0.1", "10.1.0.1", 0), (2, "10.2.0.2", "10.2.0.2", 0),
        (3, "10.3.0.2", "10.3.0.2", 3),
        (1, "", "10.1.0.1", 0), (2, "", "10.2.0.2", 0), (3, "", "10.3.0.2", 0)]


def test_silent_hop_pid_file_and_progress(clean_var):
    sb = clean_var
    proc, pid = start_applet(sb, "traceroute", "-D", "-n", "-w", "400", "10.7.0.2")
    assert sb.wait_for(lambda: sb.exists("/var/TRStats"))
    assert sb.read("/var/TRPid") == b"%d\n" % pid
    head, records = results(sb.read("/var/TRStats").decode())
    assert head == 1 and [r[:4] for r in records] == [(1, "", "10.1.0.1", 0)]
    out, err = proc.communicate(timeout=30)
    lines = out.decode().split("\n")
    assert re.fullmatch(rf" 1  10\.1\.0\.1  {T}  {T}  {T}", lines[1])
    assert lines[2] == " 2  * * *"
    assert re.fullmatch(rf" 3  10\.7\.0\.2  {T}  {T}  {T}", lines[3])
    head, records = results(sb.read("/var/TRStats").decode())
    assert head == 0
    assert [r[:4] for r in records] == [(1, "", "10.1.0.1", 0), (2, "", "10.7.0.2", 3)]
    assert not sb.exists("/var/TRPid")


@pytest.mark.parametrize("probes,pattern", [("1", r"\d+"), ("5", r"\d+,\d+,\d+")])
def test_round_trip_list_length(clean_var, probes, pattern):
    trace(clean_var, "-D", "-q", probes, "-m", "2", "10.3.0.2")
    _, records = results(clean_var.read("/var/TRStats").decode())
    assert len(records) == 2 and all(re.fullmatch(pattern, r[4]) for r in records), records


@pytest.mark.parametrize("extra,shown,recorded_host", [
    ([], r"10\.5\.0\.1 \(10\.5\.0\.1\)", "10.5.0.1"),
    (["-n"], r"10\.5\.0\.1", "")])
def test_answer_after_a_lost_probe_is_recorded(responder, extra, shown, recorded_host):
    r = responder([["reply"], ["drop"], ["reply"]])
    out = trace(r.sb, "-I", "-D", "-w", "300", *extra, "10.5.0.1").stdout.decode()
    assert re.fullmatch(rf" 1  {shown}  {T} \*  {T}", out.split("\n")[1]), out
    _, records = results(r.sb.read("/var/TRStats").decode())
    assert len(records) == 1
    n, host, addr, code, rtt = records[0]
    assert (n, host, addr, code) == (1, recorded_host, "10.5.0.1", 0)
    assert re.fullmatch(r"\d+,\d+", rtt), rtt        # the lost probe is left out, not 0
    ident = r.requests()[0][0]
    assert ident & 0x8000
    assert r.requests() == [(ident, 1, "ok"), (ident, 2, "ok"), (ident, 3, "ok")]


@pytest.mark.parametrize("extra,base,checksum", [([], 33434, "ok"),
                                                  (["-x", "-p", "40000"], 40000, "none")])
def test_udp_probes_on_the_wire(responder, extra, base, checksum):
    # Checked where they arrive, with a checksum of the test's own: the
    # target build must put the same bytes on the wire as the host build.
    r = responder("udp")
    out = trace(r.sb, "-n", "-q", "2", "-w", "1000", *extra, "10.5.0.1").stdout.decode()
    assert re.fullmatch(rf"[^\n]*\n 1  10\.5\.0\.1  {T}  {T}\n", out), out
    assert r.sb.wait_for(lambda: len(r.seen()) == 2)
    seen = r.requests()
    ident = seen[0][2]
    assert ident & 0x8000
    assert seen == [((ident + seq) & 0xFFFF, 1, ident, base + seq, seq, 1, checksum)
                    for seq in (1, 2)]


def test_hop_whose_last_probe_is_lost_is_not_recorded(responder):
    r = responder([["reply"], ["reply"], ["drop"]])
    out = trace(r.sb, "-I", "-D", "-n", "-w", "300", "10.5.0.1").stdout.decode()
    assert re.fullmatch(rf" 1  10\.5\.0\.1  {T}  {T} \*", out.split("\n")[1]), out
    head, records = results(r.sb.read("/var/TRStats").decode())
    assert (head, records) == (0, [])


@pytest.mark.parametrize("code,mark", [(0, " !N"), (1, " !H"), (2, " !P"), (3, ""), (4, " !F-0"),
                                       (9, " !A"), (13, " !A"), (14, " !V"), (15, " !C"),
                                       (16, " !<16>")])
def test_unreachable_marks(responder, code, mark):
    r = responder([[["unreach", code]]])
    out = trace(r.sb, "-I", "-D", "-n", "-q", "1", "-w", "1000", "10.5.0.1").stdout.decode()
    assert re.fullmatch(rf" 1  10\.5\.0\.1  {T}{re.escape(mark)}", out.split("\n")[1]), out
    assert out.count("\n") == 2                       # the trace ends at the first hop
    _, records = results(r.sb.read("/var/TRStats").decode())
    assert records[0][3] == code


def test_unreachable_for_all_but_one_probe_ends_the_trace(responder):
    r = responder([[["unreach", 1]], [["unreach", 1]], ["drop"]])
    out = trace(r.sb, "-I", "-n", "-w", "300", "10.5.0.1").stdout.decode()
    assert re.fullmatch(rf"[^\n]*\n 1  10\.5\.0\.1  {T} !H  {T} !H \*\n", out), out


def test_ports_and_identification_count_up_across_hops(clean_var):
    out = trace(clean_var, "-v", "-n", "-q", "2", "-m", "2", "10.3.0.2").stdout.decode()
    dumps = re.findall(r"\[ 38 bytes\n\t((?: [0-9a-f]{4}){8})\n\t((?: [0-9a-f]{4}){8})", out)
    assert len(dumps) == 4, out
    ids = [int(a.split()[2], 16) for a, _ in dumps]
    ports = [int(b.split()[3], 16) for _, b in dumps]
    assert ports == [33435, 33436, 33437, 33438]
    assert ids == [ids[0] + i for i in range(4)] and ids[0] - 1 == int(dumps[0][1].split()[2], 16)
    assert [a.split()[4][:2] for a, _ in dumps] == ["01", "01", "02", "02"]   # time-to-live


def test_wait_counts_milliseconds(clean_var):
    started = time.time()
    out = trace(clean_var, "-n", "-w", "2", "-f", "2", "-m", "2", "10.7.0.2").stdout.decode()
    assert out.split("\n")[1] == " 2  * * *"
    assert time.time() - started < 5


def test_loose_source_route_is_sent(clean_var):
    sb = clean_var
    r = trace(sb, "-n", "-w", "1000", "-g", "10.8.0.2", "10.3.0.2")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().startswith(
        "traceroute to 10.3.0.2 (10.3.0.2), 30 hops max, 46 byte packets\n")
    ours = hops(r.stdout.decode())
    assert ours[2] == ["10.8.0.2"], r.stdout
    assert ours[max(ours)] == ["10.3.0.2"]
    # The traceroute package does not match the answers of the hops before
    # the route's end (it shows them as "*"); where it does, the hops agree.
    theirs = hops(sb.run(["traceroute", "-n", "-w", "1", "-g", "10.8.0.2",
                          "10.3.0.2"]).stdout.decode())
    assert max(theirs) == max(ours) == 5
    assert all(ours[k] == v for k, v in theirs.items() if set(v) != {"*"}), (ours, theirs)
    # Without the route the trace takes the short way.
    assert max(hops(trace(sb, "-n", "10.3.0.2").stdout.decode())) == 3


@pytest.mark.parametrize("target", ["10.3.0.2", "10.7.0.2"])
@pytest.mark.parametrize("mode", [[], ["-I"]])
def test_side_by_side_with_the_traceroute_package(clean_var, target, mode):
    sb = clean_var
    r = trace(sb, "-n", "-w", "500", *mode, target)
    theirs = sb.run(["traceroute", "-n", "-w", "1", *mode, target])
    ours, peer = hops(r.stdout.decode()), hops(theirs.stdout.decode())
    assert {k: set(v) for k, v in ours.items()} == {k: set(v) for k, v in peer.items()}, (
        r.stdout, theirs.stdout)
    times = [float(t) for t in re.findall(r"(\d+\.\d+) ms", r.stdout.decode())]
    peer_times = [float(t) for t in re.findall(r"(\d+\.\d+) ms", theirs.stdout.decode())]
    assert max(times) < 100 and max(peer_times) < 100


def test_names_and_bad_hosts(clean_var):
    sb = clean_var
    r = trace(sb, "-n", "-m", "1", "dst.test")
    assert r.stdout.decode().startswith("traceroute to dst.test (10.3.0.2), 1 hops max, ")
    r = trace(sb, "-n", "-m", "1", "twice.test")
    assert b"traceroute: warning: twice.test has multiple addresses; using 10." in r.stderr
    r = trace(sb, "-n", "-m", "1", "-s", "10.1.0.2", "-i", "c0", "dst.test")
    assert r.stdout.decode().startswith(
        "traceroute to dst.test (10.3.0.2) from 10.1.0.2, 1 hops max, 38 byte packets\n 1  10.1.0.1 ")
    r = trace(sb, "-D", "nosuch.test")
    assert r.returncode == 1
    assert r.stdout == b"traceroute: bad host 'nosuch.test' \n"
    assert r.stderr.startswith(b"traceroute: bad host nosuch.test")


@pytest.mark.parametrize("args,stdout,stderr", [
    (["-f", "5", "-m", "3", "10.3.0.2"], b"first ttl (5) may not be greater than max ttl (3) \n",
     b"traceroute: first ttl (5) may not be greater than max ttl (3)\n"),
    (["-w", "1", "10.3.0.2"], b"", b"traceroute: number 1 is not in 2..86400 range\n"),
    (["10.3.0.2", "37"], b"", b"traceroute: number 37 is not in 38..32768 range\n"),
    (["-g", "10.8.0.2", "10.3.0.2", "45"], b"", b"traceroute: number 45 is not in 46..32768 range\n"),
    (["-g", "1.1.1.1"] * 9 + ["10.3.0.2"], b"", b"traceroute: no more than 8 gateways\n"),
    (["-i", "nosuch0", "10.3.0.2"], b"traceroute: can't find interface nosuch0 \n",
     b"traceroute: can't find interface nosuch0\n"),
    (["-s", "10.5.0.2", "-i", "c0", "10.3.0.2"], b"",
     b"traceroute: 10.5.0.2 is not on interface c0\n"),
])
def test_errors(clean_var, args, stdout, stderr):
    r = trace(clean_var, *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, stdout, stderr)


@pytest.mark.parametrize("args,usage", [
    ([], True), (["10.3.0.2", "40", "1"], True), (["-Z", "10.3.0.2"], True),
    (["-q", "0", "10.3.0.2"], False), (["-p", "65536", "10.3.0.2"], False)])
def test_usage_and_number_errors(clean_var, args, usage):
    r = trace(clean_var, "-D", *args)
    assert (r.returncode, r.stdout) == (1, b""), r
    assert (b"\nUsage: traceroute " in r.stderr) == usage, r.stderr
    assert usage or re.fullmatch(rb"traceroute: number \d+ is not in \d+\.\.\d+ range\n",
                                 r.stderr), r.stderr
    assert not clean_var.exists("/var/TRPid")


@pytest.mark.parametrize("extra,tos_word,fragment,port,checksums", [
    ([], "4500", "0000", 33435, True),
    (["-F", "-x", "-p", "40000", "-t", "16"], "4510", "4000", 40001, False),
    (["-x", "-x"], "4500", "0000", 33435, True),           # a second -x cancels the first
])
def test_verbose_dump_and_reply_ttl(clean_var, extra, tos_word, fragment, port, checksums):
    r = trace(clean_var, "-v", "-l", "-n", "-q", "1", "-m", "1", *extra, "10.3.0.2")
    out = r.stdout.decode()
    words = re.search(r"\[ 38 bytes\n\t((?: [0-9a-f]{4}){8})\n\t((?: [0-9a-f]{4}){8})\n\t"
                      r"((?: [0-9a-f]{4}){3})\]\n", out)
    assert words, out
    first, second = words.group(1).split(), words.group(2).split()
    assert first[:2] == [tos_word, "0026"] and first[3] == fragment
    assert first[4] == "0111"                                     # ttl 1, UDP
    assert int(first[2], 16) == int(second[2], 16) + 1 and int(second[2], 16) & 0x8000
    assert second[3] == "%04x" % port and second[4] == "0012"     # port of sequence 1, length
    assert second[6] == "0101"                                    # sequence 1, ttl 1
    assert (first[5] != "0000" and second[5] != "0000") == checksums
    assert (r.stderr == b"traceroute: warning: ip checksums disabled\n") == (not checksums)
    assert re.search(rf"\]\n 10\.1\.0\.1 46 bytes to 10\.1\.0\.2  {T} \(64\)\n", out), out


def test_pause_between_probes(clean_var):
    started = time.time()
    r = trace(clean_var, "-n", "-z", "300", "-m", "1", "10.3.0.2")
    assert len(hops(r.stdout.decode())[1]) == 1
    assert time.time() - started > 0.6


def test_planted_links_are_not_followed(clean_var):
    sb = clean_var
    sb.run("mkdir /var/elsewhere && echo keep > /var/elsewhere/stats && "
           "ln -s /var/elsewhere/pid /var/TRPid && ln -s /var/elsewhere/stats /var/TRStats && "
           "ln -s /var/elsewhere/tmp /var/TRStatsTmp", check=True)
    assert trace(sb, "-D", "-m", "2", "10.3.0.2").returncode == 0
    assert sb.read("/var/elsewhere/stats") == b"keep\n"
    assert sorted(p.name for p in sb.path("/var/elsewhere").iterdir()) == ["stats"]
    head, records = results(sb.read("/var/TRStats").decode())
    assert head == 0 and len(records) == 2


def test_failing_wait_ends_the_trace(responder, failing_wait_env):
    r = responder("udp")
    res = r.sb.kx("traceroute", "-n", "-D", "10.5.0.1", env=failing_wait_env, timeout=30)
    assert res.returncode == 1
    assert res.stderr == b"traceroute: poll: Function not implemented\n"
    assert res.stdout.decode().split("\n")[1:] == [" 1 ", ""]
    assert results(r.sb.read("/var/TRStats").decode()) == (0, [])
    assert not r.sb.exists("/var/TRPid")
    assert r.sb.wait_for(lambda: r.seen(), timeout=5)
    time.sleep(0.3)
    assert len(r.requests()) == 1


@pytest.mark.parametrize("plant", ["ln /var/elsewhere/victim", "mkfifo"])
def test_planted_pid_file_is_left_alone(clean_var, plant):
    sb = clean_var
    sb.run(f"mkdir /var/elsewhere && echo keep > /var/elsewhere/victim && {plant} /var/TRPid",
           check=True)
    r = trace(sb, "-D", "-m", "2", "10.3.0.2", timeout=30)
    assert r.returncode == 0
    assert r.stderr == b"traceroute: warning: /var/TRPid is not a plain file, left alone\n"
    assert sb.read("/var/elsewhere/victim") == b"keep\n"
    assert results(sb.read("/var/TRStats").decode())[0] == 0


@pytest.mark.host_only(reason="the set-user-id bit does not carry through qemu-user")
def test_set_user_id_copy(clean_var):
    sb = clean_var
    sb.run(f"mkdir -p /run/kx/suid2 && mount -t tmpfs -o mode=755 suid /run/kx/suid2 && "
           f"cp {kx.BIN} /run/kx/suid2/kestrix && chmod 4755 /run/kx/suid2/kestrix && "
           f"ln -s kestrix /run/kx/suid2/traceroute && chmod 1777 /var", check=True)
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    r = sb.run(nobody + ["/run/kx/suid2/traceroute", "-D", "-n", "-m", "2", "10.3.0.2"])
    assert r.returncode == 0, r.stderr
    assert len(hops(r.stdout.decode())) == 2
    st = sb.path("/var/TRStats").stat()
    assert (st.st_uid, st.st_gid) == (65534, 65534)
    r = sb.run(nobody + ["/run/kx/suid2/traceroute", "-s", "10.1.0.2", "10.3.0.2"])
    assert (r.returncode, r.stderr) == (1, b"traceroute: -s 10.1.0.2: permission denied\n")
    sb.run("umount /run/kx/suid2; chmod 755 /var")
