"""top in a pid namespace of the test's own, against a known set of
sleeping and busy processes, beside procps top and ps."""
import re
import shlex
import time

import pytest

import kx

ROW = re.compile(r"^ *(\d+) +(\d+) (.{8}) (.{3})( *\d+m?) +(\d+)% +(\d+)% (.*)$")
HEADER = "  PID  PPID USER     STAT   VSZ %MEM %CPU COMMAND"


def screens(text):
    """The screens of batch output, each (figure lines, rows by pid)."""
    out = []
    for block in text.split("Mem: ")[1:]:
        lines = ("Mem: " + block).split("\n")
        assert lines[3] == HEADER, lines[:5]
        rows = {}
        for line in lines[4:]:
            if not line:
                continue
            m = ROW.match(line)
            assert m, line
            rows[int(m[1])] = m
        out.append((lines[:3], rows))
    return out


@pytest.fixture
def procs(sandbox):
    """Three sleepers (one as nobody, one with 120 MiB mapped) and a busy loop."""
    sandbox.run("mkdir -p /run/t", check=True)
    sandbox.popen("sleep 1001")
    sandbox.popen("setpriv --reuid=nobody --regid=nogroup --clear-groups sleep 1002")
    sandbox.popen(["/usr/bin/python3", "-c",
                   "import mmap, time; m = mmap.mmap(-1, 123456 * 1024); "
                   "open('/run/t/big', 'w').close(); time.sleep(1000)"])
    sandbox.popen("exec sh -c 'touch /run/t/busy; while :; do :; done'")
    assert sandbox.wait_for(lambda: sandbox.exists("/run/t/big") and sandbox.exists("/run/t/busy"))
    time.sleep(0.3)
    return sandbox


def ps_table(sb):
    table = {}
    listing = sb.run(["ps", "-e", "-o", "pid=,ppid=,user=,vsz=,stat="]).stdout.decode()
    for line in listing.split("\n"):
        if line.strip():
            pid, ppid, user, vsz, stat = line.split()
            table[int(pid)] = (int(ppid), user, int(vsz), stat[0])
    return table


def size_text(vsz):
    return f"{vsz // 1024:6d}m" if vsz >= 100000 else f"{vsz:7d}"


def test_batch_screen_beside_ps(procs):
    r = procs.kx("top", "-b", "-n", "1")
    assert (r.returncode, r.stderr) == (0, b"")
    text = r.stdout.decode()
    assert "\033" not in text and text.endswith("\n\n")
    [(figures, rows)] = screens(text)
    assert re.fullmatch(r"Mem: \d+K used, \d+K free, \d+K shrd, \d+K buff, \d+K cached",
                        figures[0])
    assert re.fullmatch(r"CPU:(\s+\d+% \w+){7}", figures[1]) and figures[1].endswith("softirq")
    assert re.fullmatch(r"Load average: [\d. /]+", figures[2])
    table = ps_table(procs)
    top_pid = max(table)   # ps itself ran after top: the rest must match
    expected = {pid for pid in table if pid < top_pid}
    assert expected <= set(rows), (expected, set(rows))
    for pid in expected:
        ppid, user, vsz, stat = table[pid]
        m = rows[pid]
        assert int(m[2]) == ppid and m[3].rstrip() == user and m[4][0] == stat, (m[0], table[pid])
        if stat != "R":
            assert m[5] == size_text(vsz), (m[0], vsz)
    big = next(m for m in rows.values() if "mmap" in m[8])
    assert big[5] == size_text(table[int(big[1])][2]) and big[5].endswith("m")
    # The busy loop leads, with the most CPU.
    first = next(iter(sorted(rows.values(), key=lambda m: -int(m[7]))))
    assert "while" in first[8] and int(first[7]) > 0, text
    assert text.index(first[0]) == text.index("\n", text.index(HEADER)) + 1


def test_two_screens_and_a_new_process(procs):
    top = procs.popen(kx.command(procs.bindir, "top", "b", "-n", "2", "-d", "3"))
    first = b""
    while b"  PID" not in first:
        first += top.stdout.read1(65536)
    # The first screen is out, so its sample was taken: this process is new
    # to the second screen.
    procs.popen("exec sh -c 'while :; do :; done; : kxnew'")
    out, err = top.communicate(timeout=30)
    assert (top.returncode, err) == (0, b"")
    both = screens((first + out).decode())
    assert len(both) == 2
    new = [m for m in both[1][1].values() if "kxnew" in m[8]]
    assert len(new) == 1 and new[0][7] == "0", new
    assert not any("kxnew" in m[8] for m in both[0][1].values())


def test_interactive_screen(procs):
    r = procs.kx("top", "-n", "1")
    text = r.stdout.decode()
    assert r.returncode == 0
    assert text.startswith("\033[H\033[JMem: ") and text.endswith("\r\n")
    assert "\033[7m" + HEADER + "\033[0m" in text
    rows = text.split("\033[0m", 1)[1].strip("\r\n").split("\n")
    assert 4 <= len(rows) <= 20 and all(len(row) <= 79 for row in rows), rows


def test_figures_beside_procps_top(procs):
    ours = procs.kx("top", "-b", "-n", "1").stdout.decode()
    theirs = procs.run(["top", "-b", "-n", "1", "-E", "k", "-w", "200"]).stdout.decode()
    used, free = map(int, re.match(r"Mem: (\d+)K used, (\d+)K free", ours).groups())
    total_k = float(re.search(r"KiB Mem : *([\d.]+) total", theirs)[1])
    assert abs(used + free - total_k) <= 1
    virt = {}
    for line in theirs.split("\n"):
        fields = line.split()
        if fields and fields[0].isdigit():
            virt[int(fields[0])] = fields[4]
    for pid, m in screens(ours)[0][1].items():
        if pid in virt and m[4] != "R" and virt[pid].isdigit():
            assert m[5] == size_text(int(virt[pid])), (m[0], virt[pid])


@pytest.mark.parametrize("table,line", [
    # The old form: a heading, then byte counts.
    ("        total:    used:    free:  shared: buffers:  cached:\n"
     "Mem:  67108864 33554432 33554432  1048576  2097152  4194304\n"
     "Swap:        0        0        0\n",
     "Mem: 32768K used, 32768K free, 1024K shrd, 2048K buff, 4096K cached"),
    ("MemTotal: 65536 kB\nMemFree: 16384 kB\nMemAvailable: 40000 kB\nBuffers: 1000 kB\n"
     "Cached: 2000 kB\nSwapCached: 7 kB\n",
     "Mem: 49152K used, 16384K free, 0K shrd, 1000K buff, 2000K cached"),
])
def test_memory_table_fixture(procs, table, line):
    procs.write("/run/t/meminfo", table)
    procs.run("mount --bind /run/t/meminfo /proc/meminfo", check=True)
    r = procs.kx("top", "-b", "-n", "1")
    assert r.returncode == 0, r.stderr
    [(figures, rows)] = screens(r.stdout.decode())
    assert figures[0] == line
    big = next(m for m in rows.values() if "mmap" in m[8])
    # 123456 kB of 65536 kB total
    assert int(big[6]) >= 188


@pytest.mark.parametrize("args,err", [
    (["-d", "x"], "top: invalid number 'x'\n"),
    (["-n", "-1"], "top: invalid number '-1'\n"),
    (["-d", "65536"], "top: number 65536 is not in 0..65535 range\n"),
])
def test_option_errors(bindir, args, err):
    r = kx.run(bindir, "top", *args)
    assert (r.stderr.decode(), r.returncode) == (err, 1)
