"""Drives the test machine: a big-endian MIPS Malta system under
qemu-system-mips, booted from the kestrix initramfs, seen through its serial
console.  Python's standard library only.

    with Machine(kernel_dir, kestrix, inittab=...) as m:
        m.expect(r"Please press Enter")
        m.send("\n")
        m.wait_end()

A machine that does not answer in time is killed and the failure carries the
end of what its console printed; no qemu is ever left running.
"""
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "guest"))
import initramfs  # noqa: E402
from qemu import qemu_command  # noqa: E402

# Lines the kernel prints when the machine stops.
HALTED = "reboot: System halted"
POWER_DOWN = "reboot: Power down"
RESTARTING = "reboot: Restarting system"


class GuestError(AssertionError):
    pass


class Machine:
    """One boot.  `files` are (dest, src, mode) and `texts` (dest, text, mode)
    put into the initramfs beside kestrix; `inittab` is /etc/inittab."""

    def __init__(self, kernel_dir, kestrix, inittab, files=(), texts=(), disk=None,
                 boot_timeout=120, log_path=None):
        self.kernel_dir = pathlib.Path(kernel_dir)
        self._tmp = tempfile.TemporaryDirectory(prefix="kx-guest.")
        initrd = pathlib.Path(self._tmp.name) / "initrd.gz"
        texts = list(texts) + [("/etc/inittab", inittab, 0o644)]
        initramfs.build(initrd, kestrix, self.kernel_dir / "gen_init_cpio", files, texts)
        self.log_path = log_path
        self._buf = bytearray()
        self._cond = threading.Condition()
        self._pos = 0                      # where the next expect starts looking
        self.proc = subprocess.Popen(
            qemu_command(self.kernel_dir / "vmlinux", initrd, disk),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.boot_timeout = boot_timeout

    def _read(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            with self._cond:
                if not chunk:
                    self._eof = True
                    self._cond.notify_all()
                    return
                self._buf += chunk
                self._cond.notify_all()

    _eof = False

    @property
    def text(self):
        """Everything the console printed so far, line ends as "\n"."""
        with self._cond:
            return self._buf.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "")

    def _fail(self, what):
        tail = "\n".join(self.text.splitlines()[-40:])
        self.kill()
        raise GuestError(f"{what}\n--- console (last lines) ---\n{tail}")

    def expect(self, pattern, timeout=60):
        """Waits for the regular expression in the console output after the
        previous match; returns the match."""
        rx = re.compile(pattern.encode() if isinstance(pattern, str) else pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                m = rx.search(self._buf, self._pos)
                if m:
                    self._pos = m.end()
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    break
                self._cond.wait(min(left, 1.0))
        self._fail(f"no {pattern!r} within {timeout} s" + (" (machine ended)" if self._eof else ""))

    def send(self, text):
        self.proc.stdin.write(text.encode() if isinstance(text, str) else text)
        self.proc.stdin.flush()

    def wait_end(self, timeout=60):
        """Waits for qemu to end by itself (power-off, reboot); returns its status."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self._fail(f"the machine did not end within {timeout} s")
        self._reader.join(5)
        return status

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()

    def close(self):
        self.kill()
        if self.log_path:
            pathlib.Path(self.log_path).write_text(self.text)
        self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def sections(text, marker="KXCASE"):
    """Splits a console transcript at lines "KXCASE name" into {name: text}."""
    out, name = {}, None
    for line in text.splitlines():
        m = re.match(rf"{marker} (\S+)$", line.strip())
        if m:
            name = m.group(1)
            out[name] = []
        elif name:
            out[name].append(line)
    return {k: "\n".join(v) for k, v in out.items()}
