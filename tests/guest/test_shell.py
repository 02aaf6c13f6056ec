"""kestrix's own shell on the target machine: it runs rcS and the console."""
import re

import pytest

import guest

RCS = """#!/bin/sh
mount -t proc proc /proc
n=0
for step in one two three; do n=$((n + 1)); done
echo "rcS ran $n steps as pid $$"
"""


def test_shell_runs_rcs_and_the_console(kernel_dir, kestrix):
    inittab = "::sysinit:/etc/init.d/rcS\n::askfirst:-/bin/sh\n"
    with guest.Machine(kernel_dir, kestrix, inittab, texts=[("/etc/init.d/rcS", RCS, 0o755)]) as m:
        m.expect(r"rcS ran 3 steps as pid \d+", timeout=240)
        m.expect(r"Please press Enter to activate this console\.")
        m.send("\n")
        m.expect(r"# $|# ", timeout=60)
        m.send("echo sum=$((40 + 2)); ps | grep -c init\n")
        m.expect(r"sum=42")
        m.send("poweroff\n")
        m.expect(re.escape(guest.POWER_DOWN), timeout=120)
        assert m.wait_end() == 0
