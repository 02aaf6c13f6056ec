"""cp and rm, side by side with coreutils where the two agree.

Deliberate differences from coreutils, checked below:
- cp without -f asks before replacing an existing destination even when
  standard input is not a terminal (coreutils replaces silently); at end of
  input nothing is replaced and the status stays 0.
- cp -R into itself and rm of "." or ".." use this system's own texts.
"""
import os
import pathlib
import pty
import select
import stat
import subprocess
import tempfile
import time

import pytest

import kx


def tree_of(root):
    """(relative path, type, permissions, content or link target) for every entry."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in sorted(dirnames + filenames):
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            rel = os.path.relpath(full, root)
            if stat.S_ISLNK(st.st_mode):
                detail = os.readlink(full)
            elif stat.S_ISREG(st.st_mode):
                detail = open(full, "rb").read()
            elif stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                detail = st.st_rdev
            else:
                detail = None
            found.append((rel, stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), detail))
    return sorted(found)


def make_sample(sb, root):
    """A tree with every kind of entry, built inside the sandbox."""
    sb.run(f"""set -e; mkdir -p {root}/sub/deep {root}/empty
        printf 'hello\\n' > {root}/file; chmod 640 {root}/file
        printf 'x' > {root}/sub/deep/x; chmod 6755 {root}/sub/deep/x
        chmod 750 {root}/sub
        ln -s file {root}/link; ln -s missing {root}/dangling; ln -s ../sub {root}/sub/deep/up
        ln -s loop2 {root}/loop1; ln -s loop1 {root}/loop2
        mkfifo -m 600 {root}/fifo; mknod -m 640 {root}/null c 1 3
        touch -d 2001-02-03T04:05:06 {root}/file""", check=True)


AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


@pytest.fixture(scope="module")
def public_bindir():
    """Applet links that an unprivileged user can reach."""
    with tempfile.TemporaryDirectory(dir="/tmp") as tmp:
        os.chmod(tmp, 0o755)
        yield kx.make_bindir(pathlib.Path(tmp) / "bin")


@pytest.fixture
def tmpfs(sandbox):
    sandbox.run("mkdir -p /run/t && mount -t tmpfs -o mode=755 t /run/t", check=True)
    return sandbox


@pytest.mark.parametrize("opts", [["-R"], ["-a"], ["-Rp"]])
def test_recursive_copy_matches_coreutils(tmpfs, opts):
    sb = tmpfs
    make_sample(sb, "/run/t/src")
    ours = sb.kx("cp", *opts, "/run/t/src", "/run/t/ours")
    peer = sb.run(["/bin/cp"] + opts + ["/run/t/src", "/run/t/peer"])
    assert ours.returncode == peer.returncode == 0, ours.stderr
    assert ours.stderr == b""
    ours_tree, peer_tree = tree_of(sb.path("/run/t/ours")), tree_of(sb.path("/run/t/peer"))
    assert ours_tree == peer_tree
    # Without -p the set-id bits are gone, as with coreutils.
    deep = [e for e in ours_tree if e[0] == "sub/deep/x"][0]
    assert deep[2] == (0o6755 if opts != ["-R"] else 0o755)
    if opts != ["-R"]:
        for rel in ("file", "sub", "sub/deep/x"):
            a = os.lstat(sb.path(f"/run/t/ours/{rel}"))
            b = os.lstat(sb.path(f"/run/t/src/{rel}"))
            assert a.st_mtime_ns == b.st_mtime_ns, rel


def test_link_handling(tmpfs):
    sb = tmpfs
    make_sample(sb, "/run/t/s")
    # -d copies the link itself, plain cp copies the data behind it.
    assert sb.kx("cp", "-d", "/run/t/s/link", "/run/t/l1").returncode == 0
    assert os.readlink(sb.path("/run/t/l1")) == "file"
    assert sb.kx("cp", "/run/t/s/link", "/run/t/l2").returncode == 0
    assert sb.read("/run/t/l2") == b"hello\n"
    # A dangling link without -d cannot be followed.
    r = sb.kx("cp", "/run/t/s/dangling", "/run/t/l3")
    assert r.returncode == 1 and b"cannot stat '/run/t/s/dangling'" in r.stderr
    # -s and -l make links instead of copies.
    assert sb.kx("cp", "-s", "/run/t/s/file", "/run/t/sym").returncode == 0
    assert os.readlink(sb.path("/run/t/sym")) == "/run/t/s/file"
    assert sb.kx("cp", "-l", "/run/t/s/file", "/run/t/hard").returncode == 0
    assert os.stat(sb.path("/run/t/hard")).st_ino == os.stat(sb.path("/run/t/s/file")).st_ino
    # A destination link is replaced, never written through.
    sb.run("echo keep > /run/t/victim; ln -s victim /run/t/trap", check=True)
    assert sb.kx("cp", "-f", "/run/t/s/file", "/run/t/trap").returncode == 0
    assert sb.read("/run/t/victim") == b"keep\n"
    assert sb.read("/run/t/trap") == b"hello\n" and not os.path.islink(sb.path("/run/t/trap"))


@pytest.mark.parametrize("args,message", [
    (["-R", "/run/t/d", "/run/t/d/sub"], b"recursion detected, omitting directory '/run/t/d/sub/d'"),
    (["/run/t/d", "/run/t/x"], b"omitting directory '/run/t/d'"),
    (["/run/t/d/f", "/run/t/d/f"], b"'/run/t/d/f' and '/run/t/d/f' are the same file"),
    (["-R", "/run/t/d", "/run/t/d/f", "/run/t/d/f"],
     b"cannot stat '/run/t/d/f/d': Not a directory"),
    (["-R", "/run/t/d2", "/run/t/e"], b"target '/run/t/e/d2' is not a directory"),
    (["/run/t/d/f", "/run/t/nodir/y"], b"can't open '/run/t/nodir/y': No such file or directory"),
])
def test_copy_failures(tmpfs, args, message):
    sb = tmpfs
    sb.run("mkdir -p /run/t/d/sub /run/t/d2 /run/t/e; echo f > /run/t/d/f; echo g > /run/t/d2/g; "
           "echo e > /run/t/e/d2", check=True)
    r = sb.kx("cp", *args)
    assert r.returncode == 1
    assert message in r.stderr
    assert sb.read("/run/t/d/f") == b"f\n"


def test_copy_into_itself_stops(tmpfs):
    sb = tmpfs
    sb.run("mkdir -p /run/t/d/sub; echo f > /run/t/d/f", check=True)
    r = sb.kx("cp", "-R", "/run/t/d", "/run/t/d/sub")
    assert r.returncode == 1
    # One level of copy, then the walk reaches its own copy and stops.
    assert sb.read("/run/t/d/sub/d/f") == b"f\n"
    assert not sb.exists("/run/t/d/sub/d/sub/d")


@pytest.mark.parametrize("answer,replaced", [(None, False), ("n\n", False), ("  y\n", True),
                                             ("Yes please\n", True), ("x y\n", False)])
def test_overwrite_question_on_a_pipe(tmp_path, bindir, answer, replaced):
    (tmp_path / "a").write_text("new\n")
    (tmp_path / "b").write_text("old\n")
    r = kx.run(bindir, "cp", tmp_path / "a", tmp_path / "b", input=answer)
    assert r.returncode == 0
    assert r.stderr == f"cp: overwrite '{tmp_path}/b'? ".encode()
    assert (tmp_path / "b").read_text() == ("new\n" if replaced else "old\n")


def test_force_replaces_in_place(tmp_path, bindir):
    (tmp_path / "a").write_text("new\n")
    (tmp_path / "b").write_text("old and longer\n")
    before = os.stat(tmp_path / "b").st_ino
    r = kx.run(bindir, "cp", "-f", tmp_path / "a", tmp_path / "b")
    assert r.returncode == 0 and r.stderr == b""
    assert (tmp_path / "b").read_text() == "new\n"
    assert os.stat(tmp_path / "b").st_ino == before


def run_on_pty(argv, answers, timeout=20):
    """Runs argv with a terminal as standard input and error; each time the
    output ends with "? " the next answer is typed.  Returns (status, output)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    out = b""
    answers = list(answers)
    deadline = time.time() + timeout
    while time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
            if out.endswith(b"? ") and answers:
                os.write(fd, answers.pop(0).encode())
    else:
        os.kill(pid, 9)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), out


def test_questions_on_a_terminal(public_bindir):
    with tempfile.TemporaryDirectory(dir="/tmp") as tmp:
        questions_on_a_terminal(pathlib.Path(tmp), public_bindir)


def questions_on_a_terminal(tmp_path, bindir):
    (tmp_path / "a").write_text("new\n")
    (tmp_path / "b").write_text("old\n")
    code, out = run_on_pty(kx.command(bindir, "cp", tmp_path / "a", tmp_path / "b"), ["y\n"])
    assert code == 0 and b"cp: overwrite '" in out
    assert (tmp_path / "b").read_text() == "new\n"
    # rm asks about a write-protected file only on a terminal.
    (tmp_path / "ro").write_text("x")
    os.chmod(tmp_path / "ro", 0o444)
    os.chmod(tmp_path, 0o777)
    code, out = run_on_pty(AS_NOBODY + kx.command(bindir, "rm", tmp_path / "ro"), ["n\n"])
    assert code == 0 and f"rm: remove '{tmp_path}/ro'? ".encode() in out
    assert (tmp_path / "ro").exists()
    r = subprocess.run(AS_NOBODY + kx.command(bindir, "rm", tmp_path / "ro"),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    assert r.returncode == 0 and r.stderr == b"" and not (tmp_path / "ro").exists()


def test_rm_interactive_asks_for_everything(tmp_path, bindir):
    d = tmp_path / "d"
    (d / "s").mkdir(parents=True)
    (d / "f").write_text("x")
    (d / "s" / "g").write_text("y")
    r = kx.run(bindir, "rm", "-ri", d, input="n\n")
    assert (r.returncode, r.stderr) == (0, f"rm: descend into directory '{d}'? ".encode())
    assert (d / "s" / "g").exists()
    r = kx.run(bindir, "rm", "-ri", d, input="y\n" * 6)
    questions = sorted(r.stderr.decode().split("? "))
    assert questions == sorted(["", f"rm: descend into directory '{d}'", f"rm: remove '{d}/f'",
                                f"rm: descend into directory '{d}/s'", f"rm: remove '{d}/s/g'",
                                f"rm: remove directory '{d}/s'", f"rm: remove directory '{d}'"])
    assert r.returncode == 0 and not d.exists()


@pytest.mark.parametrize("args,status,message", [
    (["nope"], 1, b"rm: cannot remove 'nope': No such file or directory\n"),
    (["-f", "nope"], 0, b""),
    (["-f"], 0, b""),
    (["d"], 1, b"rm: d: is a directory\n"),
    (["-r", "d/.."], 1, b"rm: cannot remove '.' or '..'\n"),
    (["-r", "d/./"], 1, b"rm: cannot remove '.' or '..'\n"),
    (["-if", "nope"], 0, b""),
])
def test_rm_messages(tmp_path, bindir, args, status, message):
    (tmp_path / "d").mkdir()
    r = kx.run(bindir, "rm", *args, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (status, message)
    assert (tmp_path / "d").is_dir()
    # coreutils agrees on the outcome (its texts differ).
    peer = subprocess.run(["/bin/rm"] + args, cwd=tmp_path, capture_output=True,
                          stdin=subprocess.DEVNULL)
    assert peer.returncode == status and (tmp_path / "d").is_dir()


def test_rm_without_operands_is_usage(bindir):
    r = kx.run(bindir, "rm")
    assert (r.returncode, r.stdout) == (1, b"")


def test_rm_recursive_keeps_link_targets(tmpfs, public_bindir):
    sb = tmpfs
    make_sample(sb, "/run/t/src")
    sb.run("mkdir /run/t/outside; echo keep > /run/t/outside/k; "
           "ln -s /run/t/outside /run/t/src/sub/out", check=True)
    r = sb.kx("rm", "-r", "/run/t/src")
    assert (r.returncode, r.stderr) == (0, b"")
    assert not sb.exists("/run/t/src")
    assert sb.read("/run/t/outside/k") == b"keep\n"
    # An unreadable directory: a warning and status 1, like coreutils.
    sb.run("mkdir -p /run/t/u/in; touch /run/t/u/in/f", check=True)
    r = sb.run(AS_NOBODY + kx.command(public_bindir, "rm", "-rf", "/run/t/u"))
    assert r.returncode == 1 and b"/run/t/u" in r.stderr


SWAPPER = r"""
import ctypes, os, sys, time
root, outside, until = sys.argv[1], sys.argv[2], time.time() + float(sys.argv[3])
libc = ctypes.CDLL(None, use_errno=True)
a, b = os.path.join(root, "a").encode(), os.path.join(root, "b").encode()
os.symlink(outside, b)
print("swapping", flush=True)
while time.time() < until:
    libc.renameat2(-100, a, -100, b, 2)   # RENAME_EXCHANGE: a and b trade places
"""


@pytest.mark.parametrize("applet", ["rm", "cp"])
def test_swapped_directory_is_not_followed(tmpfs, applet):
    """A directory swapped back and forth with a link to a directory holding
    the same names: nothing there is removed, and none of its data copied."""
    sb = tmpfs
    names = " ".join(f"f{i}" for i in range(1000))
    sb.run(f"mkdir -p /run/t/outside; cd /run/t/outside; for n in {names}; do echo secret > $n; done",
           check=True)
    sb.write("/run/t/swap.py", SWAPPER)
    for round_ in range(20):
        sb.run(f"rm -rf /run/t/tree /run/t/copy; mkdir -p /run/t/tree/a; cd /run/t/tree/a; "
               f"for n in {names}; do echo plain > $n; done", check=True)
        swapper = sb.popen(["python3", "/run/t/swap.py", "/run/t/tree", "/run/t/outside", "0.5"])
        assert swapper.stdout.readline() == b"swapping\n"
        if applet == "rm":
            sb.kx("rm", "-rf", "/run/t/tree")
        else:
            sb.kx("cp", "-R", "/run/t/tree", "/run/t/copy")
        swapper.wait(timeout=10)
        assert len(os.listdir(sb.path("/run/t/outside"))) == 1000
        if applet == "cp":
            leaked = sb.run("grep -rl secret /run/t/copy 2>/dev/null").stdout
            assert leaked == b"", leaked


@pytest.mark.parametrize("size", [2**31, 2**32 + 3])
def test_large_sparse_files(tmp_path, bindir, size):
    """Sizes past 31 and 32 bits survive a copy (on disk: the copy is not sparse)."""
    src, dst = tmp_path / "big", tmp_path / "copy"
    with open(src, "wb") as f:
        f.truncate(size - 4)
        f.seek(size - 4)
        f.write(b"tail")
    try:
        r = kx.run(bindir, "cp", src, dst, timeout=240)
        assert (r.returncode, r.stderr) == (0, b"")
        assert os.stat(dst).st_size == size
        with open(dst, "rb") as f:
            f.seek(size - 4)
            assert f.read() == b"tail"
        r = kx.run(bindir, "rm", src, dst)
        assert r.returncode == 0 and not dst.exists() and not src.exists()
    finally:
        for p in (src, dst):
            if p.exists():
                p.unlink()


def held_at(syscall, argv, seconds=2.0):
    """Starts argv with its first `syscall` held back for a while (by strace's
    delay injection), so that a test can look at, or change, what it left."""
    return subprocess.Popen(["strace", "-f", "-o", "/dev/null", "-e", f"trace={syscall}", "-e",
                             f"inject={syscall}:delay_enter={int(seconds * 1e6)}:when=1"] + argv,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=kx.leak_check_off())


def wait_for(predicate, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return False


def test_kept_set_id_bits_come_only_with_the_owner(tmp_path, bindir):
    """cp -p of another user's set-user-id program: while the data is being
    written the copy still belongs to root, and must not be set-id then."""
    src, dst = tmp_path / "prog", tmp_path / "copy"
    src.write_bytes(b"#!/bin/sh\nid\n")
    os.chown(src, 65534, 65534)
    os.chmod(src, 0o6755)
    cp = held_at("write", kx.command(bindir, "cp", "-p", src, dst))
    try:
        assert wait_for(lambda: dst.exists())
        st = os.lstat(dst)
        assert st.st_size == 0 and st.st_uid == 0      # caught inside the held write
        assert stat.S_IMODE(st.st_mode) & 0o6000 == 0, oct(st.st_mode)
    finally:
        out, err = cp.communicate(timeout=60)
    assert (cp.returncode, err) == (0, b"")
    st = os.lstat(dst)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (65534, 65534, 0o6755)


def test_kept_node_mode_never_goes_through_a_swapped_link(tmp_path, bindir):
    """cp -p of a FIFO: the copy gets the FIFO's exact mode whatever the
    file-creation mask, and a link put in its place before its attributes
    are set is not followed to another file."""
    fifo, victim = tmp_path / "fifo", tmp_path / "victim"
    os.mkfifo(fifo)
    os.chmod(fifo, 0o666)
    victim.write_text("secret")
    os.chmod(victim, 0o600)
    umask = ["sh", "-c", 'umask 077; exec "$@"', "sh"]
    r = subprocess.run(umask + kx.command(bindir, "cp", "-p", fifo, tmp_path / "plain"),
                       capture_output=True, timeout=30)
    assert (r.returncode, r.stderr) == (0, b"")
    assert stat.S_IMODE(os.lstat(tmp_path / "plain").st_mode) == 0o666
    dst = tmp_path / "copy"
    cp = held_at("fchownat", umask + kx.command(bindir, "cp", "-p", fifo, dst))
    try:
        assert wait_for(lambda: dst.exists())
        os.symlink(victim, tmp_path / "swap")
        os.rename(tmp_path / "swap", dst)
    finally:
        cp.communicate(timeout=60)
    assert stat.S_IMODE(os.stat(victim).st_mode) == 0o600


def test_unprivileged_copy_failures(tmpfs, public_bindir):
    """As another user: an unreadable link, an unopenable directory and an
    owner that cannot be kept."""
    sb = tmpfs
    sb.run("mkdir -m 777 /run/t/w; mkdir -m 000 /run/t/closed; touch /run/t/suid; "
           "chmod 6755 /run/t/suid", check=True)
    cp = lambda *a: sb.run(AS_NOBODY + kx.command(public_bindir, "cp", *a))
    # Another user's /proc/1/cwd is a link whose target cannot be read.
    r = cp("-d", "/proc/1/cwd", "/run/t/w/link")
    assert (r.returncode, r.stderr) == (1, b"cp: /proc/1/cwd: cannot read link (not a symlink?)\n")
    assert not sb.exists("/run/t/w/link")
    r = cp("-R", "/run/t/closed", "/run/t/w/copy")
    assert (r.returncode, r.stderr) == (1, b"cp: can't open '/run/t/closed': Permission denied\n")
    r = cp("-p", "/run/t/suid", "/run/t/w/suid")
    assert r.returncode == 0
    assert r.stderr == (b"cp: cannot preserve ownership of '/run/t/w/suid': "
                        b"Operation not permitted\n")
    assert stat.S_IMODE(os.stat(sb.path("/run/t/w/suid")).st_mode) == 0o755


def test_walk_names_a_directory_it_cannot_open(tmpfs, public_bindir):
    """chmod -R 0 by the owner takes away the right to read the directory
    before the walk opens it: the walk names the bare path and fails, as
    coreutils fails (with another text)."""
    sb = tmpfs
    sb.run("mkdir -m 777 /run/t/w; for d in ours peer; do mkdir -p /run/t/w/$d/in; "
           "chown -R 65534:65534 /run/t/w/$d; done", check=True)
    r = sb.run(AS_NOBODY + kx.command(public_bindir, "chmod", "-R", "0", "/run/t/w/ours"))
    assert (r.returncode, r.stderr) == (1, b"chmod: /run/t/w/ours: Permission denied\n")
    peer = sb.run(AS_NOBODY + ["/bin/chmod", "-R", "0", "/run/t/w/peer"])
    assert peer.returncode == 1
    for d in ("ours", "peer"):
        assert stat.S_IMODE(os.lstat(sb.path(f"/run/t/w/{d}")).st_mode) == 0
        assert stat.S_IMODE(os.lstat(sb.path(f"/run/t/w/{d}/in")).st_mode) == 0o755
