#!/usr/bin/env python3
"""Boots the gateway as it would run: the mips build of kestrix as process 1
of the test machine, its console on this terminal.  `poweroff` (or reboot)
at the console shell ends it; without a terminal the machine runs its
start-up and powers off by itself.
Usage: boot.py KERNEL_DIR KESTRIX"""
import os
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import initramfs  # noqa: E402
from qemu import qemu_command  # noqa: E402

RCS = """#!/bin/sh
# Start-up of the test machine.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ifconfig lo 127.0.0.1 netmask 255.0.0.0 up
ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up
route add default gw 10.0.2.2
echo -l "rcS done"
echo "rcS: done; poweroff or reboot ends the run"
"""


def main():
    kernel_dir, kestrix = pathlib.Path(sys.argv[1]), sys.argv[2]
    attended = os.isatty(0)
    inittab = ["::sysinit:/etc/init.d/rcS",
               "::askfirst:-/bin/sh" if attended else "::once:/sbin/poweroff",
               "::ctrlaltdel:/sbin/reboot",
               "::shutdown:/bin/echo The gateway is going down."]
    with tempfile.TemporaryDirectory(prefix="kx-boot.") as tmp:
        initrd = pathlib.Path(tmp) / "initrd.gz"
        initramfs.build(initrd, kestrix, kernel_dir / "gen_init_cpio",
                        files=[("/lib/modules/kxtest.ko", str(kernel_dir / "kxtest.ko"), 0o644)],
                        texts=[("/etc/inittab", "\n".join(inittab) + "\n", 0o644),
                               ("/etc/init.d/rcS", RCS, 0o755),
                               ("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n", 0o644),
                               ("/etc/group", "root:x:0:\n", 0o644)])
        # signal=off: ^C and ^Z go to the machine, not to qemu.
        serial = ("-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console")
        cmd = qemu_command(kernel_dir / "vmlinux", initrd, serial=serial)
        pid = os.fork()
        if pid == 0:
            os.execvp(cmd[0], cmd)
        _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main()
