"""The dispatcher: names, the listing, --help, --install and the privilege rule."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

import kx

BANNER = b"Kestrix vv1.9.1 () multi-call binary\n"
FIXED = (b"Usage: kestrix [function] [arguments]...\n   or: function [arguments]...\n\n"
         b"\tKestrix is a multi-call binary that combines many common Unix\n"
         b"\tutilities into a single executable.  Most people will create a\n"
         b"\tlink to kestrix for each function they wish to use and Kestrix\n"
         b"\twill act like whatever it was invoked as!\n\nCurrently defined functions:\n")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]


def run_as(argv0, *args, prefix=(), timeout=kx.DEFAULT_TIMEOUT):
    """Starts kestrix with argument 0 set to `argv0` (no link needed)."""
    if kx.RUNNER:
        argv = list(prefix) + kx.RUNNER + ["-0", argv0, kx.BIN] + list(args)
        return subprocess.run(argv, capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
    return subprocess.run(list(prefix) + [argv0] + list(args), capture_output=True,
                          timeout=timeout, stdin=subprocess.DEVNULL,
                          executable=None if prefix else kx.BIN)


def usage_of(name):
    return kx.run(kx.make_bindir(tempfile.gettempdir() + f"/kxbin-usage-{os.getpid()}"),
                  name, "--help").stderr


def expected_names_block():
    """The names as the wrapping rule lays them out: a tab before the first
    name of a line, ", " between names, "," and a new line once a line has
    reached 53 characters."""
    out, count = "", 0
    for name in kx.APPLETS:
        if count >= 53:
            out += ",\n"
            count = 0
        sep = "\t" if count == 0 else ", "
        out += sep + name
        count += len(sep) + len(name)
    return out.encode() + b"\n\n"


@pytest.mark.parametrize("argv0,args", [
    ("kestrix", []),
    ("kestrix", ["--help"]),
    ("/usr/bin/kestrixfoo", []),
])
def test_listing(argv0, args):
    r = run_as(argv0, *args)
    assert (r.returncode, r.stderr) == (0, b"")
    out = r.stdout
    assert out.startswith(BANNER)
    assert out.endswith(FIXED + expected_names_block())
    notice = out[len(BANNER):len(out) - len(FIXED) - len(expected_names_block())]
    assert notice.endswith(b"\n\n") and notice.strip()
    lines = expected_names_block().decode().split("\n")
    assert all(line.startswith("\t") for line in lines if line)
    assert len(lines) > 2


@pytest.mark.parametrize("argv0,args,applet", [
    ("-sh", ["--help"], "sh"),                             # login shell
    ("-/bin/sh", ["--help"], "sh"),
    ("/some/where/ls", ["--help"], "ls"),
    ("/usr/bin/kestrixfoo", ["ls", "--help"], "ls"),       # seven characters count
    ("kestrix", ["kestrix", "ls", "--help"], "ls"),
    ("kestrix", ["--help", "ls"], "ls"),
    ("kestrix", ["--help", "/usr/bin/tar"], "tar"),
    ("kestrix", ["/bin/tar", "--help"], "tar"),
])
def test_names_reach_their_applet(argv0, args, applet):
    r = run_as(argv0, *args)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == usage_of(applet)
    assert r.stderr.startswith(BANNER)


@pytest.mark.parametrize("argv0,args,message", [
    ("kestrix", ["nosuch"], b"nosuch: applet not found\n"),
    ("nosuch", [], b"nosuch: applet not found\n"),
    ("/bin/nosuch", ["ls"], b"nosuch: applet not found\n"),
    ("kestrix", ["--help", "nosuch"], b"nosuch: applet not found\n"),
    ("kestrix", ["--help", "/"], b"/: applet not found\n"),
    ("kestrix", ["/usr/bin/"], b": applet not found\n"),
    ("kestri", ["ls"], b"kestri: applet not found\n"),
])
def test_unknown_names(argv0, args, message):
    r = run_as(argv0, *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", message)


def test_help_with_a_further_argument_goes_to_the_applet(bindir):
    r = kx.run(bindir, "echo", "--help", "x")
    assert BANNER not in r.stderr
    assert (r.returncode, r.stdout, r.stderr) == (0, b"--help x\n", b"")


@pytest.fixture(scope="module")
def open_bindir():
    """Links that a user other than root can reach."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="kxopen-"))
    os.chmod(d, 0o755)
    kx.make_bindir(d)
    yield d
    shutil.rmtree(d)


def test_su_requires_root(open_bindir):
    r = subprocess.run(NOBODY + kx.command(open_bindir, "su"), capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=kx.DEFAULT_TIMEOUT)
    assert (r.returncode, r.stderr) == (1, b"su: must be suid to work properly\n")
    # Help comes before the privilege rule.
    r = subprocess.run(NOBODY + kx.command(open_bindir, "su", "--help"), capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=kx.DEFAULT_TIMEOUT)
    assert r.returncode == 1 and r.stderr.startswith(BANNER + b"\nUsage: su ")


@pytest.fixture
def setuid_copy():
    """A set-user-id root copy of kestrix with links named kill and su."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="kxsuid-"))
    os.chmod(d, 0o755)
    shutil.copy(kx.BIN, d / "kestrix")
    os.chown(d / "kestrix", 0, 0)
    os.chmod(d / "kestrix", 0o4755)
    for name in ("kill", "su"):
        (d / name).symlink_to("kestrix")
    yield d
    shutil.rmtree(d)


@pytest.mark.host_only(reason="set-user-id does not apply to a program run by qemu")
def test_setuid_copy_drops_privileges_for_non_root(setuid_copy):
    # A root-owned process: an effective root could signal it, the caller cannot.
    victim = subprocess.Popen(["sleep", "30"])
    try:
        r = subprocess.run(NOBODY + [str(setuid_copy / "kill"), "-0", str(victim.pid)],
                           capture_output=True, stdin=subprocess.DEVNULL,
                           timeout=kx.DEFAULT_TIMEOUT)
        assert r.returncode == 1 and b"Operation not permitted" in r.stderr, r.stderr
        r = subprocess.run([str(setuid_copy / "kill"), "-0", str(victim.pid)],
                           capture_output=True, stdin=subprocess.DEVNULL,
                           timeout=kx.DEFAULT_TIMEOUT)
        assert (r.returncode, r.stderr) == (0, b"")
    finally:
        victim.kill()
        victim.wait()


@pytest.mark.host_only(reason="set-user-id does not apply to a program run by qemu")
def test_setuid_copy_refuses_install_to_non_root(setuid_copy):
    # The effective user is root here, but --install asks for the real one.
    r = subprocess.run(NOBODY + [str(setuid_copy / "kestrix"), "--install"],
                       capture_output=True, stdin=subprocess.DEVNULL, timeout=kx.DEFAULT_TIMEOUT)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == b"kestrix: --install must be run by root\n"


ROOT_SETUP = r"""
set -e
r=/run/root
mkdir -p $r
mount -t tmpfs -o mode=755 kxroot $r
mkdir -p $r/bin $r/sbin $r/usr/bin $r/usr/sbin $r/lib $r/lib64 $r/usr/lib $r/tmp $r/proc
mount -t proc proc $r/proc
for d in /lib /lib64 /usr/lib; do [ -d $d ] && mount --bind -o ro $d $r$d; done
cp "$KX" $r/bin/kestrix
"""


def install_root(sandbox):
    sandbox.run(["sh", "-c", ROOT_SETUP], env=dict(os.environ, KX=kx.BIN), check=True)
    return "/run/root"


def applet_paths(root):
    """Where --install puts each name, from the applet table's directory column."""
    dirs = ["", "/bin", "/sbin", "/usr/bin", "/usr/sbin"]
    rows = re.findall(r'^APPLET\("([^"]+)",\s*\w+,\s*(\d+)', kx._DEF.read_text(), re.M)
    assert len(rows) == 45
    return {name: f"{root}{dirs[int(d)]}/{name}" for name, d in rows}


@pytest.mark.host_only(reason="the throw-away root runs kestrix natively under chroot")
def test_install_hard_links(sandbox):
    root = install_root(sandbox)
    r = sandbox.run(["chroot", root, "/bin/kestrix", "--install"])
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    target = os.stat(sandbox.path(root + "/bin/kestrix"))
    for name, path in applet_paths(root).items():
        st = os.lstat(sandbox.path(path))
        assert (st.st_ino, st.st_dev) == (target.st_ino, target.st_dev), name
    assert target.st_nlink == 1 + len(kx.APPLETS)
    # Again: every link exists already, which is no error.
    r = sandbox.run(["chroot", root, "/bin/kestrix", "--install"])
    assert (r.returncode, r.stderr) == (0, b"")
    # A linked name runs its applet.
    r = sandbox.run(["chroot", root, "/usr/bin/[", "--help"])
    assert r.returncode == 1 and b"\nUsage: [ EXPRESSION\n" in r.stderr


@pytest.mark.host_only(reason="the throw-away root runs kestrix natively under chroot")
def test_install_symbolic_links_follow_a_linked_executable(sandbox):
    root = install_root(sandbox)
    sandbox.run(["sh", "-c", f"mv {root}/bin/kestrix {root}/bin/kx-real && "
                 f"ln -s /bin/kx-real {root}/bin/kestrix"], check=True)
    r = sandbox.run(["chroot", root, "/bin/kestrix", "--install", "-s"])
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    for name, path in applet_paths(root).items():
        assert os.readlink(sandbox.path(path)) == "/bin/kx-real", name
    r = sandbox.run(["chroot", root, "/linuxrc", "--help"])
    assert (r.returncode, r.stderr) == (1, BANNER + b"\nNo help available.\n\n")


@pytest.mark.host_only(reason="the throw-away root runs kestrix natively under chroot")
def test_install_warns_per_failed_link_and_succeeds(sandbox):
    root = install_root(sandbox)
    sandbox.run(["rmdir", f"{root}/usr/bin"], check=True)
    r = sandbox.run(["chroot", root, "/bin/kestrix", "--install", "-s"])
    assert r.returncode == 0
    missing = [p[len(root):] for n, p in applet_paths(root).items() if "/usr/bin/" in p]
    assert r.stderr.decode().splitlines() == [
        f"kestrix: {p}: No such file or directory" for p in missing]
    assert os.readlink(sandbox.path(root + "/bin/ls")) == "/bin/kestrix"
    # Only the real root may install, also inside the new root.
    r = sandbox.run(["chroot", "--userspec=65534:65534", root, "/bin/kestrix", "--install"])
    assert (r.returncode, r.stderr) == (1, b"kestrix: --install must be run by root\n")


@pytest.mark.host_only(reason="qemu cannot start a program with an empty argument vector")
def test_empty_argument_vector(tmp_path):
    src = tmp_path / "noargs.c"
    src.write_text('#include <unistd.h>\nextern char** environ;\n'
                   'int main(int c, char** v) { (void)c; char* none[] = {0};\n'
                   '  execve(v[1], none, environ); return 127; }\n')
    subprocess.run(["cc", "-o", str(tmp_path / "noargs"), str(src)], check=True)
    r = subprocess.run([str(tmp_path / "noargs"), kx.BIN], capture_output=True,
                       timeout=kx.DEFAULT_TIMEOUT)
    # Kernels since 5.18 hand such a program one empty argument instead.
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr in (b"kestrix: started without an argument vector\n",
                        b": applet not found\n")


LOG_LISTENER = r"""
import os, socket, subprocess, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
s.settimeout(10)
env = dict(os.environ, KX_SYSLOG_TEST="1")
r = subprocess.run(sys.argv[1:] + ["--gtest_filter=MessageSinks.SystemLog*"], env=env,
                   capture_output=True)
sys.stderr.buffer.write(r.stderr)
for _ in range(2):
    sys.stdout.buffer.write(repr(s.recv(4096)).encode() + b"\n")
sys.exit(r.returncode)
"""


def test_system_log_copy_has_no_prefix(bindir):
    unit = str(pathlib.Path(kx.BUILD) / "kestrix_unit")
    with kx.Sandbox(bindir, private_dev=True) as sb:
        r = sb.run(["/usr/bin/python3", "-c", LOG_LISTENER] + kx.RUNNER + [unit])
    assert r.returncode == 0, r.stdout + r.stderr
    assert b"kestrix: to the log 5\n" in r.stderr
    error, info = [eval(line) for line in r.stdout.decode().splitlines()]
    assert error.startswith(b"<11>") and error.endswith(b": to the log 5\n")
    assert b"kestrix: to" not in error
    assert info.startswith(b"<14>") and info.endswith(b": information 6")


@pytest.mark.host_only(reason="the emulator's own libraries stand in the maps there")
def test_start_up_maps_no_tls_library(bindir):
    # Only an https download needs the TLS library, and only su's password
    # check the hashing one; every other applet starts without paying for
    # them.
    p = subprocess.Popen(kx.command(bindir, "cat"), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
    try:
        # The executable is mapped at exec, its libraries only later by the
        # loader: the maps are read once the applet has answered.
        p.stdin.write(b"started\n")
        p.stdin.flush()
        assert p.stdout.readline() == b"started\n"
        text = pathlib.Path(f"/proc/{p.pid}/maps").read_text()
        assert "kestrix" in text and "libc.so" in text
        assert "libssl" not in text and "libcrypto" not in text and "libcrypt." not in text
    finally:
        p.kill()
        p.wait()
