"""Job control on a terminal: an interactive shell driven through a pty.

Background and stopped jobs, their listing and reports, fg and bg, kill of a
job's process group, the stopped-jobs warning on exit, and the interrupt key
ending a foreground command or a builtin loop while the shell stays.
"""
import os
import pty
import re
import select
import signal
import subprocess
import time

import pytest

import kx

PROMPT = b"kx$ "
TIMEOUT = 60


class Terminal:
    def __init__(self, argv, env):
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        self.pid, self.fd, self.buffer = pid, fd, b""
        self.status = None

    def read_until(self, pattern, timeout=TIMEOUT):
        """The output up to and including the first match of pattern."""
        deadline = time.time() + timeout
        regex = re.compile(pattern if isinstance(pattern, bytes) else re.escape(pattern.encode()))
        while True:
            match = regex.search(self.buffer)
            if match:
                text, self.buffer = self.buffer[:match.end()], self.buffer[match.end():]
                return text
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError(f"no {pattern!r} in {self.buffer!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    data = b""
                if not data:
                    raise AssertionError(f"terminal closed before {pattern!r}: {self.buffer!r}")
                self.buffer += data

    def send(self, text):
        os.write(self.fd, text.encode() if isinstance(text, str) else text)

    def run(self, line):
        """Sends a command line; returns what it printed before the next prompt."""
        self.send(line + "\n")
        text = self.read_until(re.escape(PROMPT))
        # Drop the echoed command line and the prompt itself.
        return text.split(b"\n", 1)[1][:-len(PROMPT)] if b"\n" in text else b""

    def wait_exit(self, timeout=TIMEOUT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                ready, _, _ = select.select([self.fd], [], [], 0.1)
                if ready:
                    self.buffer += os.read(self.fd, 4096)
            except OSError:
                pass
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
                return os.waitstatus_to_exitcode(status)
        raise AssertionError(f"the shell did not exit: {self.buffer!r}")

    def close(self):
        if self.status is None:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        os.close(self.fd)


@pytest.fixture
def shell(bindir, tmp_path):
    argv = kx.command(bindir, "sh")
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "PS1": PROMPT.decode(), "TERM": "dumb"}
    env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    term = Terminal(argv + ["-i"], env)
    term.read_until(re.escape(PROMPT))
    yield term
    term.close()


def report_after_prompts(shell, pattern, seen="", timeout=TIMEOUT):
    """Runs empty command lines until a prompt is preceded by a job report
    matching pattern (the child may end a little after the command that
    made it end); returns every report seen, starting with `seen`."""
    if re.search(pattern, seen):
        return seen
    deadline = time.time() + timeout
    while time.time() < deadline:
        seen += shell.run("").decode()
        if re.search(pattern, seen):
            return seen
        time.sleep(0.1)
    raise AssertionError(f"no report {pattern!r}: {seen!r}")


def process_group_members(group):
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = open(f"/proc/{entry}/stat").read()
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        if int(fields[2]) == group and fields[0] != "Z":
            members.append(int(entry))
    return members


def test_background_job_listed_then_reported_done_once(shell):
    shell.run("sleep 100 &")
    listing = shell.run("jobs").decode()
    line = next(l for l in listing.splitlines() if l.startswith("[1]"))
    assert re.match(r"\[1\] \+ Running +sleep 100\r?$", line), listing
    assert line.index("sleep 100") == 33
    # A prompt reports the change once, then the job is gone.
    report = report_after_prompts(shell, r"\[1\] \+ Terminated +sleep 100",
                                  shell.run("kill %1").decode())
    assert report.count("Terminated") == 1, report
    assert shell.run("jobs") == b""
    report = report_after_prompts(shell, r"\[1\] \+ Done +sleep 1", shell.run("sleep 1 &").decode())
    assert report.count("Done") == 1, report
    assert shell.run("") == b"" and shell.run("jobs") == b""


def test_jobs_pid_forms(shell):
    shell.run("sleep 100 &")
    shell.run("sleep 200 | cat &")
    pids = shell.run("jobs -p").decode().split()
    assert len(pids) == 2 and all(p.isdigit() for p in pids)
    long_form = shell.run("jobs -l").decode()
    assert re.search(r"\[2\] \+ \d+ Running +sleep 200 \|\r?\n +\d+ +cat", long_form), long_form
    assert re.search(r"\[1\] - \d+ Running +sleep 100", long_form), long_form
    shell.run("kill %1 %2")


def test_stop_continue_foreground(shell):
    shell.send("sleep 100\n")
    shell.read_until(b"sleep 100\r?\n")
    time.sleep(0.5)
    shell.send("\x1a")   # the suspend key
    report = shell.read_until(re.escape(PROMPT)).decode()
    assert re.search(r"\[1\] \+ Stopped.* +sleep 100", report), report
    assert re.search(r"Stopped", shell.run("jobs").decode())
    assert shell.run("bg").decode().strip() == "[1] sleep 100"
    assert "Running" in shell.run("jobs").decode()
    report_after_prompts(shell, r"\[1\] \+ Stopped", shell.run("kill -STOP %1").decode())
    shell.send("fg %1\n")
    shell.read_until(b"sleep 100\r?\n")
    time.sleep(0.5)
    shell.send("\x03")   # the interrupt key ends the job, not the shell
    shell.read_until(re.escape(PROMPT))
    assert shell.run("echo $?").strip() == b"130"
    assert shell.run("jobs") == b""


def test_stopped_jobs_warning_on_exit(shell):
    shell.send("sleep 100\n")
    shell.read_until(b"sleep 100\r?\n")
    time.sleep(0.5)
    shell.send("\x1a")
    shell.read_until(re.escape(PROMPT))
    assert b"You have stopped jobs." in shell.run("exit")
    shell.send("exit\n")
    assert shell.wait_exit() == 0


def test_kill_signals_the_job_group(shell):
    shell.run("(sleep 100; echo never) &")
    group = int(shell.run("jobs -p").decode().split()[0])
    deadline = time.time() + 10
    while len(process_group_members(group)) < 2 and time.time() < deadline:
        time.sleep(0.1)
    assert len(process_group_members(group)) >= 2
    shell.run("kill %1")
    deadline = time.time() + 10
    while process_group_members(group) and time.time() < deadline:
        time.sleep(0.1)
    assert process_group_members(group) == []
    assert not re.search(rb"^never", shell.run("wait"), re.M)


def test_interrupt_key_ends_builtin_loop(shell):
    shell.send("while :; do :; done\n")
    shell.read_until(b"done\r?\n")
    time.sleep(0.5)
    shell.send("\x03")
    shell.read_until(re.escape(PROMPT))
    assert shell.run("echo alive").strip() == b"alive"


def test_fg_errors(shell):
    assert b"No current job" in shell.run("fg")
    assert b"No such job: %4" in shell.run("fg %4")
    shell.run("sleep 100 &")
    shell.run("sleep 100 &")
    assert b"%sl: ambiguous" in shell.run("fg %sl")
    shell.run("kill %1 %2")


def test_kill_right_after_start(shell):
    # The child may not have set its own signal actions yet when the signal
    # comes; it must still end by it.
    for _ in range(5):
        report_after_prompts(shell, r"\[\d\] \+ Terminated +sleep 100",
                             shell.run("sleep 100 & kill %1").decode(), timeout=20)
