"""The operator's console: the interactive shell reading its commands through
the line editor on a pseudo-terminal of a fixed size.  Keys are typed as a
person types them; what the shell draws is checked byte for byte where the
drawing is fixed, and through a rendered screen (pyte) where only the result
on the screen matters."""
import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import termios
import time

import pyte
import pytest

import kx

TIMEOUT = 60
UP, DOWN, LEFT, RIGHT = "\33[A", "\33[B", "\33[D", "\33[C"
BANNER = b"\r\n\r\nKestrix vv1.9.1 () built-in shell (ash)\r\nEnter 'help' for a list of built-in commands.\r\n\r\n"


class Console:
    """An interactive shell on a pty of `columns` x 24."""

    def __init__(self, argv, env, columns=80, cwd=None):
        pid, fd = pty.fork()
        if pid == 0:
            try:
                if cwd:
                    os.chdir(cwd)
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        self.resize(columns)
        self.raw = b""        # everything the shell wrote
        self.seen = 0         # how far expect() has looked
        self.status = None

    def resize(self, columns):
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        self.columns = columns

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 4096)
        except OSError:
            data = b""
        if not data:
            raise AssertionError(f"the terminal closed: {self.raw[-400:]!r}")
        self.raw += data
        return True

    def expect(self, pattern, timeout=TIMEOUT):
        """Waits for the bytes (or regular expression) after what earlier
        calls matched; returns the output up to the end of the match."""
        regex = re.compile(pattern if isinstance(pattern, bytes) and pattern.startswith(b"(?")
                           else re.escape(pattern if isinstance(pattern, bytes) else pattern.encode()))
        deadline = time.time() + timeout
        while True:
            m = regex.search(self.raw, self.seen)
            if m:
                out, self.seen = self.raw[self.seen:m.end()], m.end()
                return out
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError(f"no {pattern!r} in {self.raw[self.seen:][-600:]!r}")
            self._read(left)

    def send(self, keys):
        os.write(self.fd, keys.encode() if isinstance(keys, str) else keys)

    def settle(self, quiet=0.3):
        """Reads until the shell has been quiet for `quiet` seconds."""
        while self._read(quiet):
            pass

    def render(self):
        screen = pyte.Screen(self.columns, 24)
        pyte.ByteStream(screen).feed(self.raw)
        return screen

    def screen(self):
        """The rendered screen, one text line per row (trailing blanks cut)."""
        return [line.rstrip() for line in self.render().display]

    def cursor_line(self):
        """The rendered row the cursor is on, trailing blanks kept."""
        screen = self.render()
        return screen.display[screen.cursor.y][:screen.cursor.x]

    def wait_exit(self, timeout=TIMEOUT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                self._read(0.1)
            except AssertionError:
                pass
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
                return os.waitstatus_to_exitcode(status)
        raise AssertionError(f"the shell did not exit: {self.raw[-400:]!r}")

    def close(self):
        if self.status is None:
            for kill in (lambda: os.killpg(self.pid, signal.SIGKILL),
                         lambda: os.kill(self.pid, signal.SIGKILL)):
                try:
                    kill()
                except ProcessLookupError:
                    pass
            try:
                os.waitpid(self.pid, 0)
            except ChildProcessError:
                pass
        os.close(self.fd)


@pytest.fixture
def workdir(tmp_path):
    """A private search directory and a directory of files to complete."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("kxhello", "kxother", "kxotter"):
        script = bin_dir / name
        script.write_text(f"#!/bin/sh\necho {name} ran\n")
        script.chmod(0o755)
    files = tmp_path / "files"
    files.mkdir()
    for name in ("notes.txt", "my file", "report-a", "report-b"):
        (files / name).write_text("x\n")
    (files / "reports").mkdir()
    return tmp_path


@pytest.fixture
def console(bindir, workdir):
    consoles = []

    def start(columns=80, prompt="kx$ ", env=None, argv=None, cwd=None):
        base = {"PATH": f"{workdir}/bin:/usr/bin:/bin", "HOME": str(workdir), "TERM": "vt100"}
        if prompt is not None:
            base["PS1"] = prompt
        base.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        base.update(env or {})
        c = Console(argv or kx.command(bindir, "sh", "-i"), base, columns,
                    cwd=cwd or str(workdir / "files"))
        consoles.append(c)
        return c
    yield start
    for c in consoles:
        c.close()


def test_banner_once_and_the_line_drawn_as_typed(console):
    c = console()
    c.expect(BANNER)
    c.expect("kx$ ")
    c.send("echo one\r")
    out = c.expect("kx$ ")
    # The editor draws each key itself (the terminal's echo is off).
    assert out == b"echo one\r\none\r\nkx$ "
    c.send("set +i; set -i; echo two\r")
    out = c.expect("kx$ ")
    assert b"Kestrix" not in out and b"two\r\n" in out


def test_insertion_history_and_an_edit_kept_while_browsing(console):
    c = console()
    c.expect("kx$ ")
    c.send("echo ac" + LEFT + "b\r")
    c.expect("\r\nabc\r\nkx$ ")
    c.send("echo first\r")
    c.expect("\r\nfirst\r\nkx$ ")
    # Up twice reaches "echo abc"; the edit stays in its slot over Down/Up.
    c.send(UP + UP + "X" + DOWN + UP + "\r")
    c.expect("\r\nabcX\r\nkx$ ")


def test_commands_complete_from_the_search_list(console):
    c = console()
    c.expect("kx$ ")
    for line in ("kxh\t\r", "true; kxh\t\r", "echo x | kxh\t\r"):
        c.send(line)
        c.expect("kxhello ran\r\n")
        c.expect("kx$ ")
    # Ambiguous: the common part, then the listing on a second Tab.
    c.send("kxo")
    c.expect("kxo")
    c.send("\t")
    c.expect("kxot")
    c.send("\t")
    out = c.expect("kx$ kxot\33[J")
    assert b"kxother  kxotter" in out, out
    c.send("\3")
    c.expect("kx$ ")


def test_file_names_complete_with_escapes(console):
    c = console()
    c.expect("kx$ ")
    for typed, result in (("cat no\t", b"cat notes.txt "), ("cat my\t", b"cat my\\ file "),
                          ("ls rep\t", b"ls report"), ("cd rep\t", b"cd reports/")):
        c.send(typed)
        c.settle()
        assert c.cursor_line() == "kx$ " + result.decode(), c.screen()
        c.seen = len(c.raw)
        c.send("\3")
        c.expect("\r\nkx$ ")


def test_listing_follows_the_width(console):
    for columns, rows in ((80, ["my file    notes.txt  report-a   report-b   reports/"]),
                          (24, ["my file    report-b", "notes.txt  reports/", "report-a"])):
        c = console(columns)
        c.expect("kx$ ")
        c.send("ls \t\t")
        c.settle()
        screen = [line for line in c.screen() if line]
        assert screen[-len(rows) - 1:-1] == rows, screen
        assert screen[-1] == "kx$ ls"


def test_a_resize_while_editing_redraws(console):
    c = console(40)
    c.expect("kx$ ")
    c.send("echo " + "w" * 50)
    c.settle()
    before = len(c.raw)
    c.resize(30)    # the terminal signals the shell
    c.settle()
    # The key loop redrew the prompt and the line.
    assert b"\rkx$ echo w" in c.raw[before:], c.raw[before:]
    c.send("\r")
    c.expect(b"\r\n" + b"w" * 50 + b"\r\n")


def test_interrupt_at_the_prompt_with_and_without_a_trap(console):
    c = console()
    c.expect("kx$ ")
    c.send("half a line\3")
    c.expect("kx$ ")
    c.send("echo after\r")
    assert b"after\r\n" in c.expect("kx$ ")
    c.send("trap 'echo trapped' INT\r")
    c.expect("kx$ ")
    c.send("more\3")
    assert b"trapped" in c.expect("kx$ ")


def test_end_of_input_keys_and_ignoreeof(console):
    c = console()
    c.expect("kx$ ")
    # Ctrl-D inside a line deletes under the cursor.
    c.send("echo abc" + LEFT + LEFT + "\4\r")
    c.expect("\r\nac\r\nkx$ ")
    c.send("set -o ignoreeof\r")
    c.expect("kx$ ")
    c.send("\4")
    c.expect('\r\nUse "exit" to leave shell.\r\n')
    c.expect("kx$ ")
    # Still reading the terminal: one reminder for one key.
    c.send("echo still here\r")
    c.expect("\r\nstill here\r\nkx$ ")
    assert c.raw.count(b"Use \"exit\"") == 1
    c.send("set +o ignoreeof\r")
    c.expect("set +o ignoreeof\r\nkx$ ")
    c.send("\4")
    assert c.wait_exit() == 0


def test_a_stopped_job_on_the_console(console):
    c = console()
    c.expect("kx$ ")
    c.send("sleep 30\r")
    c.expect("sleep 30\r\n")
    time.sleep(0.5)
    c.send("\32")          # ^Z of the foreground job
    c.expect("Stopped")
    c.expect("kx$ ")
    c.send("jobs\r")
    assert re.search(rb"\[1\] *\+ +Stopped +sleep 30", c.expect("kx$ "))
    # The editor works again once the job has given the terminal back.
    c.send("echo ba" + LEFT + "c\r")
    c.expect("\r\nbca\r\nkx$ ")
    c.send("bg\r")
    c.expect("sleep 30")
    c.expect("kx$ ")
    c.send("fg\r")
    c.expect("sleep 30\r\n")
    time.sleep(0.5)
    c.send("\32")
    c.expect("Stopped")
    c.expect("kx$ ")
    c.send("exit\r")
    c.expect("You have stopped jobs.")
    c.expect("kx$ ")
    c.send("exit\r")
    c.wait_exit()


def test_a_job_that_stops_in_its_own_terminal_modes(console):
    c = console()
    c.expect("kx$ ")
    # The job turns echo off and stops itself, as a full-screen program
    # suspended with ^Z leaves the terminal.
    c.send("/bin/sh -c 'stty -echo; kill -STOP $$'\r")
    c.expect("Stopped")
    c.expect("kx$ ")
    # The line is drawn by the editor again, not read blind.
    c.send("echo ba" + LEFT + "c\r")
    out = c.expect("\r\nbca\r\nkx$ ")
    assert out.startswith(b"echo ba\bca\b"), out
    c.send("kill -CONT %1; kill %1\r")
    c.expect("kx$ ")


def test_prompts_for_root_and_for_another_user(console, workdir):
    root = console(prompt=None)
    root.expect("\r\n# ")
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    public = os.path.dirname(kx.BIN)
    argv = nobody + kx.RUNNER + [os.path.join(public, "kestrix"), "sh", "-i"]
    argv[0] = subprocess.run(["which", "setpriv"], capture_output=True, text=True).stdout.strip()
    user = console(prompt=None, argv=argv, cwd="/")
    user.expect("$ ")
    user.send("echo $((6*7))\r")
    assert b"42\r\n" in user.expect("$ ")


def test_plain_reads_from_a_pipe_and_with_echo_off(bindir):
    r = subprocess.run(kx.command(bindir, "sh", "-i"), input=b"echo piped\n", capture_output=True,
                       env={"PATH": "/usr/bin:/bin", "PS1": "P> ", "HOME": "/"}, timeout=TIMEOUT)
    assert b"piped\n" in r.stdout
    assert b"P> " in r.stderr + r.stdout


def test_echo_off_falls_back_to_the_plain_read(console):
    c = console()
    c.expect("kx$ ")
    c.send("stty -echo\r")
    c.expect("kx$ ")
    c.send("echo hidden\r")
    out = c.expect("kx$ ")
    # The terminal echoes nothing and the plain read draws nothing: only the
    # command's output comes back.
    assert out == b"hidden\r\nkx$ ", out
