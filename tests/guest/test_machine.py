"""The gateway userland on the real target kernel: kestrix as process 1 of a
big-endian MIPS machine under qemu-system-mips.  One boot runs many cases from
its inittab; each case prints "KXCASE name" first, and its test reads that
section of the console."""
import re
import subprocess

import pytest

import guest

# The target kernel's signal numbers, 1 to 31 (7 is unnamed): what kill -l
# must list there whatever the build machine uses.
TARGET_SIGNALS = ("HUP INT QUIT ILL TRAP ABRT - FPE KILL BUS SEGV SYS PIPE ALRM TERM USR1 USR2 "
                  "CHLD PWR WINCH URG POLL STOP TSTP CONT TTIN TTOU VTALRM PROF XCPU XFSZ").split()


class Case:
    """A named group of inittab lines."""

    def __init__(self, name, lines):
        self.name, self.lines = name, lines

    def inittab(self):
        return [f"::wait:/bin/echo KXCASE {self.name}"] + self.lines


CASES = [
    Case("signals", ["::wait:/bin/kill -l", "::wait:/bin/kill -l USR1 CHLD STOP CONT 16"]),
    Case("boottrack", ["::wait:/bin/echo -l guest-boot-mark",
                       "::wait:/bin/cat /var/wzt_boot_track.log"]),
    Case("ps", ["::wait:/bin/ps"]),
    Case("network", ["::wait:/sbin/ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up",
                     "::wait:/sbin/route add default gw 10.0.2.2",
                     "::wait:/sbin/route -n",
                     "::wait:/bin/ping -c 2 10.0.2.2",
                     "::wait:/sbin/arp -an",
                     "::wait:/sbin/ifconfig eth0",
                     "::wait:/bin/cat /var/pingStats"]),
    Case("modules", ["::wait:/sbin/insmod /lib/modules/kxtest.ko",
                     "::wait:/bin/cat /sys/module/kxtest/parameters/label",
                     "::wait:/sbin/rmmod kxtest",
                     "::wait:/bin/echo modules done"]),
    # init hands a command with "=" to the shell.  The commands differ from
    # those of "modules": init merges entries with the same command.
    Case("module-parameters", ["::wait:/sbin/insmod /lib/modules/kxtest.ko count=3 label=guest",
                               "::wait:/bin/cat /sys/module/kxtest/parameters/label "
                               "/sys/module/kxtest/parameters/count",
                               "::wait:/sbin/rmmod /lib/modules/kxtest.ko"]),
    Case("disk", ["::wait:/bin/mount -t devtmpfs devtmpfs /dev",
                  "::wait:/bin/mount -t ext2 /dev/vda /mnt",
                  "::wait:/bin/cat /mnt/hello.txt",
                  "::wait:/bin/umount /mnt",
                  "::wait:/bin/ls /mnt"]),
    Case("top", ["::wait:/usr/bin/top -b -n 1"]),
    Case("arping", ["::wait:/usr/bin/arping -c 2 -I eth0 10.0.2.2"]),
    Case("vlan", ["::wait:/sbin/vconfig add eth0 5",
                  "::wait:/bin/cat /proc/net/vlan/config",
                  "::wait:/sbin/vconfig rem eth0.5",
                  "::wait:/bin/cat /proc/net/vlan/config"]),
]


@pytest.fixture(scope="module")
def main_boot(kernel_dir, kestrix, tmp_path_factory):
    """Boots once with every case; ends with the askfirst entry, whose command
    powers the machine off."""
    lines = ["::sysinit:/bin/echo KXCASE order", "::sysinit:/bin/echo step sysinit"]
    lines += ["::sysinit:/bin/mount -t proc proc /proc",
              "::sysinit:/bin/mount -t sysfs sysfs /sys"]
    for case in CASES:
        lines += case.inittab()
    lines += ["::wait:/bin/echo KXCASE init",
              "::wait:/bin/echo step wait",
              "::once:/bin/echo step once",
              "::respawn:/bin/usleep 300000",
              "::askfirst:/sbin/poweroff",
              "::shutdown:/bin/echo step shutdown entry"]
    tmp = tmp_path_factory.mktemp("guest")
    disk = tmp / "disk.img"
    content = tmp / "disk"
    content.mkdir()
    (content / "hello.txt").write_text("hello from the virtio disk\n")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-d", str(content), str(disk), "4M"],
                   check=True)
    m = guest.Machine(kernel_dir, kestrix, "\n".join(lines) + "\n",
                      files=[("/lib/modules/kxtest.ko", str(kernel_dir / "kxtest.ko"), 0o644)],
                      disk=disk, log_path=tmp / "main-console.txt")
    try:
        m.expect(r"Please press Enter to activate this console\.", timeout=240)
        # Two restarts of the respawn entry before the console is taken.
        m.expect(r"process '/bin/usleep 300000' \(pid \d+\) exited\. Scheduling it for restart\.")
        m.expect(r"process '/bin/usleep 300000' \(pid \d+\) exited\. Scheduling it for restart\.")
        m.send("\n")
        m.expect(re.escape(guest.POWER_DOWN), timeout=120)
        status = m.wait_end()
        return {"status": status, "text": m.text, "sections": guest.sections(m.text)}
    finally:
        m.close()


def section(boot, name):
    assert name in boot["sections"], f"case {name} did not run:\n{boot['text'][-3000:]}"
    return boot["sections"][name]


def test_init_runs_its_table_in_order_and_powers_off(main_boot):
    text = main_boot["text"]
    assert main_boot["status"] == 0
    assert "init started: Kestrix vv1.9.1 ()" in text
    assert text.index("step wait") < text.index("step once")
    order = [text.index(s) for s in ("step sysinit", "step wait",
                                     "Please press Enter to activate this console.",
                                     "step shutdown entry", "The system is going down NOW!",
                                     "Sending SIGTERM to all processes",
                                     "Sending SIGKILL to all processes",
                                     "Requesting system poweroff", guest.POWER_DOWN)]
    assert order == sorted(order)


def test_no_executable_stack(main_boot):
    assert "started with executable stack" not in main_boot["text"]


def test_signal_numbers_are_the_target_kernels(main_boot):
    lines = section(main_boot, "signals").split("\n")
    listed = [l.strip() for l in lines if re.fullmatch(r"[A-Z0-9]+", l.strip())]
    assert listed[:30] == [s for s in TARGET_SIGNALS if s != "-"]
    assert listed[30:] == ["16", "18", "23", "25", "USR1"]


def test_echo_l_stamps_the_boot_log_on_the_machine(main_boot):
    text = section(main_boot, "boottrack")
    printed = [l for l in text.split("\n") if l.strip() == "guest-boot-mark"]
    logged = [l for l in text.split("\n") if "guest-boot-mark" in l and l.strip() != "guest-boot-mark"]
    assert printed and len(logged) == 1, text


def test_ps_lists_init_as_process_1(main_boot):
    rows = [l.split() for l in section(main_boot, "ps").split("\n")]
    assert any(r and r[0] == "1" and r[-1] == "init" for r in rows), rows


def test_network_configured_and_gateway_pinged(main_boot):
    text = section(main_boot, "network")
    assert re.search(r"^0\.0\.0\.0\s+10\.0\.2\.2\s+0\.0\.0\.0\s+UG\s", text, re.M), text
    assert re.search(r"2 packets transmitted, 2 (packets )?received", text), text
    assert re.search(r"\(10\.0\.2\.2\) at ([0-9a-f]{2}:){5}[0-9a-f]{2}", text), text
    assert "inet addr:10.0.2.15" in text and "Mask:255.255.255.0" in text, text
    rx = re.search(r"RX packets:(\d+)", text)
    assert rx and int(rx.group(1)) >= 2, text


def test_module_loaded_and_removed(main_boot):
    text = section(main_boot, "modules")
    assert "kxtest: loaded count=1 label=none" in text, text
    assert re.search(r"^none$", text, re.M), text
    assert "kxtest: removed" in text, text


def test_module_loaded_with_parameters(main_boot):
    text = section(main_boot, "module-parameters")
    assert "kxtest: loaded count=3 label=guest" in text, text
    assert re.search(r"^guest\n3$", text, re.M), text
    assert "kxtest: removed" in text, text


def test_vlan_device_added_and_removed(main_boot):
    text = section(main_boot, "vlan")
    assert re.search(r"eth0\.5\s*\|\s*5\s*\|\s*eth0", text), text
    assert text.count("eth0.5") == 1, text


def test_ext2_disk_mounted_read_and_unmounted(main_boot):
    text = section(main_boot, "disk")
    assert "hello from the virtio disk" in text, text
    after = text.split("'/bin/ls'", 1)[1]
    assert "hello.txt" not in after, text


def test_top_shows_the_machines_processes(main_boot):
    text = section(main_boot, "top")
    assert re.search(r"^Mem:", text, re.M) and re.search(r"\binit\b", text), text


def test_arping_gets_the_gateways_answers(main_boot):
    text = section(main_boot, "arping")
    assert re.search(r"Unicast reply from 10\.0\.2\.2 \[([0-9a-f]{1,2}:){5}[0-9a-f]{1,2}\]", text), text
    assert re.search(r"Received [12] repl", text), text
