"""The README's boot command: run.sh starts kestrix as init in a throw-away
root whose only program is kestrix (rcS and the console run its shell); a
command typed on its console runs, and poweroff ends the run."""
import os
import pathlib
import pty
import select
import signal
import subprocess
import time

import pytest

import kx

REPO = pathlib.Path(__file__).resolve().parents[3]


class Console:
    def __init__(self, fd):
        self.fd, self.seen = fd, b""

    def expect(self, needle, timeout=30):
        deadline = time.time() + timeout
        while needle.encode() not in self.seen:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError(f"no {needle!r} in {self.seen!r}")
            if select.select([self.fd], [], [], left)[0]:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:
                    data = b""
                if not data:
                    raise AssertionError(f"ended before {needle!r}: {self.seen!r}")
                self.seen += data

    def drain(self, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline and select.select([self.fd], [], [], 0.2)[0]:
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                return
            if not data:
                return
            self.seen += data


@pytest.mark.pid1
@pytest.mark.host_only(reason="boots the executable as init in a chroot; a MIPS one needs binfmt")
@pytest.mark.parametrize("terminal", [False, True], ids=["no-terminal", "terminal"])
def test_boot_type_a_command_and_power_off(terminal):
    env = dict(os.environ, KESTRIX=kx.BIN, TERM="xterm")
    if terminal:
        master, slave = pty.openpty()
        proc = subprocess.Popen([str(REPO / "run.sh")], stdin=slave, stdout=slave, stderr=slave,
                                env=env, start_new_session=True)
        os.close(slave)
        read_fd, write_fd = master, master
    else:
        proc = subprocess.Popen([str(REPO / "run.sh")], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True)
        read_fd, write_fd = proc.stdout.fileno(), proc.stdin.fileno()
    console = Console(read_fd)
    try:
        console.expect("init started: Kestrix vv1.9.1 ()")
        console.expect("127.0.0.1")          # rcS brought up loopback
        if terminal:
            console.expect("Please press Enter to activate this console. ")
            os.write(write_fd, b"\n")
        console.expect("# ")
        os.write(write_fd, b"echo kx-$((6*7)) parent $PPID\n")
        console.expect("kx-42")
        # The shell is kestrix's, and the root holds no program of the host.
        os.write(write_fd, b"ls -l /bin/sh; ls /usr/libexec; echo kx-checked\n")
        console.expect("kx-checked")
        os.write(write_fd, b"poweroff\n")
        console.expect("Requesting system poweroff")
        console.drain()
        assert proc.wait(timeout=20) == 0, console.seen
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        if terminal:
            os.close(master)
    text = console.seen.decode(errors="replace")
    steps = ["The gateway userland is going down.", "The system is going down NOW!",
             "Sending SIGTERM to all processes", "Sending SIGKILL to all processes",
             "Requesting system poweroff"]
    where = [text.find(s) for s in steps]
    assert -1 not in where and where == sorted(where), text
    # The shell ran as a child of init, process 1 of the new namespace.
    # On a terminal the console shell is init's own child (process 1 of the
    # new namespace); without one it runs under the console script.
    assert ("kx-42 parent 1\r\n" in text) if terminal else ("kx-42 parent " in text)
    assert "/bin/sh -> /bin/kestrix" in text, text
    assert "/usr/libexec: No such file or directory" in text, text


@pytest.mark.pid1
@pytest.mark.host_only(reason="boots the executable as init in a chroot; a MIPS one needs binfmt")
def test_boot_without_input_ends_by_itself():
    """CI without any input: the console shell reads the end at once and the
    run powers off cleanly."""
    r = subprocess.run([str(REPO / "run.sh")], stdin=subprocess.DEVNULL,
                       capture_output=True, env=dict(os.environ, KESTRIX=kx.BIN), timeout=60)
    out = r.stdout.decode(errors="replace")
    assert r.returncode == 0, out + r.stderr.decode(errors="replace")
    assert "console: end of input" in out and "Requesting system poweroff" in out
