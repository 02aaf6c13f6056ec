"""Boots kestrix init as process 1 of a fresh sandbox with a private /dev,
with /bin/kestrix (which init runs applets through) bound to the binary
under test."""
import os
import pty
import select
import shlex
import threading
import time

import kx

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
    master when asked."""

    def __init__(self, bindir, inittab=None, etc=None, console=False, args=(),
                 log_device=False, unset=()):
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
        else:
            start = "exec " + start
        start = "".join(f"unset {name}; " for name in unset) + start
        self.sb = kx.Sandbox(bindir, pid1=["sh", "-c", _WRAPPER + start], private_dev=True,
                             console=slave_path, etc=files, env=env)
        self.log = b""
        self.arrivals = []          # (time, length of the log then) per read
        self.screen = b""
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()

    def _read_log(self):
        while True:
            data = os.read(self.sb.holder.stderr.fileno(), 65536)
            if not data:
                return
            with self._lock:
                self.log += data
                self.arrivals.append((time.time(), len(self.log)))

    def text(self):
        with self._lock:
            return self.log.decode(errors="replace")

    def arrival(self, needle):
        """When the first occurrence of needle had been read from the log."""
        with self._lock:
            where = self.log.find(needle.encode())
            assert where >= 0, needle
            return next(t for t, length in self.arrivals if length >= where + len(needle))

    def wait_log(self, needle, timeout=10):
        return self.sb.wait_for(lambda: needle in self.text(), timeout)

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
        ended as by SIGHUP, as a restart does; 130: as by SIGINT)."""
        return self.sb.holder.wait(timeout=timeout)

    def close(self):
        self.sb.close()
        self._reader.join(timeout=5)
        if self.master is not None:
            os.close(self.master)
            os.close(self._slave)
