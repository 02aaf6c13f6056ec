"""echo: options, escapes and the boot-tracking log.

Compared with coreutils' echo where the two agree; deliberate differences:
-E does not switch escapes off again once -e was given, and "-l TEXT" as the
first two arguments also logs TEXT.
"""
import os
import re
import subprocess

import pytest

import kx

# (arguments, expected output, coreutils agrees)
CASES = [
    (["a", "b"], b"a b\n", True),
    ([], b"\n", True),
    (["-n", "x"], b"x", True),
    (["-ne", "a\\tb"], b"a\tb", True),
    (["-e", "-E", "a\\tb"], b"a\tb\n", False),
    (["-e", "a\\cb", "c"], b"a", True),
    (["-e", "\\0101", "\\101", "x\\0"], b"A A x\0\n", True),
    (["-e", "\\x41\\x4a\\xz"], b"AJ\\xz\n", True),
    (["-e", "a\\qb", "end\\"], b"a\\qb end\\\n", True),
    (["-e", "\\0400"], b" 0\n", False),   # a digit past 255 ends the number
    (["-x", "-n"], b"-x -n\n", True),
    (["-", "-n"], b"- -n\n", True),
    (["-nx", "y"], b"-nx y\n", True),
    (["-n", "-e", "-n", "\\n"], b"\n", True),
    (["a\\tb"], b"a\\tb\n", True),
    (["-l"], b"-l\n", False),
    (["-n", "-l", "x"], b"-l x", False),
]


@pytest.mark.parametrize("args,expected,peer_agrees", CASES)
def test_output(bindir, args, expected, peer_agrees):
    r = kx.run(bindir, "echo", *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, expected, b"")
    if peer_agrees:
        assert subprocess.run(["/bin/echo"] + args, capture_output=True).stdout == expected


def test_closed_standard_output(bindir):
    r = subprocess.run(kx.command(bindir, "echo", "x"), stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, preexec_fn=lambda: os.close(1))
    assert (r.returncode, r.stderr) == (255, b"")


def test_full_output_is_a_failure(bindir):
    with open("/dev/full", "wb") as full:
        r = subprocess.run(kx.command(bindir, "echo", "x"), stdout=full, stderr=subprocess.PIPE)
    assert (r.returncode, r.stderr) == (255, b"")


STAMP = rb"\[tv_sec:(\d{3,}) tv_usec:(\d{6})\] "


@pytest.mark.parametrize("args,printed,logged", [
    (["-l", "booting"], b"booting\n", [b"booting"]),
    (["-l", "a", "b"], b"a b\n", [b"a"]),
    (["-l", "-n"], b"", [b"-n"]),
    (["-l", "-e", "x\\ty"], b"x\ty\n", [b"-e"]),
    (["-l", ""], b"\n", [b""]),
])
def test_boot_tracking(sandbox, args, printed, logged):
    sandbox.write("/var/wzt_boot_track.log", b"earlier\r\n")
    r = sandbox.kx("echo", *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, printed, b"")
    log = sandbox.read("/var/wzt_boot_track.log")
    assert log.startswith(b"earlier\r\n")
    lines = log[len(b"earlier\r\n"):].split(b"\r\n")
    assert lines[-1] == b""
    assert [re.sub(STAMP, b"", line) for line in lines[:-1]] == logged
    assert all(re.match(STAMP, line) for line in lines[:-1])


def test_boot_tracking_times_do_not_go_back(sandbox):
    for i in range(5):
        sandbox.kx("echo", "-l", f"step{i}")
    stamps = [tuple(map(int, m)) for m in
              re.findall(rb"\[tv_sec:(\d+) tv_usec:(\d+)\]", sandbox.read("/var/wzt_boot_track.log"))]
    assert len(stamps) == 5 and stamps == sorted(stamps)


def test_boot_tracking_log_is_not_followed_through_a_link(sandbox):
    sandbox.run("echo original > /etc/kx-target; ln -s /etc/kx-target /var/wzt_boot_track.log",
                check=True)
    r = sandbox.kx("echo", "-l", "planted")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"planted\n", b"")
    assert sandbox.read("/etc/kx-target") == b"original\n"


@pytest.mark.parametrize("plant", ["ln /var/x/target", "mkfifo"])
def test_boot_tracking_log_that_is_not_a_plain_file_is_skipped(sandbox, plant):
    # A second name of another file is not appended to, and a FIFO nobody
    # reads does not stall the boot script.
    sandbox.run(f"mkdir -p /var/x && echo original > /var/x/target && "
                f"{plant} /var/wzt_boot_track.log", check=True)
    r = sandbox.kx("echo", "-l", "planted", timeout=10)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"planted\n", b"")
    assert sandbox.read("/var/x/target") == b"original\n"


def test_log_that_cannot_be_opened_is_skipped(sandbox):
    sandbox.run("mkdir /var/wzt_boot_track.log", check=True)
    r = sandbox.kx("echo", "-l", "x")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"x\n", b"")
