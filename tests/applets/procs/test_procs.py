"""ps, kill and killall on processes made for the test inside a fresh pid
namespace, side by side with procps ps and psmisc killall."""
import re
import shlex
import signal
import time

import pytest

import kx

SIGNAL_ORDER = ("HUP INT QUIT ILL TRAP ABRT FPE KILL BUS SEGV SYS PIPE ALRM TERM USR1 USR2 "
                "CHLD PWR WINCH URG POLL STOP TSTP CONT TTIN TTOU VTALRM PROF XCPU XFSZ").split()


def sh(bindir, applet):
    return shlex.join(kx.command(bindir, applet))


def test_signal_listing(bindir):
    r = kx.run(bindir, "kill", "-l")
    assert r.returncode == 0
    assert r.stdout.decode().split("\n") == SIGNAL_ORDER + [""]
    # Every listed name converts to a number and back.
    r = kx.run(bindir, "kill", "-l", *SIGNAL_ORDER)
    numbers = r.stdout.decode().split()
    assert r.returncode == 0 and len(numbers) == len(SIGNAL_ORDER)
    back = kx.run(bindir, "killall", "-l", *numbers).stdout.decode().split()
    assert back == SIGNAL_ORDER


@pytest.mark.parametrize("args,out,err,status", [
    (["137", "kill", "SIGkill", "40", "0"], "KILL\n9\n9\n40\nEXIT\n", "", 0),
    (["9", "nosuch", "15"], "KILL\n", "kill: unknown signal 'nosuch'\n", 1),
    (["12x"], "", "kill: unknown signal '12x'\n", 1),
])
def test_signal_conversion(bindir, args, out, err, status):
    r = kx.run(bindir, "kill", "-l", *args)
    assert (r.stdout.decode(), r.stderr.decode(), r.returncode) == (out, err, status)


@pytest.mark.parametrize("applet,args,err,status", [
    ("kill", [], "kill: you need to specify whom to kill\n", 1),
    ("kill", ["-9"], "kill: you need to specify whom to kill\n", 1),
    ("kill", ["-sig9", "1"], "kill: bad signal name 'sig9'\n", 1),
    ("kill", ["-q", "1"], "kill: bad signal name 'q'\n", 1),
    ("kill", ["12x", ""], "kill: bad pid '12x'\nkill: bad pid ''\n", 2),
    ("killall", ["-q", "kx-no-such-name"], "", 1),
    ("killall", ["-q", "-9", "kx-no-such-name"], "", 1),
    ("killall", ["kx-no-such-name", "kx-other"],
     "killall: kx-no-such-name: no process killed\nkillall: kx-other: no process killed\n", 2),
    ("killall", ["-BOGUS", "x"], "killall: bad signal name 'BOGUS'\n", 1),
])
def test_refusals(sandbox, applet, args, err, status):
    r = sandbox.kx(applet, *args)
    assert (r.stderr.decode(), r.returncode) == (err, status)


def test_lone_quiet_option_is_a_usage_error(sandbox):
    r = sandbox.kx("killall", "-q")
    assert r.returncode == 1 and r.stdout == b""
    assert b"Usage: killall" in r.stderr


def test_kill_signal_forms(sandbox, bindir):
    kill = sh(bindir, "kill")
    script = f"""
for form in -SIGkill -KILL -kill -9 -sIgUsR1 -CONT; do
  sleep 1000 & p=$!
  {kill} $form $p; echo "$form $?"
  [ $form = -CONT ] && {kill} $p
  wait $p; echo "status $?"
done
"""
    out = sandbox.run(script, check=True).stdout.decode().split("\n")
    # The sleepers are host processes: under qemu the target's number for
    # USR1 arrives as the host's.
    usr1 = signal.SIGUSR1
    # -CONT leaves the sleeper running; the TERM after it ends it.
    assert out[:-1] == ["-SIGkill 0", "status 137", "-KILL 0", "status 137", "-kill 0",
                        "status 137", "-9 0", "status 137", "-sIgUsR1 0",
                        f"status {128 + usr1}",
                        "-CONT 0", "status 143"]


def test_kill_process_group_and_failures(sandbox, bindir):
    kill = sh(bindir, "kill")
    script = f"""
setsid sleep 1000 & leader=$!
i=0
until [ "$(cut -d' ' -f6 /proc/$leader/stat)" = $leader ]; do   # its own session now
  i=$((i + 1)); [ $i -le 1000 ] || break
  sleep 0.01
done
{kill} " -$leader"; echo "group $?"
wait $leader; echo "status $?"
{kill} 999999 999998; echo "missing $?"
"""
    r = sandbox.run(script)
    out = r.stdout.decode().split("\n")
    assert out[:3] == ["group 0", "status 143", "missing 2"]
    assert r.stderr.decode().endswith("kill: cannot kill pid 999999: No such process\n"
                                      "kill: cannot kill pid 999998: No such process\n")


# Processes made for the comparisons: renamed, long names, a name with ")",
# a zombie with control bytes in its name, a stopped one, niced ones and one
# owned by another user.
MAKE_PROCESSES = r"""
# Waits (at most about ten seconds) until process $1 runs the program named $2.
settle() {
  i=0
  while [ "$(cat /proc/$1/comm 2>/dev/null)" != "$2" ]; do
    i=$((i + 1)); [ $i -le 1000 ] || { echo "process $1 never became $2" >&2; exit 1; }
    sleep 0.01
  done
}
mkdir -p /run/kxp
ln -sf "$(command -v sleep)" /run/kxp/abcdefghijklmnopq
ln -sf "$(command -v sleep)" '/run/kxp/a) b'
/run/kxp/abcdefghijklmnopq 1001 & echo long $!; settle $! abcdefghijklmno
'/run/kxp/a) b' 1002 & echo paren $!; settle $! 'a) b'
bash -c 'exec -a /linuxrc sleep 1003' & echo linuxrc $!; settle $! sleep
nice -n 10 sleep 1004 & echo lazy $!; settle $! sleep
nice -n -5 sleep 1005 & echo hurry $!; settle $! sleep
sleep 1006 & s=$!; echo stopped $s; settle $s sleep
setpriv --reuid=nobody --regid=nogroup --clear-groups sleep 1007 & echo nobody $!; settle $! sleep
/usr/bin/python3 -c '
import ctypes, os, sys, time
libc = ctypes.CDLL(None)
pid = os.fork()
if pid == 0:
    libc.prctl(15, b"z\x01\x1b[\x7f\xc3\xa9", 0, 0, 0)
    os._exit(0)
os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)   # a zombie now, not yet reaped
print("zombie", pid, flush=True)
libc.prctl(15, b"q) r s", 0, 0, 0)
time.sleep(1000)
' & echo prctl $!; settle $! 'q) r s'
/usr/bin/python3 -c 'import os; os.execv(b"/bin/sleep", [b"sl\x1beep\x7f\xc3\xa9", b"1008"])' & echo escapes $!
settle $! sleep
kill -STOP $s
i=0
until [ "$(cut -d' ' -f3 /proc/$s/stat)" = T ]; do
  i=$((i + 1)); [ $i -le 1000 ] || { echo "process $s never stopped" >&2; exit 1; }
  sleep 0.01
done
"""


@pytest.fixture
def made(sandbox):
    proc = sandbox.popen(MAKE_PROCESSES + "echo done; exec sleep 1000")
    pids = {}
    for line in iter(proc.stdout.readline, b""):
        words = line.decode().split()
        if words == ["done"]:
            break
        pids[words[0]] = int(words[1])
    assert "zombie" in pids and "escapes" in pids
    return pids


def ps_lines(sandbox):
    r = sandbox.kx("ps", "ignored", "-ef")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode("latin-1").split("\n")
    assert lines[0] == "  PID  Uid     Gid        VSZ Stat Command" and lines[-1] == ""
    rows = {}
    for line in lines[1:-1]:
        assert len(line) <= 79, line
        rows[int(line[:5])] = dict(user=line[6:14].rstrip(), group=line[15:23].rstrip(),
                                   vsz=line[24:30].strip(), state=line[31:34],
                                   command=line[35:])
    return rows


def procps_rows(sandbox):
    out = sandbox.run(["ps", "-eo", "pid=,user:12=,group:12=,vsz=,stat:6=,args="],
                      check=True).stdout.decode("latin-1")
    rows = {}
    for line in out.split("\n"):
        if line.strip():
            pid, user, group, vsz, stat, args = (line.split(None, 5) + [""])[:6]
            rows[int(pid)] = dict(user=user, group=group, vsz=vsz, stat=stat, args=args)
    return rows


def test_ps_against_procps(sandbox, made):
    ours = ps_lines(sandbox)
    theirs = procps_rows(sandbox)
    for name, pid in made.items():
        if name == "zombie":
            continue
        o, t = ours[pid], theirs[pid]
        assert (o["user"], o["group"], o["vsz"]) == (t["user"], t["group"], t["vsz"]), name
        assert o["state"][0] == t["stat"][0], name
        assert o["state"][2] == ("<" if "<" in t["stat"] else "N" if "N" in t["stat"] else " ")
        if name != "escapes":
            assert o["command"].rstrip() == t["args"][:len(o["command"])].rstrip(), name
    assert ours[made["stopped"]]["state"] == "T  "
    assert ours[made["lazy"]]["state"] == "S N"
    assert ours[made["hurry"]]["state"] == "S <"
    assert (ours[made["nobody"]]["user"], ours[made["nobody"]]["group"]) == ("nobody", "nogroup")
    assert ours[made["long"]]["command"] == "/run/kxp/abcdefghijklmnopq 1001 "


def test_ps_output_that_cannot_be_written(sandbox, bindir):
    """Writes fail once the first buffer is full: ps says so and fails.  A
    failed line start must not widen the room for the command after it (the
    sleepers' command lines are longer than any room)."""
    ps = sh(bindir, "ps")
    script = f"""
zeros=$(printf '0 %.0s' $(seq 40))
for i in $(seq 250); do sleep 1000 $zeros >/dev/null 2>&1 & p="$p $!"; done
{ps} >/dev/full; echo $? >&2
kill $p
"""
    r = sandbox.run(script)
    assert r.stderr.decode() == "ps: standard output: No space left on device\n1\n"


def test_ps_zombie_and_unprintable_bytes(sandbox, made):
    ours = ps_lines(sandbox)
    zombie = ours[made["zombie"]]
    # No size, state Z and a blank, the kernel name in brackets; control
    # bytes and bytes from 0x7f up shown as blanks.
    assert (zombie["vsz"], zombie["state"]) == ("", "Z  ")
    assert zombie["command"] == "[z  [   ]"
    assert ours[made["escapes"]]["command"] == "sl eep    1008 "


def test_killall_names_against_psmisc(sandbox, bindir, made):
    """Each name is killed by our killall in one sandbox and compared with
    which pids psmisc's killall would pick (-0 only asks)."""
    def alive(pid):
        st = sandbox.run(f"cat /proc/{pid}/stat 2>/dev/null").stdout.decode()
        return bool(st) and st.rsplit(")", 1)[1].split()[0] != "Z"

    # (name, found by us, psmisc agrees): psmisc does not look at argv0 for
    # a name like "linuxrc", which a process started as /linuxrc carries.
    cases = [("abcdefghijklmnopq", True, True), ("linuxrc", True, False),
             ("a) b", True, True), ("q) r s", True, True),
             ("abcdefghijklmno", False, False)]
    for name, expected, compare in cases:
        psmisc = sandbox.run(["killall", "-0", name])
        ours = sandbox.kx("killall", "-0", name)
        assert (ours.returncode == 0) == expected, (name, ours.stderr)
        if compare:
            assert psmisc.returncode == 0, name
        if not expected:
            assert ours.stderr.decode() == f"killall: {name}: no process killed\n"
    r = sandbox.kx("killall", "-KILL", "abcdefghijklmnopq", "linuxrc", "a) b", "q) r s")
    assert r.returncode == 0, r.stderr
    assert sandbox.wait_for(lambda: not any(
        alive(made[k]) for k in ("long", "linuxrc", "paren", "prctl")), timeout=5)
    assert alive(made["lazy"])


def test_killall_passes_over_a_process_gone_mid_walk(sandbox, bindir):
    """A process listed in /proc whose files are gone when they are read
    (999998 here, between two matching ones) is not matched by the name of
    the process before it."""
    killall = sh(bindir, "killall")
    script = f"""
sleep 1000 & a=$!
sleep 1000 & b=$!
mkdir /run/fakeproc && mount -t tmpfs fakeproc /run/fakeproc
for p in $a 999998 $b; do mkdir /run/fakeproc/$p; done
for p in $a $b; do
  echo "$p (kxgone) S 1 $p $p 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 4096 1" >/run/fakeproc/$p/stat
  printf 'kxgone\\0' >/run/fakeproc/$p/cmdline
done
# The sanitizers read their own maps through /proc/self.
mkdir /run/realproc && ln -s /run/realproc/self /run/fakeproc/self
unshare --mount sh -c 'mount -t proc proc /run/realproc && mount --bind /run/fakeproc /proc &&
                       exec {killall} -0 kxgone'
echo "status $?"
kill $a $b
"""
    r = sandbox.run(script, env=kx.leak_check_off())
    assert (r.stdout, r.stderr) == (b"status 0\n", b"")


def test_killall_never_signals_itself(sandbox):
    r = sandbox.kx("killall", "killall")
    assert (r.returncode, r.stderr) == (0, b"")
    r = sandbox.kx("killall", "-q", "-KILL", "killall")
    assert r.returncode == 0


def test_killall_refused_pid(sandbox, bindir, made):
    """A user who may not signal root's processes gets one message per pid."""
    # Through the executable's own name: the test's link directory is not
    # open to other users.
    killall = shlex.join(kx.RUNNER + [kx.BIN, "killall"])
    r = sandbox.run(f"setpriv --reuid=nobody --regid=nogroup --clear-groups {killall} -0 sleep")
    sleepers = [l for l in r.stderr.decode().split("\n") if l]
    assert r.returncode == len(sleepers) > 0
    assert all(re.fullmatch(r"killall: cannot kill pid \d+: Operation not permitted", l)
               for l in sleepers), sleepers
    assert str(made["nobody"]) not in r.stderr.decode()
