"""makedevs on a device table fixture, into a tmpfs root inside a mount
namespace of the test's own."""
import os
import stat

import pytest

import kx

TABLE = """\
# name type mode uid gid major minor start inc count
/dev d 755 0 0 - - - - -
/dev/tty c 666 0 0 5 0 0 0 0
/dev/ttyS c 620 0 5 4 64 0 1 4
/dev/hd b 640 1 2 3 10 2 2 5
/dev/fifo p 600 7 8
/dev/sub/deep d 2750 3 4
/etc d
/etc/passwd f 600 2 3

   
#comment c 666 0 0 300 0
"""


@pytest.fixture
def root(sandbox):
    sandbox.run("mkdir -p /run/root && mount -t tmpfs -o mode=755 kxroot /run/root", check=True)
    return sandbox


def makedevs(sb, table, *args, root="/run/root"):
    sb.write("/run/table", table)
    return sb.kx("makedevs", *args, "-d", "/run/table", root)


def node(sb, path):
    st = os.lstat(sb.path(path))
    return (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
            os.major(st.st_rdev), os.minor(st.st_rdev))


def test_table_makes_nodes_ranges_and_directories(root):
    root.write("/run/root/etc/passwd", "root:x:0:0::/:/bin/sh\n")
    r = makedevs(root, TABLE)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == b"rootdir=/run/root\ntable='/run/table'\n"
    assert node(root, "/run/root/dev") == (stat.S_IFDIR, 0o755, 0, 0, 0, 0)
    assert node(root, "/run/root/dev/tty") == (stat.S_IFCHR, 0o666, 0, 0, 5, 0)
    for i in range(4):
        assert node(root, f"/run/root/dev/ttyS{i}") == (stat.S_IFCHR, 0o620, 0, 5, 4, 64 + i)
    assert not root.exists("/run/root/dev/ttyS4")
    # Indexes 2 to 4; the minor is minor + index times increment - start.
    for i in (2, 3, 4):
        assert node(root, f"/run/root/dev/hd{i}") == (stat.S_IFBLK, 0o640, 1, 2, 3,
                                                      10 + i * 2 - 2)
    assert not root.exists("/run/root/dev/hd1") and not root.exists("/run/root/dev/hd5")
    assert node(root, "/run/root/dev/fifo")[:4] == (stat.S_IFIFO, 0o600, 7, 8)
    assert node(root, "/run/root/dev/sub/deep")[:4] == (stat.S_IFDIR, 0o2750, 3, 4)
    assert node(root, "/run/root/etc")[:4] == (stat.S_IFDIR, 0o755, 0, 0)
    assert node(root, "/run/root/etc/passwd")[:4] == (stat.S_IFREG, 0o600, 2, 3)
    # Run again over what exists: directories and the file only change owner
    # and mode, nodes already there are reported.
    again = TABLE.replace("/dev d 755 0 0", "/dev d 700 9 9").replace("/dev/tty c", "/tty c")
    r = makedevs(root, again)
    assert r.returncode == 1
    assert node(root, "/run/root/dev")[:4] == (stat.S_IFDIR, 0o700, 9, 9)
    assert r.stderr.decode().splitlines()[0] == (
        "makedevs: line 4: cannot create node /run/root/dev/ttyS0: File exists")


def test_names_and_owners(root):
    r = makedevs(root, "/d1 d 711 root root\n/d2 d 700 nobody nogroup\n/d3 d\n")
    assert (r.returncode, r.stderr) == (0, b"")
    assert node(root, "/run/root/d1")[1:4] == (0o711, 0, 0)
    assert node(root, "/run/root/d2")[2:4] == (65534, 65534)
    assert node(root, "/run/root/d3")[1:4] == (0o755, 0, 0)    # the caller's real ids
    r = makedevs(root, "/d4 d 700 kx-no-such-user 0\n")
    assert (r.stderr.decode(), r.returncode) == (
        "makedevs: unknown user name: kx-no-such-user\n", 1)


@pytest.mark.parametrize("line,message", [
    ("/dev/big c 666 0 0 300 0 0 0 0", "line 1 invalid: '/dev/big c 666 0 0 300 0 0 0 0'"),
    ("/dev/big c 666 0 0 1 256", "line 1 invalid: '/dev/big c 666 0 0 1 256'"),
    ("/dev/r c 666 0 0 1 1 0 1 -1", "line 1 invalid: '/dev/r c 666 0 0 1 1 0 1 -1'"),
    ("lonely", "line 1 invalid: 'lonely'"),
    ("/dev/x q 666 0 0 1 1", "line 1: unsupported file type q"),
    ("/missing f 644 0 0",
     "line 1: regular file '/run/root/missing' does not exist: No such file or directory"),
    ("/ f 644 0 0",
     "line 1: regular file '/run/root/' does not exist: Is a directory"),
    ("/../escape d 755 0 0", "line 1 invalid: '/../escape d 755 0 0'"),
    ("dev/../../escape c 666 0 0 1 3", "line 1 invalid: 'dev/../../escape c 666 0 0 1 3'"),
    ("/nodir/tty c 666 0 0 1 3",
     "line 1: cannot create node /run/root/nodir/tty: No such file or directory"),
])
def test_invalid_and_failing_lines(root, line, message):
    r = makedevs(root, line + "\n/after d 700 0 0\n")
    assert (r.stderr.decode(), r.returncode) == (f"makedevs: {message}\n", 1)
    assert root.exists("/run/root/after")       # the next line still runs
    assert not root.exists("/run/escape")


def test_planted_links_are_not_followed(root):
    root.run("mkdir -p /run/victim-dir /run/root/dev && echo keep > /run/victim && "
             "chmod 644 /run/victim && chmod 755 /run/victim-dir && "
             "ln -s /run/victim /run/root/dev/ttyS0 && ln -s /run/victim /run/root/file && "
             "ln -s /run/victim-dir /run/root/dir && ln -s /run/victim /run/root/dev/one",
             check=True)
    r = makedevs(root, "/dev/ttyS c 666 5 5 4 64 0 1 2\n/file f 600 5 5\n/dir d 700 5 5\n"
                       "/dev/one c 600 5 5 1 3\n")
    loop = "Too many levels of symbolic links"
    assert r.returncode == 1
    assert r.stderr.decode().splitlines() == [
        "makedevs: line 1: cannot create node /run/root/dev/ttyS0: File exists",
        f"makedevs: line 1: chmod failed for /run/root/dev/ttyS0: {loop}",
        "makedevs: line 2: regular file '/run/root/file' does not exist: Invalid argument",
        f"makedevs: line 3: chmod failed for /run/root/dir: {loop}",
        "makedevs: line 4: cannot create node /run/root/dev/one: File exists",
    ]
    assert node(root, "/run/root/dev/ttyS1") == (stat.S_IFCHR, 0o666, 5, 5, 4, 65)
    assert node(root, "/run/victim")[1:4] == (0o644, 0, 0)
    assert node(root, "/run/victim-dir")[1:4] == (0o755, 0, 0)
    assert node(root, "/run/root/dir")[0] == stat.S_IFLNK


def test_table_from_standard_input_and_relative_root(root):
    r = root.run("cd /run && exec " + " ".join(kx.command(root.bindir, "makedevs", "root")),
                 input="/null c 666 0 0 1 3\n")
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == b"rootdir=root\ntable=<stdin>\n"
    assert node(root, "/run/root/null") == (stat.S_IFCHR, 0o666, 0, 0, 1, 3)


def test_usage_errors(root):
    r = root.kx("makedevs")
    assert (r.stderr.decode(), r.returncode) == ("makedevs: root directory not specified\n", 1)
    r = makedevs(root, "", root="/run/nowhere")
    assert (r.stderr.decode(), r.returncode) == (
        "makedevs: chdir(/run/nowhere): No such file or directory\n", 1)
    r = root.kx("makedevs", "-d", "/run/no-table", "/run/root")
    assert (r.stderr.decode(), r.returncode) == (
        "makedevs: can't open '/run/no-table': No such file or directory\n", 1)
