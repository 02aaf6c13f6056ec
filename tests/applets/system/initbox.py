"""Boots kestrix init as process 1 of a fresh sandbox with a private /dev,
with /bin/kestrix (which init runs applets through) bound to the binary
under test."""
import os
import pty
import select
import shlex
import struct
import subprocess
import sys
import threading
import time

import kx

# Reads init's log and passes each piece on with the time it arrived.  A
# process of its own at real-time priority where the system allows it, so
# that a busy machine delays neither the reading nor the time taken.
_STAMPER = r"""
import os, struct, sys, time
try:
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
except OSError:
    pass
sys.stdout.buffer.write(struct.pack("<dI", time.time(), 0))    # ready
sys.stdout.buffer.flush()
while True:
    data = os.read(0, 65536)
    if not data:
        break
    sys.stdout.buffer.write(struct.pack("<dI", time.time(), len(data)) + data)
    sys.stdout.buffer.flush()
"""

_WRAPPER = r"""
set -e
mkdir -p /run/kx/ub-up /run/kx/ub-w
mount -t overlay kxub -o lowerdir=/usr/bin,upperdir=/run/kx/ub-up,workdir=/run/kx/ub-w /usr/bin
touch /usr/bin/kestrix
mount --bind "$KX_UNDER_TEST" /usr/bin/kestrix
if [ -f /etc/init.d/rcS ]; then chmod +x /etc/init.d/rcS; fi
if [ -n "$KX_NO_INITTAB" ]; then rm -f /etc/inittab; fi
if [ -n "$KX_LOG_DEVICE" ]; then : >/dev/tty5; fi
"""


class InitBox:
    """init as process 1; its standard error (the log, unless log_device
    makes /dev/tty5 a file) is collected in `log`; `console` is the pty
    master when asked.  `console_path`: a console of the test's own
    making instead."""

    def __init__(self, bindir, inittab=None, etc=None, console=False, args=(),
                 log_device=False, unset=(), console_path=None):
        self.master = None
        env = {"KX_UNDER_TEST": kx.BIN, "KX_NO_INITTAB": "" if inittab is not None else "1",
               "KX_LOG_DEVICE": "1" if log_device else ""}
        files = dict(etc or {})
        if inittab is not None:
            files["inittab"] = inittab
        slave_path = None
        start = shlex.join(kx.command(bindir, "init", *args))
        if console:
            self.master, slave = pty.openpty()
            slave_path = os.ttyname(slave)
            self._slave = slave
            start = "CONSOLE=/dev/console exec " + start
        elif console_path:
            start = f"CONSOLE={shlex.quote(console_path)} exec " + start
        else:
            start = "exec " + start
        start = "".join(f"unset {name}; " for name in unset) + start
        self.sb = kx.Sandbox(bindir, pid1=["sh", "-c", _WRAPPER + start], private_dev=True,
                             console=slave_path, etc=files, env=env)
        self.log = b""
        self.arrivals = []          # (time, length of the log then) per read
        self.screen = b""
        self._lock = threading.Lock()
        self._stamper = subprocess.Popen([sys.executable, "-c", _STAMPER],
                                         stdin=self.sb.holder.stderr, stdout=subprocess.PIPE)
        if len(self._stamper.stdout.read(12)) < 12:
            self.sb.close()
            self._stamper.kill()
            self._stamper.wait()
            raise RuntimeError("init log reader did not start")
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()

    def _read_log(self):
        while True:
            head = self._stamper.stdout.read(12)
            if len(head) < 12:
                return
            when, size = struct.unpack("<dI", head)
            data = self._stamper.stdout.read(size)
            with self._lock:
                self.log += data
                self.arrivals.append((when, len(self.log)))

    def text(self):
        with self._lock:
            return self.log.decode(errors="replace")

    def arrival(self, needle):
        """When the first occurrence of needle had been read from the log."""
        with self._lock:
            where = self.log.find(needle.encode())
            assert where >= 0, needle
            return next(t for t, length in self.arrivals if length >= where + len(needle))

    def wait_log(self, needle, timeout=10, count=1):
        """Waits until needle has been read from the log count times: a line
        init has written may still be on its way through the reader."""
        return self.sb.wait_for(lambda: self.text().count(needle) >= count, timeout)

    def read_console(self, needle, timeout=10):
        deadline = time.time() + timeout
        while needle.encode() not in self.screen and time.time() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    self.screen += os.read(self.master, 65536)
                except OSError:
                    break
        return needle.encode() in self.screen

    def type(self, text):
        os.write(self.master, text.encode())

    def end_status(self, timeout=20):
        """The holder's status once the namespace has ended (129: its init
        ended as by SIGHUP, as a restart does; 130: as by SIGINT).  The log
        is read to its end before this returns: the last lines may still be
        in the pipe when the namespace is gone; `ended` is when it had gone."""
        status = self.sb.holder.wait(timeout=timeout)
        self.ended = time.time()
        self._reader.join(timeout=timeout)
        return status

    def close(self):
        self.sb.close()
        try:
            self._stamper.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self._stamper.kill()
            self._stamper.wait()
        self._reader.join(timeout=5)
        self._stamper.stdout.close()
        if self.master is not None:
            os.close(self.master)
            os.close(self._slave)
