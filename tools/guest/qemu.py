"""The qemu-system-mips command line of the test machine: a Malta board with
256 MiB, the serial console on standard I/O, no reboot (a restart ends qemu),
the board's own NIC on user-mode networking restricted to qemu's gateway, and
an optional virtio disk."""

QEMU = "qemu-system-mips"


def qemu_command(kernel, initrd, disk=None, append="", serial=("-serial", "stdio")):
    cmd = [QEMU, "-M", "malta", "-m", "256", "-vga", "none", "-nographic", "-no-reboot",
           "-monitor", "none", *serial,
           "-kernel", str(kernel), "-initrd", str(initrd),
           "-append", f"console=ttyS0 rdinit=/sbin/init panic=1 {append}".strip(),
           # The board's own NIC; user-mode networking restricted to qemu's
           # gateway (10.0.2.2), which answers ping itself.
           "-netdev", "user,id=n0,restrict=on", "-device", "pcnet,netdev=n0,romfile="]
    if disk:
        cmd += ["-drive", f"if=none,id=d0,file={disk},format=raw",
                "-device", "virtio-blk-pci,drive=d0,romfile="]
    return cmd


