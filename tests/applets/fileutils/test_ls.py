"""ls on a fresh tmpfs with TZ fixed, side by side with coreutils' ls -U
(directory order) where the two agree.

Deliberate differences from coreutils, checked below:
- owners and groups are always numbers, in fixed-width columns;
- -x cancels -a and -d (but not -A); -l1 keeps the long fields but drops the
  owner column; -e shows the whole 24-character date;
- in the long and one-per-line layouts an operand that is a link to a
  directory is shown as the link (in columns it is followed);
- a date that cannot be broken down shows the count of seconds.
"""
import fcntl
import os
import pty
import re
import select
import shlex
import struct
import subprocess
import termios
import time

import pytest

import kx
from test_cp_rm import AS_NOBODY, public_bindir  # noqa: F401 (fixture)

ENV = {"TZ": "UTC0", "PATH": os.environ["PATH"], "LC_ALL": "C"}
OLD = 978307200          # 2001-01-01 00:00:00


@pytest.fixture
def tree(sandbox):
    sb = sandbox
    sb.run("""set -e; mkdir -p /run/t && mount -t tmpfs -o mode=755 t /run/t; cd /run/t
        mkdir d d/sub sticky; chmod 1777 sticky
        echo hello > d/file; : > d/empty; printf x > d/.hidden
        ln -s file d/link; ln -s nowhere d/dangling; ln -s sub d/dirlink
        mkfifo d/fifo; mknod d/null c 1 3; mknod d/blk b 7 200
        touch d/suid; chmod 4755 d/suid; touch d/sgid; chmod 2644 d/sgid
        truncate -s 4294967299 d/big
        ln d/file d/hard
        echo x > plain""", check=True, env=ENV)
    for name in ("file", "empty", ".hidden", "sub", "fifo", "null", "blk", "suid", "sgid",
                 "big", "link", "dangling", "dirlink", ""):
        os.utime(sb.path(f"/run/t/d/{name}"), (OLD - 3600, OLD), follow_symlinks=False)
    return sb


def in_dir(argv, cwd="/run/t"):
    return ["sh", "-c", 'cd "$0" && exec "$@"', cwd] + list(argv)


def ours(sb, *args, env=None):
    return sb.run(in_dir(kx.command(sb.bindir, "ls", *args)), env=env or ENV)


def peer(sb, *args):
    return sb.run(in_dir(["/bin/ls", "-U"] + list(args)), env=ENV)


@pytest.mark.parametrize("args,peer_args", [
    ([], ["-1"]),
    (["d"], ["-1", "d"]),
    (["-a", "d"], ["-1a", "d"]),
    (["-A", "d"], ["-1A", "d"]),
    (["-xA", "d"], ["-1A", "d"]),
    (["-ax", "d"], ["-1", "d"]),          # -x cancels -a here
    (["-d", "d", "plain"], ["-1d", "d", "plain"]),
    (["-1", "d/file", "d/link", "d"], ["-1", "d/file", "d/link", "d"]),
    (["d", "sticky", "plain"], ["-1", "d", "sticky", "plain"]),
])
def test_names_match_coreutils(tree, args, peer_args):
    r = ours(tree, *args)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == peer(tree, *peer_args).stdout


def long_fields(line):
    """Mode, links, owner, group, size or device, date, name and target of
    one long line, whichever program printed it."""
    m = re.match(rb"(\S{10})\.?\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+,\s*\d+|\d+)\s+(\w{3}\s+\d+\s+[\d:]+)\s(.*)$",
                 line)
    assert m, line
    fields = list(m.groups())
    fields[4] = re.sub(rb"\s+", b" ", fields[4])
    fields[5] = re.sub(rb"\s+", b" ", fields[5])
    return fields


def test_long_listing_matches_coreutils(tree):
    r = ours(tree, "-l", "d")
    assert (r.returncode, r.stderr) == (0, b"")
    p = peer(tree, "-ln", "--time-style=+%b %e  %Y", "d")
    ours_lines = r.stdout.splitlines()
    peer_lines = [l for l in p.stdout.splitlines() if not l.startswith(b"total")]
    assert [long_fields(l) for l in ours_lines] == [long_fields(l) for l in peer_lines]
    text = r.stdout.decode()
    # Exact columns for a few kinds.
    assert "-rw-r--r--    2 0        0               6 Jan  1  2001 file\n" in text
    assert "lrwxrwxrwx    1 0        0               4 Jan  1  2001 link -> file\n" in text
    assert "crw-r--r--    1 0        0          1,   3 Jan  1  2001 null\n" in text
    assert "brw-r--r--    1 0        0          7, 200 Jan  1  2001 blk\n" in text
    assert "-rw-r--r--    1 0        0       4294967299 Jan  1  2001 big\n" in text
    assert "-rwsr-xr-x" in text and "-rw-r-Sr--" in text and "prw-r--r--" in text
    # -ln prints the same as -l.
    assert ours(tree, "-ln", "d").stdout == r.stdout


def test_long_variants(tree):
    out = ours(tree, "-l1", "d/file").stdout
    assert out == b"-rw-r--r--    2         6 Jan  1  2001 d/file\n"
    out = ours(tree, "-le", "d/file").stdout
    assert out == b"-rw-r--r--    2 0        0               6 Mon Jan  1 00:00:00 2001 d/file\n"
    # -u shows the access time (an hour earlier), -c the change time (now).
    assert ours(tree, "-lue", "d/file").stdout.endswith(b"Sun Dec 31 23:00:00 2000 d/file\n")
    changed = ours(tree, "-lc", "d/file").stdout.decode()
    assert time.strftime("%b %e", time.gmtime()) in changed
    # -L describes what the link points to, without an arrow.
    assert ours(tree, "-lL", "d/link").stdout == \
        b"-rw-r--r--    2 0        0               6 Jan  1  2001 d/link\n"
    r = ours(tree, "-lL", "d/dangling")
    assert r.returncode == 1 and r.stderr == b"ls: d/dangling: No such file or directory\n"
    # A link to a directory: shown as the link in long form, followed with -L.
    assert ours(tree, "-l", "d/dirlink").stdout.endswith(b"d/dirlink -> sub\n")
    assert ours(tree, "-lL", "d/dirlink").stdout == b""   # the empty directory's listing
    ino = os.lstat(tree.path("/run/t/d/file")).st_ino
    assert ours(tree, "-is1", "d/file").stdout == b"%7d    4 d/file\n" % ino
    # Options without effect.
    assert ours(tree, "-gkt1", "d").stdout == ours(tree, "-1", "d").stdout


def test_ids_past_31_bits(tree):
    """Owner and group numbers are unsigned 32-bit values on both targets."""
    os.chown(tree.path("/run/t/plain"), 4000000000, 4294967294)
    os.utime(tree.path("/run/t/plain"), (OLD, OLD))
    assert ours(tree, "-ln", "plain").stdout == \
        b"-rw-r--r--    1 4000000000 4294967294        2 Jan  1  2001 plain\n"


def test_headings_and_failures(tree, public_bindir):
    r = ours(tree, "plain", "d/sub", "missing", "sticky")
    assert r.returncode == 1
    assert r.stdout == b"plain\n\nd/sub:\n\nsticky:\n"
    assert r.stderr == b"ls: missing: No such file or directory\n"
    r = ours(tree, "d/sub", "sticky")
    assert r.stdout == b"d/sub:\n\nsticky:\n"
    tree.run("mkdir /run/t/closed; touch /run/t/closed/x; chmod 700 /run/t/closed", check=True)
    r = tree.run(AS_NOBODY + kx.command(public_bindir, "ls", "/run/t/closed", "/run/t/plain"),
                 env=ENV)
    assert r.returncode == 1
    assert r.stdout == b"/run/t/plain\n\n/run/t/closed:\n"
    assert r.stderr == b"ls: can't open '/run/t/closed': Permission denied\n"


@pytest.mark.parametrize("offset,shows_time", [
    (-3600, True), (-15767000, True), (-15769000, False), (800, True), (1000, False)])
def test_recent_dates_show_the_time(tree, offset, shows_time):
    # From the time of the test itself: the suite may have started minutes ago.
    when = int(time.time()) + offset
    os.utime(tree.path("/run/t/plain"), (when, when))
    out = ours(tree, "-l", "plain").stdout.decode()
    tm = time.gmtime(when)
    expected = time.strftime("%H:%M", tm) if shows_time else f" {tm.tm_year}"
    assert f"{time.strftime('%b %e', tm)} {expected} plain\n" in out


def test_date_beyond_the_calendar(tree):
    os.utime(tree.path("/run/t/plain"), (2**62, 2**62))
    r = ours(tree, "-l", "plain")
    if kx.TARGET == "mips":   # a 32-bit time cannot hold it: the status is refused
        assert r.returncode == 1 and b"plain" in r.stderr
        return
    assert r.returncode == 0
    assert r.stdout == b"-rw-r--r--    1 0        0               2 4611686018427387904 plain\n"
    assert ours(tree, "-le", "plain").stdout.endswith(b"     4611686018427387904 plain\n")


def test_columns(tree):
    tree.run("mkdir /run/t/c; cd /run/t/c; for i in $(seq 20); do touch n$i; done; touch abcdefgh",
             check=True)
    env = dict(ENV, COLUMNS="80")
    names = ours(tree, "-1", "c").stdout.split()
    assert len(names) == 21
    out = ours(tree, "-C", "c", env=env).stdout
    rows = out.split(b"\n")[:-1]
    # Names of up to 8 characters: 8 columns of width 10 in 80.
    assert len(rows) == 3
    expect = []
    for r in range(3):
        cells = [names[r + c * 3] for c in range(8) if r + c * 3 < 21]
        expect.append(b"".join(n.ljust(10) for n in cells[:-1]) + cells[-1])
    assert rows == expect
    across = ours(tree, "-Cx", "c", env=env).stdout.split(b"\n")[:-1]
    assert across[0].split() == names[:8]
    narrow = ours(tree, "-C", "c", env=dict(ENV, COLUMNS="25")).stdout.split(b"\n")[:-1]
    assert len(narrow) == 11 and all(len(r.split()) <= 2 for r in narrow)


def run_on_terminal(argv, columns, cwd):
    pid, fd = pty.fork()
    if pid == 0:
        # The size is set here, before the program can ask for it.
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        os.chdir(cwd)
        os.environ.clear()
        os.environ.update(ENV)
        os.execvp(argv[0], argv)
    out = b""
    deadline = time.time() + 20
    while time.time() < deadline:
        if select.select([fd], [], [], 0.2)[0]:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
    os.waitpid(pid, 0)
    os.close(fd)
    return out.replace(b"\r\n", b"\n")


def test_terminal_width_and_unprintable_names(tree):
    tree.run("mkdir /run/t/u; cd /run/t/u; touch \"$(printf 'a\\tb')\" \"$(printf 'c\\033[2Jd')\" "
             "\"$(printf 'e\\nf')\" \"$(printf 'g\\377h')\"; ln -s \"$(printf 'x\\ty')\" link",
             check=True)
    piped = ours(tree, "-1", "u").stdout
    assert sorted(piped.split(b"\n")[:-1]) == sorted([b"a\tb", b"c\033[2Jd", b"e", b"f",
                                                       b"g\377h", b"link"])
    root = str(tree.path("/run/t"))
    shown = run_on_terminal(kx.command(tree.bindir, "ls", "-1", "u"), 80, root)
    assert sorted(shown.split(b"\n")[:-1]) == sorted([b"a?b", b"c?[2Jd", b"e?f", b"g?h", b"link"])
    shown = run_on_terminal(kx.command(tree.bindir, "ls", "-l", "u/link"), 80, root)
    assert shown.endswith(b"u/link -> x?y\n")
    tree.run("mkdir /run/t/w; cd /run/t/w; for i in $(seq 12); do touch name$i; done", check=True)
    wide = run_on_terminal(kx.command(tree.bindir, "ls", "w"), 200, root).split(b"\n")[:-1]
    narrow = run_on_terminal(kx.command(tree.bindir, "ls", "w"), 30, root).split(b"\n")[:-1]
    assert len(wide) == 1 and len(narrow) == 4   # width 8 + 2: 20 and 3 columns


def test_output_that_cannot_be_written_is_a_failure(bindir):
    with open("/dev/full", "wb") as full:
        for applet, args in (("ls", ["-l", "/"]), ("date", [])):
            r = subprocess.run(kx.command(bindir, applet, *args), stdout=full,
                               stderr=subprocess.PIPE, timeout=30)
            assert (r.returncode, r.stderr) == (
                1, f"{applet}: standard output: No space left on device\n".encode())
