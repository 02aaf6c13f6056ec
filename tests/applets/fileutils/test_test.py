"""test, [ and [[, side by side with dash's test builtin and coreutils' test.

Deliberate differences (peer flags below say which peer agrees):
- numbers are signed 32-bit: 2147483648 is "out of range" (both peers take
  it), and an empty number is 0 (both peers refuse it);
- "<" and ">" compare strings (coreutils' test does not have them);
- with one operand after a lone "(", or an "-a"/"-o" with nothing after it,
  the expression is a syntax error (dash says false);
- "[[" takes the same expressions as "[" and needs "]]".
"""
import os
import pty
import socket
import subprocess
import tempfile

import pytest

import kx
from test_cp_rm import AS_NOBODY, public_bindir  # noqa: F401 (fixture)

D, C = "dash", "coreutils"

# (arguments, status, message, peers that agree on the status)
CASES = [
    ([], 1, b"", {D, C}),
    (["-f"], 0, b"", {D, C}),
    ([""], 1, b"", {D, C}),
    (["!"], 0, b"", {D, C}),
    (["!", ""], 0, b"", {D, C}),
    (["!", "x"], 1, b"", {D, C}),
    (["!", "=", "=", "="], 1, b"", {D, C}),
    (["=", "=", "="], 0, b"", {D, C}),
    (["-n", "=", "x"], 1, b"", {D, C}),
    (["1", "-eq", "01"], 0, b"", {D, C}),
    ([" 5 ", "-eq", "5"], 0, b"", {D, C}),
    (["-5", "-lt", "+3"], 0, b"", {D, C}),
    (["2147483647", "-gt", "-2147483648"], 0, b"", {D, C}),
    (["", "-eq", "0"], 0, b"", set()),
    (["a", "-eq", "1"], 2, b"test: a: bad number\n", {D, C}),
    (["1", "-eq", "1x"], 2, b"test: 1x: bad number\n", {D, C}),
    (["99999999999", "-gt", "1"], 2, b"test: 99999999999: out of range\n", set()),
    (["2147483648", "-gt", "1"], 2, b"test: 2147483648: out of range\n", set()),
    (["1", "-eq", "1", "-o", "a", "-eq", "1"], 2, b"test: a: bad number\n", {D, C}),
    (["x", "y"], 2, b"test: y: unknown operand\n", {D, C}),
    (["!", "-a", "x"], 2, b"test: x: unknown operand\n", {D, C}),
    (["(", "-n", "x"], 2, b"test: closing paren expected\n", {D, C}),
    (["(", ")"], 2, b"test: closing paren expected\n", {C}),
    (["x", "="], 2, b"test: =: argument expected\n", {D, C}),
    (["x", "-a"], 2, b"test: argument expected\n", {C}),
    (["-t", "x"], 2, b"test: x: bad number\n", {D, C}),
    (["-z", ""], 0, b"", {D, C}),
    (["-n"], 0, b"", {D, C}),
    (["(", "x", ")"], 0, b"", {D, C}),
    (["!", "!", "x"], 0, b"", {D, C}),
    (["x", "-a", ""], 1, b"", {D, C}),
    (["", "-o", "x"], 0, b"", {D, C}),
    (["a", "=", "a", "-a", "(", "b", "!=", "c", ")"], 0, b"", {D, C}),
    (["!", "(", "x", ")", "-o", "y"], 0, b"", {D, C}),
    (["abc", "<", "abd"], 0, b"", {D}),
    (["b", ">", "a"], 0, b"", {D}),
    (["\xff", ">", "a"], 0, b"", {D}),   # bytes compare unsigned
    (["x", "==", "x"], 0, b"", set()),
    (["x", "!=", "x"], 1, b"", {D, C}),
    (["-e", ""], 1, b"", {D, C}),
    (["-d", "/"], 0, b"", {D, C}),
    (["-L", "dangling"], 0, b"", {D, C}),
    (["-h", "link"], 0, b"", {D, C}),
    (["-e", "dangling"], 1, b"", {D, C}),
    (["-f", "link"], 0, b"", {D, C}),
    (["-s", "file"], 0, b"", {D, C}),
    (["-s", "empty"], 1, b"", {D, C}),
    (["-p", "fifo"], 0, b"", {D, C}),
    (["-S", "sock"], 0, b"", {D, C}),
    (["-c", "/dev/null"], 0, b"", {D, C}),
    (["-b", "/dev/null"], 1, b"", {D, C}),
    (["-u", "suid"], 0, b"", {D, C}),
    (["-g", "suid"], 0, b"", {D, C}),
    (["-k", "sticky"], 0, b"", {D, C}),
    (["-k", "file"], 1, b"", {D, C}),
    (["-x", "file"], 1, b"", {D, C}),     # root, but no execute bit anywhere
    (["-x", "suid"], 0, b"", {D, C}),
    (["-r", "file"], 0, b"", {D, C}),
    (["-O", "file"], 0, b"", {D, C}),
    (["-G", "file"], 0, b"", {D, C}),
    (["file", "-nt", "empty"], 0, b"", {D, C}),
    (["empty", "-ot", "file"], 0, b"", {D, C}),
    (["file", "-nt", "missing"], 1, b"", {D}),
    (["file", "-ef", "link"], 0, b"", {D, C}),
    (["file", "-ef", "empty"], 1, b"", {D, C}),
    (["-f", "file", "-a"], 2, b"test: argument expected\n", {C}),
]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("t")
    (d / "file").write_text("x")
    os.chmod(d / "file", 0o644)
    (d / "empty").write_text("")
    os.utime(d / "empty", (1000, 1000))
    os.symlink("nowhere", d / "dangling")
    os.symlink("file", d / "link")
    os.mkfifo(d / "fifo")
    (d / "suid").write_text("")
    os.chmod(d / "suid", 0o6755)
    (d / "sticky").mkdir()
    os.chmod(d / "sticky", 0o1777)
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(d / "sock"))
    yield d
    s.close()


@pytest.mark.parametrize("args,status,message,peers", CASES)
def test_expressions(bindir, files, args, status, message, peers):
    r = kx.run(bindir, "test", *args, cwd=files)
    assert (r.returncode, r.stderr) == (status, message)
    r = kx.run(bindir, "[", *args, "]", cwd=files)
    assert (r.returncode, r.stderr) == (status, message.replace(b"test:", b"[:"))
    r = kx.run(bindir, "[[", *args, "]]", cwd=files)
    assert r.returncode == status
    bargs = [a.encode("latin-1") for a in args]
    if D in peers:
        dash = subprocess.run([b"dash", b"-c", b'test "$@"', b"dash"] + bargs, cwd=files,
                              capture_output=True)
        assert dash.returncode == status
    if C in peers:
        core = subprocess.run([b"/usr/bin/test"] + bargs, cwd=files, capture_output=True)
        assert core.returncode == status


@pytest.mark.parametrize("applet,args,message", [
    ("[", ["x"], b"[: missing ]\n"),
    ("[", [], b"[: missing ]\n"),
    ("[", ["x", "]]"], b"[: missing ]\n"),
    ("[[", ["x", "]"], b"[[: missing ]]\n"),
])
def test_missing_bracket(bindir, applet, args, message):
    r = kx.run(bindir, applet, *args)
    assert (r.returncode, r.stderr) == (2, message)


def test_terminal_descriptor(bindir):
    pid, fd = pty.fork()
    if pid == 0:
        argv = kx.command(bindir, "test", "-t", "0", "-a", "-t", "1")
        os.execvp(argv[0], argv)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    assert os.waitstatus_to_exitcode(status) == 0
    assert kx.run(bindir, "test", "-t", "0").returncode == 1   # /dev/null is no terminal


@pytest.mark.parametrize("args,status", [
    (["-r", "mine"], 0), (["-w", "mine"], 1), (["-x", "mine"], 0),   # owner bits r-x
    (["-r", "group"], 1), (["-w", "group"], 0),                       # group bits -w-, via a supplementary group
    (["-r", "other"], 0), (["-w", "other"], 1), (["-x", "other"], 1),  # other bits r--
])
def test_access_by_ownership(public_bindir, args, status):
    with tempfile.TemporaryDirectory(dir="/tmp") as d:
        os.chmod(d, 0o755)
        for name, uid, gid, mode in (("mine", 65534, 0, 0o507), ("group", 0, 4242, 0o024),
                                     ("other", 0, 0, 0o774)):
            p = os.path.join(d, name)
            open(p, "w").close()
            os.chown(p, uid, gid)
            os.chmod(p, mode)
        user = ["setpriv", "--reuid=65534", "--regid=65534", "--groups=4242"]
        argv = user + kx.command(public_bindir, "test", *[os.path.join(d, a) if a in
                                                           ("mine", "group", "other") else a
                                                           for a in args])
        assert subprocess.run(argv, timeout=20).returncode == status
        peer = subprocess.run(user + ["dash", "-c", 'test "$@"', "dash"] +
                              [os.path.join(d, a) if a in ("mine", "group", "other") else a
                               for a in args], timeout=20)
        assert peer.returncode == status
