"""reboot and halt on the target kernel: each ends a machine of its own."""
import re

import pytest

import guest


@pytest.mark.parametrize("applet,line,kernel_line", [
    ("reboot", "Requesting system reboot", guest.RESTARTING),
    ("halt", "Requesting system halt", guest.HALTED),
])
def test_reboot_and_halt_end_the_machine(kernel_dir, kestrix, applet, line, kernel_line):
    inittab = f"::sysinit:/bin/echo booted for {applet}\n::once:/sbin/{applet}\n"
    with guest.Machine(kernel_dir, kestrix, inittab) as m:
        m.expect(f"booted for {applet}", timeout=240)
        m.expect(re.escape(line), timeout=120)
        m.expect(re.escape(kernel_line), timeout=60)
        if applet == "reboot":
            # -no-reboot turns the restart into qemu's own exit.
            assert m.wait_end() == 0
        # A halted machine stays on: the harness ends it.
