"""halt, poweroff and reboot without -f: the signal they send, and to whom."""
import shlex
import time

import pytest

import kx

pytestmark = pytest.mark.pid1

RECORDER = r"""
import signal, sys, time
where = sys.argv[1]
def note(number, frame):
    with open(where, "a") as f:
        f.write(signal.Signals(number).name + "\n")
for s in (signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2):
    signal.signal(s, note)
open(where + ".ready", "w").close()
while True:
    time.sleep(1)
"""


@pytest.fixture
def box(bindir):
    sb = kx.Sandbox(bindir, pid1=["sh", "-c", "mkdir -m 1777 /run/got && exec /usr/bin/python3 -c "
                                  + shlex.quote(RECORDER) + " /run/got/pid1"])
    assert sb.wait_for(lambda: sb.exists("/run/got/pid1.ready"))
    yield sb
    sb.close()


def received(sb, who):
    path = f"/run/got/{who}"
    return sb.read(path).decode().split() if sb.exists(path) else []


def start_linuxrc(sb, user=None):
    prefix = "setpriv --reuid=nobody --regid=nogroup --clear-groups " if user else ""
    sb.popen(prefix + "bash -c " + shlex.quote(
        "exec -a /linuxrc /usr/bin/python3 -c " + shlex.quote(RECORDER) + " /run/got/linuxrc"))
    assert sb.wait_for(lambda: sb.exists("/run/got/linuxrc.ready"))


@pytest.mark.parametrize("applet,args,signal_name", [
    ("reboot", ["-n", "-d", "0"], "SIGTERM"),
    ("halt", [], "SIGUSR1"),
    ("poweroff", ["-d", "1"], "SIGUSR2"),
])
def test_signal_to_process_1(box, applet, args, signal_name):
    started = time.time()
    r = box.kx(applet, *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    if "-d" in args and args[-1] == "1":
        assert time.time() - started >= 1
    assert box.wait_for(lambda: received(box, "pid1") == [signal_name])


def test_root_linuxrc_takes_the_signal(box):
    start_linuxrc(box)
    assert box.kx("poweroff").returncode == 0
    assert box.wait_for(lambda: received(box, "linuxrc") == ["SIGUSR2"])
    time.sleep(0.3)
    assert received(box, "pid1") == []


def test_linuxrc_of_another_user_is_passed_over(box):
    start_linuxrc(box, user="nobody")
    assert box.kx("reboot").returncode == 0
    assert box.wait_for(lambda: received(box, "pid1") == ["SIGTERM"])
    assert received(box, "linuxrc") == []


def test_refusals(box):
    # Through the executable's own name: the test's link directory is not
    # open to other users.
    for applet in ("halt", "reboot"):
        r = box.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
                    + kx.RUNNER + [kx.BIN, applet, "-n"])
        assert (r.returncode, r.stderr) == (255, f"{applet}: no\n".encode())
    r = box.kx("halt", "-d", "soon")
    assert (r.returncode, r.stderr) == (1, b"halt: invalid number 'soon'\n")
    assert received(box, "pid1") == []
