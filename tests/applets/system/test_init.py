"""init as process 1 of a fresh pid namespace, with fixture tables."""
import os
import re
import select
import shlex
import signal
import time

import pytest

import kx
from initbox import InitBox

pytestmark = [pytest.mark.pid1]


@pytest.fixture
def boot(bindir):
    boxes = []

    def start(*args, **kw):
        box = InitBox(bindir, *args, **kw)
        boxes.append(box)
        return box

    yield start
    for box in boxes:
        box.close()

SH = "/usr/bin/sh"


def lines(path):
    return path.read_text().split() if path.exists() else []


def pids_of(box, pattern):
    out = box.sb.run(["pgrep", "-f", pattern]).stdout.decode().split()
    return [int(p) for p in out]


def test_start_up_order_and_bad_lines(boot, tmp_path):
    order = tmp_path / "order"
    table = f"""# start-up entries in a mixed order
::once:{SH} -c "echo once >> {order}"
::wait:{SH} -c "sleep 0.3; echo wait >> {order}"
::sysinit:{SH} -c "sleep 0.3; echo sysinit1 >> {order}"
  \t::sysinit:{SH} -c "echo sysinit2 >> {order}"
::respawn:{SH} -c "echo respawn >> {order}; exec sleep 1000"

  x::bogus:/bin/true
only:three:fields
tty9::sysinit:
"""
    box = boot(table)
    assert box.sb.wait_for(lambda: len(lines(order)) == 5)
    got = lines(order)
    assert got[:3] == ["sysinit1", "sysinit2", "wait"]
    assert sorted(got[3:]) == ["once", "respawn"]
    assert box.wait_log("init started: Kestrix vv1.9.1 ()")
    log = box.text()
    for bad in ["  x::bogus:/bin/true", "only:three:fields", "tty9::sysinit:"]:
        assert f"\rBad inittab entry: {bad}\n" in log
    assert "init: can't log to /dev/tty5\n" in log
    # The process shows as plain "init" (under qemu the emulator's own
    # command line shows instead).
    if kx.TARGET == "host":
        assert box.sb.read("/proc/1/cmdline").rstrip(b"\0") == b"init"


def since_boot():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def test_respawn_after_kill_and_pacing(boot, tmp_path):
    fast = tmp_path / "fast"
    # Each run notes when init started it, as the kernel counted it (its
    # start time in clock ticks since boot), however late it then ran.
    table = (f"::respawn:/usr/bin/sleep 1001\n"
             f"::respawn:{SH} -c 'cut -d\" \" -f22 /proc/$$/stat >> {fast}'\n")
    box = boot(table)
    assert box.sb.wait_for(lambda: pids_of(box, "sleep 1001"))
    first = pids_of(box, "sleep 1001")[0]
    box.sb.run(["kill", str(first)], check=True)
    assert box.sb.wait_for(lambda: pids_of(box, "sleep 1001") not in ([], [first]), timeout=5)
    assert box.wait_log(f"\rprocess '/usr/bin/sleep 1001' (pid {first}) exited. "
                        "Scheduling it for restart.\n")
    # A command that ends at once comes back about once a second: its runs
    # in the 4.5 seconds from its first one (however long the steps above
    # took to see), and the pauses between all runs so far.
    assert box.sb.wait_for(lambda: lines(fast))
    tick = os.sysconf("SC_CLK_TCK")
    first_run = int(lines(fast)[0]) / tick
    time.sleep(max(0.0, first_run + 4.5 - since_boot()))
    runs = [int(x) / tick for x in lines(fast)]
    stamps = [t for t in runs if t <= first_run + 4.5]
    assert 3 <= len(stamps) <= 6, stamps
    gaps = [b - a for a, b in zip(runs, runs[1:])]
    assert min(gaps) > 0.8, gaps


def test_log_device_and_inherited_descriptors(boot):
    """With a log device, messages for the log alone go there and not to the
    console; children hold no descriptor of init's beyond 0, 1 and 2."""
    box = boot("::respawn:/usr/bin/sleep 1001\n", log_device=True)
    assert box.sb.wait_for(lambda: pids_of(box, "sleep 1001"))
    child = pids_of(box, "sleep 1001")[0]
    fds = box.sb.run(["ls", f"/proc/{child}/fd"], check=True).stdout.decode().split()
    assert sorted(fds) == ["0", "1", "2"]
    assert box.sb.wait_for(lambda: b"starting pid" in box.sb.read("/dev/tty5"))
    device = box.sb.read("/dev/tty5").decode()
    assert device.startswith("\rinit started: Kestrix vv1.9.1 ()\n")
    assert f"\rstarting pid {child}, tty '': '/usr/bin/sleep'\n" in device
    assert box.wait_log("init started: Kestrix vv1.9.1 ()")
    assert "starting pid" not in box.text() and "can't log" not in box.text()


def test_log_lines_are_cut(boot):
    box = boot("::sysinit:/kx/" + "n" * 200 + "\n")
    assert box.wait_log("Cannot run")
    line = next(l for l in box.text().split("\n") if "Cannot run" in l)
    assert line == "\rCannot run '/kx/" + "n" * (125 - len("Cannot run '/kx/")), line


def test_reload_on_hangup(boot, bindir, tmp_path):
    cad = tmp_path / "cad"
    table = ("::respawn:/usr/bin/sleep 1001\n::respawn:/usr/bin/sleep 1002\n"
             f"::ctrlaltdel:{SH} -c 'echo cad >> {cad}'\n")
    box = boot(table)
    assert box.sb.wait_for(lambda: pids_of(box, "sleep 100[12]").__len__() == 2)
    keep, dropped = pids_of(box, "sleep 1001")[0], pids_of(box, "sleep 1002")[0]
    box.sb.write("/etc/inittab", "::respawn:/usr/bin/sleep 1001\n::respawn:/usr/bin/sleep 1003\n")
    r = box.sb.kx("init", "-q")
    assert r.returncode == 0, r.stderr
    assert box.sb.wait_for(lambda: pids_of(box, "sleep 1003"))
    assert box.wait_log("reloading /etc/inittab")
    assert pids_of(box, "sleep 1001") == [keep]
    # The dropped line's process keeps running and is not restarted.
    assert pids_of(box, "sleep 1002") == [dropped]
    box.sb.run(["kill", str(dropped)], check=True)
    box.sb.run(["kill", str(keep)], check=True)
    assert box.sb.wait_for(lambda: pids_of(box, "sleep 1001") not in ([], [keep]), timeout=5)
    time.sleep(1.5)
    assert pids_of(box, "sleep 1002") == []
    # The ctrlaltdel line went with the reload.
    box.sb.run(["kill", "-INT", "1"], check=True)
    time.sleep(0.5)
    assert not cad.exists()


def test_ctrl_alt_del_entries(boot, tmp_path):
    cad = tmp_path / "cad"
    box = boot(f"::ctrlaltdel:{SH} -c 'echo cad >> {cad}'\n::respawn:/usr/bin/sleep 1000\n")
    assert box.sb.wait_for(lambda: pids_of(box, "sleep 1000"))
    box.sb.run(["kill", "-INT", "1"], check=True)
    assert box.sb.wait_for(lambda: lines(cad) == ["cad"])
    box.sb.run(["kill", "-INT", "1"], check=True)   # run once, then removed
    time.sleep(0.5)
    assert lines(cad) == ["cad"]


def shutdown_table(tmp_path, marks):
    # Table lines hold at most 255 characters: the long script goes in a file.
    trapper = tmp_path / "trapper"
    trapper.write_text(f'trap "echo got-TERM >> {marks}" TERM\necho up >> {marks}\n'
                       "while :; do sleep 0.1; done\n")
    return (f"::shutdown:{SH} -c 'echo shutdown-entry >> {marks}'\n"
            f"::respawn:{SH} {trapper}\n")


# reboot(2) in a pid namespace ends its init as by SIGHUP (restart) or
# SIGINT (halt, power off); unshare passes that on.
HUP, INT = -signal.SIGHUP, -signal.SIGINT


@pytest.mark.parametrize("applet,name,status", [
    ("halt", "halt", INT), ("poweroff", "poweroff", INT), ("reboot", "reboot", HUP)])
def test_power_applets_through_init(boot, tmp_path, applet, name, status):
    marks = tmp_path / "marks"
    box = boot(shutdown_table(tmp_path, marks))
    assert box.sb.wait_for(lambda: "up" in lines(marks)), box.text()
    # With SIGTERM ignored: init's SIGTERM to all processes may come before
    # the applet has exited, and its own status is what is checked here.
    r = box.sb.run(["sh", "-c", 'trap "" TERM; exec "$@"', "sh",
                    *kx.command(box.sb.bindir, applet)])
    assert (r.returncode, r.stderr) == (0, b"")
    assert box.end_status() == status
    ended = box.ended
    assert lines(marks) == ["up", "shutdown-entry", "got-TERM"]
    log = box.text()
    steps = ["The system is going down NOW!", "Sending SIGTERM to all processes",
             "Sending SIGKILL to all processes", f"Requesting system {name}"]
    where = [log.find("\r" + s + "\n") for s in steps]
    assert -1 not in where and where == sorted(where), log
    # TERM, a second, KILL, a second, the request, two seconds, the end
    # (with some room for a busy machine's late reads of the log).
    term, kill, request = (box.arrival(s) for s in steps[1:])
    gaps = (kill - term, request - kill, ended - request)
    assert gaps[0] > 0.8 and gaps[1] > 0.8 and gaps[2] > 1.7, gaps


@pytest.mark.parametrize("applet,status", [("halt", INT), ("poweroff", INT), ("reboot", HUP)])
def test_power_applets_forced(boot, tmp_path, applet, status):
    marks = tmp_path / "marks"
    box = boot(shutdown_table(tmp_path, marks))
    assert box.sb.wait_for(lambda: "up" in lines(marks)), box.text()
    box.sb.popen(kx.command(box.sb.bindir, applet, "-f", "-n"))
    assert box.end_status() == status
    assert lines(marks) == ["up"]
    assert "going down" not in box.text()


def test_second_signal_does_not_reenter_shutdown(boot, tmp_path):
    marks = tmp_path / "marks"
    slow = tmp_path / "slow"
    slow.write_text(f"echo shutdown >> {marks}; sleep 1; echo done >> {marks}\n")
    table = f"::shutdown:{SH} {slow}\n::respawn:/usr/bin/sleep 1000\n"
    box = boot(table)
    assert box.sb.wait_for(lambda: pids_of(box, "sleep 1000"))
    box.sb.run(["kill", "-USR1", "1"], check=True)
    assert box.sb.wait_for(lambda: lines(marks) == ["shutdown"])
    for sig in ("-TERM", "-USR2", "-QUIT", "-USR1"):
        box.sb.run(["kill", sig, "1"])
    assert box.end_status() == INT
    assert lines(marks) == ["shutdown", "done"]
    log = box.text()
    assert log.count("The system is going down NOW!") == 1
    assert "Requesting system halt" in log and "poweroff" not in log


@pytest.mark.host_only(reason="the restart entry runs init through /bin/kestrix, a MIPS "
                               "binary there without binfmt")
@pytest.mark.parametrize("signo,in_start_up", [(signal.SIGQUIT, False), (signal.SIGHUP, True)],
                         ids=["quit", "hangup-during-start-up"])
def test_restart_entry_reexecs(boot, tmp_path, signo, in_start_up):
    """SIGQUIT, and a hangup before start-up has finished (here the first
    boot's start-up entry still runs), replace init by the restart entry."""
    boots = tmp_path / "boots"
    first_boot_waits = f"[ -e {boots}.held ] && exit 0\ntouch {boots}.held\nexec sleep 1001\n"
    start_up = tmp_path / "start-up"
    start_up.write_text(f"echo boot >> {boots}\n" + (first_boot_waits if in_start_up else ""))
    table = f"::sysinit:{SH} {start_up}\n::restart:init\n::respawn:/usr/bin/sleep 1000\n"
    box = boot(table)
    assert box.sb.wait_for(lambda: pids_of(box, "sleep 1001" if in_start_up else "sleep 1000"))
    # From outside: a kill run inside could itself be ended by the restart's
    # SIGTERM to all processes before it exits.
    os.kill(box.sb.pid, signo)
    assert box.sb.wait_for(lambda: lines(boots) == ["boot", "boot"], timeout=15), box.text()
    assert box.wait_log("Sending SIGKILL to all processes")
    assert box.sb.wait_for(lambda: pids_of(box, "sleep 1000"))
    assert box.sb.read("/proc/1/cmdline").rstrip(b"\0") == b"init"
    assert box.wait_log("init started:", count=2), box.text()
    assert box.text().count("init started:") == 2
    assert "reloading" not in box.text()


def test_restart_entry_that_cannot_run_halts(boot):
    box = boot("::restart:/kx/no-such-init\n::respawn:/usr/bin/sleep 1000\n")
    assert box.sb.wait_for(lambda: pids_of(box, "sleep 1000"))
    os.kill(box.sb.pid, signal.SIGQUIT)
    assert box.end_status() == INT
    log = box.text()
    steps = ["Sending SIGKILL to all processes",
             "Cannot run '/kx/no-such-init': No such file or directory"]
    where = [log.find("\r" + s + "\n") for s in steps]
    assert -1 not in where and where == sorted(where), log


def test_askfirst_on_a_pty(boot, tmp_path):
    box = boot(f"::askfirst:{SH} -c 'echo activated-$((6*7)); exec sleep 1000'\n",
               console=True)
    assert box.read_console("Please press Enter to activate this console. ")
    assert not box.read_console("activated", timeout=1)
    box.type("\n")
    assert box.read_console("activated-42")


def enabled_flags(modes, names):
    words = modes.replace(";", " ").split()
    assert all(n in words or "-" + n in words for n in names), modes
    return {n for n in names if n in words}


def test_console_modes_and_environment(boot):
    """What children find on a console that is not a serial line, started
    without TERM: TERM=linux, the default environment, the console modes."""
    box = boot("::once:/usr/bin/sh -c 'echo \"env $TERM $HOME $PATH $SHELL $USER\"; stty -a; "
               "echo end-of-modes'\n", console=True, unset=["TERM"])
    assert box.read_console("end-of-modes")
    screen = box.screen.decode()
    assert "env linux / /sbin:/usr/sbin:/bin:/usr/bin /bin/sh root\r\n" in screen
    modes = screen.split("env linux")[1]
    for key in ["intr = ^C", "quit = ^\\", "erase = ^?", "kill = ^U", "eof = ^D",
                "start = ^Q", "stop = ^S", "susp = ^Z"]:
        assert key + ";" in modes, key
    assert enabled_flags(modes, "ignbrk brkint ignpar parmrk inpck istrip inlcr igncr icrnl ixon "
                                "ixoff iuclc ixany imaxbel iutf8".split()) == {"icrnl", "ixon", "ixoff"}
    assert enabled_flags(modes, "opost olcuc ocrnl onlcr onocr onlret ofill ofdel".split()) == \
        {"opost", "onlcr"}
    lflags = ("isig icanon iexten echo echoe echok echonl noflsh xcase tostop echoprt echoctl "
              "echoke flusho extproc").split()
    assert enabled_flags(modes, lflags) == {"isig", "icanon", "iexten", "echo", "echoe", "echok",
                                            "echoctl", "echoke"}
    assert enabled_flags(modes, ["cread", "hupcl", "clocal"]) == {"cread", "hupcl", "clocal"}


def test_builtin_table(boot, tmp_path):
    rcs = tmp_path / "rcs"
    box = boot(None, etc={"init.d/rcS": f"#!/bin/sh\necho rcS-ran >> {rcs}\n"}, console=True)
    assert box.sb.wait_for(lambda: lines(rcs) == ["rcS-ran"])
    assert box.read_console("Please press Enter to activate this console. ")
    # No terminals 2 to 4 in the private /dev: each is tried and reported.
    for n in (2, 3, 4):
        assert box.read_console(f"Can't open /dev/tty{n}: No such file or directory")
    box.type("\n")
    box.type("echo shell-$((40+2))\n")
    assert box.read_console("shell-42")


def test_single_user_and_usage(boot, bindir, sandbox):
    box = boot(f"::sysinit:{SH} -c 'echo no'\n", args=["single"], console=True)
    box.type("echo single-$((1+1)) $RUNLEVEL\n")
    assert box.read_console("single-2 single")
    # Not process 1 and not named linuxrc: usage.
    r = sandbox.kx("init")
    assert r.returncode == 1 and b"Usage: init" in r.stderr


def test_fatal_error_outside_process_1_ends_at_once(sandbox):
    """The long delay of the fatal path is for process 1 only: linuxrc run
    as an ordinary process (out of descriptors here) ends straight away."""
    started = time.time()
    linuxrc = shlex.join(kx.command(sandbox.bindir, "linuxrc"))
    r = sandbox.run(f"ulimit -n 4; exec {linuxrc}", timeout=20)
    assert r.returncode == 1
    assert r.stderr.decode().endswith("linuxrc: pipe: Too many open files\n")
    assert time.time() - started < 10


def test_fatal_error_of_process_1_does_not_end_it(bindir):
    """Process 1 must never exit (the kernel would take that for a crash):
    out of descriptors at start, it reports the error and stays, sleeping
    out the long delay."""
    init = shlex.join(kx.command(bindir, "init"))
    sb = kx.Sandbox(bindir, pid1=["sh", "-c", f"ulimit -n 4; exec {init}"])
    try:
        err = b""
        deadline = time.time() + 10
        while b"init: pipe: Too many open files\n" not in err and time.time() < deadline:
            if select.select([sb.holder.stderr], [], [], 0.2)[0]:
                err += os.read(sb.holder.stderr.fileno(), 65536)
        assert b"init: pipe: Too many open files\n" in err, err
        time.sleep(2)
        assert sb.holder.poll() is None and os.path.exists(f"/proc/{sb.pid}")
    finally:
        sb.close()


def test_stop_and_continue(boot):
    """After SIGTSTP init does nothing until SIGCONT: no restarts."""
    box = boot("::respawn:/usr/bin/sleep 1001\n")
    assert box.sb.wait_for(lambda: pids_of(box, "sleep 1001"))
    first = pids_of(box, "sleep 1001")[0]
    box.sb.run(["kill", "-TSTP", "1"], check=True)
    time.sleep(0.3)
    box.sb.run(["kill", str(first)], check=True)
    time.sleep(2)
    assert pids_of(box, "sleep 1001") == []
    box.sb.run(["kill", "-CONT", "1"], check=True)
    assert box.sb.wait_for(lambda: pids_of(box, "sleep 1001") not in ([], [first]), timeout=5)


def writing_to_console(pid):
    """Whether the process waits in write(2) (number 1 on x86-64) to its
    standard error."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            return f.read().split()[:2] == ["1", "0x2"]
    except OSError:
        return False


def test_power_signal_before_a_start_up_entry_is_waited_for(boot, tmp_path):
    """A power-off that comes before init waits for a start-up entry is not
    held until that entry ends: it arrives while init is held writing its
    first message to a full console, and the entry would run for ever."""
    console = tmp_path / "console"
    os.mkfifo(console)
    fifo = os.open(console, os.O_RDWR | os.O_NONBLOCK)
    try:
        for size in (4096, 1):      # the last bytes one at a time: no room is left
            try:
                while True:
                    os.write(fifo, b"-" * size)
            except BlockingIOError:
                pass
        box = boot("::sysinit:/usr/bin/sleep 1000\n", console_path=str(console))
        assert box.sb.wait_for(lambda: writing_to_console(box.sb.pid))
        os.kill(box.sb.pid, signal.SIGUSR2)
        seen = b""
        deadline = time.time() + 15
        while b"Requesting system poweroff" not in seen and time.time() < deadline:
            if select.select([fifo], [], [], 0.2)[0]:
                seen += os.read(fifo, 65536)
        assert b"Requesting system poweroff" in seen, seen.lstrip(b"-")
        assert box.end_status() == INT
    finally:
        os.close(fifo)


@pytest.mark.parametrize("request_signal,status", [(signal.SIGUSR2, INT), (signal.SIGTERM, HUP)])
def test_power_signal_while_stopped(boot, request_signal, status):
    """A stopped init holds its respawn loop only: poweroff and reboot still
    end the system."""
    box = boot("::respawn:/usr/bin/sleep 1001\n")
    assert box.sb.wait_for(lambda: pids_of(box, "sleep 1001"))
    os.kill(box.sb.pid, signal.SIGTSTP)
    time.sleep(0.3)
    os.kill(box.sb.pid, request_signal)
    assert box.end_status(timeout=15) == status
    assert "Sending SIGKILL to all processes" in box.text()
