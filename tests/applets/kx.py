"""Test harness for the applet tests: runs kestrix under its applet names, on
the host or under qemu-mips, and inside throw-away namespaces.

Environment (set by tools/applet-tests.sh):
  KESTRIX_BIN     absolute path of the executable under test
  KESTRIX_BUILD   its build directory (kestrix_unit and the like)
  KESTRIX_TARGET  "host" or "mips"
  KESTRIX_RUNNER  command prefix for the target ("qemu-mips -L /usr/mips-linux-gnu")
"""
import os
import pathlib
import re
import shlex
import signal
import subprocess
import time

BIN = os.environ.get("KESTRIX_BIN") or str(
    pathlib.Path(__file__).resolve().parents[2] / "build" / "release" / "kestrix")
# The build directory (unit-test binary and other build products); KESTRIX_BIN
# itself may be a copy placed where other users can reach it.
BUILD = os.environ.get("KESTRIX_BUILD") or str(pathlib.Path(BIN).parent)
TARGET = os.environ.get("KESTRIX_TARGET", "host")
RUNNER = shlex.split(os.environ.get("KESTRIX_RUNNER", ""))
DEFAULT_TIMEOUT = 30

_DEF = pathlib.Path(__file__).resolve().parents[2] / "core" / "applets.def"
APPLETS = re.findall(r'^APPLET\("([^"]+)"', _DEF.read_text(), re.M)


def make_bindir(path):
    path = pathlib.Path(path)
    path.mkdir(parents=True, exist_ok=True)
    for name in APPLETS + ["kestrix"]:
        link = path / name
        if os.path.lexists(link):
            # A directory left by an earlier run may hold links to a binary
            # that is gone: replace whatever does not point at ours.
            try:
                if os.readlink(link) == BIN:
                    continue
            except OSError:
                pass
            link.unlink()
        link.symlink_to(BIN)
    return path


def command(bindir, applet, *args):
    """The argument vector that starts `applet` as a user would (by its link)."""
    return RUNNER + [str(pathlib.Path(bindir) / applet)] + [str(a) for a in args]


def leak_check_off(env=None):
    """`env` (default: this process's) with the sanitizer build's leak
    checker off, for runs where it cannot work: under ptrace (strace), with a
    /proc that is not the process's own, or without a free descriptor."""
    env = dict(os.environ if env is None else env)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return env


def run(bindir, applet, *args, input=None, timeout=DEFAULT_TIMEOUT, env=None, cwd=None):
    """Runs an applet on the host; returns CompletedProcess with bytes output."""
    if isinstance(input, str):
        input = input.encode()
    return subprocess.run(command(bindir, applet, *args), input=input,
                          stdin=None if input is not None else subprocess.DEVNULL,
                          capture_output=True, timeout=timeout, env=env, cwd=cwd)


_SETUP = r"""
set -e
mount --make-rprivate /
mount -t tmpfs -o mode=755 kxrun /run
mount -t tmpfs -o mode=755 kxvar /var
mkdir -p /run/kx/etc-upper /run/kx/etc-work /var/run /var/tmp /var/log
mount -t overlay kxetc -o lowerdir=/etc,upperdir=/run/kx/etc-upper,workdir=/run/kx/etc-work /etc
ip link set lo up
# Name lookups with AI_ADDRCONFIG need a non-loopback address.
ip addr add 192.0.2.1/32 dev lo
ip -6 addr add 2001:db8::1/128 dev lo nodad 2>/dev/null || true
hostname kxtest
if [ -n "$KX_CONSOLE" ]; then
  mkdir -p /run/kx/dev
  touch /run/kx/console
  mount --bind "$KX_CONSOLE" /run/kx/console
fi
if [ -n "$KX_PRIVATE_DEV" ]; then
  mount -t tmpfs -o mode=755 kxdev /dev
  for n in null zero full random urandom tty; do
    touch /dev/$n
    mount --bind /run/kx/hostdev/$n /dev/$n
  done
  mkdir /dev/pts /dev/shm
  mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts
  ln -s pts/ptmx /dev/ptmx
  if [ -n "$KX_CONSOLE" ]; then touch /dev/console; mount --bind /run/kx/console /dev/console; fi
fi
[ "$$" = 1 ] || { echo "sandbox: not process 1 of a new pid namespace" >&2; exit 99; }
[ "$(readlink /proc/self/ns/pid)" != "$KX_HOST_PIDNS" ] || { echo "sandbox: same pid namespace as the host" >&2; exit 99; }
echo KX-READY
"""

_HOSTDEV_BIND = r"""
mkdir -p /run/kx/hostdev
for n in null zero full random urandom tty; do
  touch /run/kx/hostdev/$n
  mount --bind /dev/$n /run/kx/hostdev/$n
done
"""


class Sandbox:
    """Fresh mount, net, pid, uts and ipc namespaces with a tmpfs /run and
    /var, an overlay over /etc and loopback up.  Everything inside ends when
    the sandbox is closed (or its holder dies).

    pid1: argument vector to exec as process 1 after the set-up (default: a
          sleeping holder).  Refused unless the namespace really is new.
    private_dev: a tmpfs /dev with null, zero, urandom, tty and a new devpts.
    console: a host pty path bound on /run/kx/console (and /dev/console with
          private_dev).
    etc: {relative path under /etc: bytes or str} written before pid1 starts.
    """

    def __init__(self, bindir=None, pid1=None, private_dev=False, console=None, etc=None,
                 env=None):
        self.bindir = pathlib.Path(bindir) if bindir else make_bindir(
            pathlib.Path("/tmp") / f"kxbin-{os.getpid()}")
        self._children = []
        host_pidns = os.readlink("/proc/self/ns/pid")
        etc_script = ""
        for rel, data in (etc or {}).items():
            if isinstance(data, str):
                data = data.encode()
            staged = pathlib.Path("/tmp") / f"kxetc-{os.getpid()}-{id(self)}-{abs(hash(rel))}"
            staged.write_bytes(data)
            self._staged = getattr(self, "_staged", []) + [staged]
            etc_script += (f"mkdir -p {shlex.quote(os.path.dirname('/etc/' + rel))}; "
                           f"cp {shlex.quote(str(staged))} {shlex.quote('/etc/' + rel)}\n")
        tail = "exec " + shlex.join(pid1) if pid1 else "exec sleep 2147483647"
        script = _SETUP.replace("echo KX-READY", etc_script + "echo KX-READY")
        if private_dev:
            script = script.replace("ip link set lo up\n", _HOSTDEV_BIND + "ip link set lo up\n", 1)
        script += tail + "\n"
        full_env = dict(os.environ)
        full_env.update(KX_HOST_PIDNS=host_pidns, KX_CONSOLE=console or "",
                        KX_PRIVATE_DEV="1" if private_dev else "")
        full_env.update(env or {})
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--net", "--pid", "--uts", "--ipc", "--fork",
             "--mount-proc", "--kill-child", "--", "sh", "-c", script],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=full_env, start_new_session=True)
        line = self.holder.stdout.readline()
        if b"KX-READY" not in line:
            err = self.holder.stderr.read1(65536) if self.holder.poll() is not None else b""
            self.close()
            raise RuntimeError(f"sandbox set-up failed: {line!r} {err!r}")
        self.pid = self._find_pid1()

    def _find_pid1(self):
        deadline = time.time() + 5
        while time.time() < deadline:
            try:
                kids = pathlib.Path(
                    f"/proc/{self.holder.pid}/task/{self.holder.pid}/children").read_text().split()
            except OSError:
                kids = []
            if kids:
                return int(kids[0])
            time.sleep(0.01)
        raise RuntimeError("sandbox: no process 1 found")

    # -- files: the sandbox's own view of the file system, seen from outside
    def path(self, p):
        """Host path of `p` as the sandbox sees it (its /var, /etc, /run)."""
        return pathlib.Path(f"/proc/{self.pid}/root") / str(p).lstrip("/")

    def read(self, p):
        return self.path(p).read_bytes()

    def write(self, p, data, mode=None):
        if isinstance(data, str):
            data = data.encode()
        target = self.path(p)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        if mode is not None:
            os.chmod(target, mode)

    def exists(self, p):
        return os.path.lexists(self.path(p))

    # -- commands
    def _enter(self, argv, cwd=None):
        wd = [f"--wd={cwd}"] if cwd else []
        return ["nsenter", f"--target={self.pid}", "--mount", "--net", "--pid", "--uts",
                "--ipc"] + wd + ["--"] + [str(a) for a in argv]

    def run(self, argv, input=None, timeout=DEFAULT_TIMEOUT, env=None, cwd=None, check=False):
        """Runs a command inside; a string is run by sh -c.  Bytes output."""
        if isinstance(argv, str):
            argv = ["sh", "-c", argv]
        if isinstance(input, str):
            input = input.encode()
        proc = subprocess.Popen(self._enter(argv, cwd), stdin=subprocess.PIPE if input is not None
                                else subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, start_new_session=True)
        try:
            out, err = proc.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise
        result = subprocess.CompletedProcess(argv, proc.returncode, out, err)
        if check and proc.returncode != 0:
            raise AssertionError(f"{argv}: exit {proc.returncode}\n{out!r}\n{err!r}")
        return result

    def kx(self, applet, *args, **kw):
        """Runs an applet inside the sandbox, as a user would."""
        return self.run(command(self.bindir, applet, *args), **kw)

    def popen(self, argv, cwd=None, env=None, **kw):
        """Starts a long-running command inside (a server); ended on close."""
        if isinstance(argv, str):
            argv = ["sh", "-c", argv]
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        proc = subprocess.Popen(self._enter(argv, cwd), env=env, start_new_session=True, **kw)
        self._children.append(proc)
        return proc

    def wait_for(self, predicate, timeout=10, interval=0.02):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return True
            time.sleep(interval)
        return False

    def wait_port(self, port, proto="tcp", timeout=10):
        """Waits until something listens on the port inside the sandbox."""
        flag = "-tln" if proto == "tcp" else "-uln"
        return self.wait_for(lambda: re.search(
            rf":{port}\b", self.run(["ss", "-H", flag]).stdout.decode()) is not None, timeout)

    def close(self):
        for proc in self._children:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                proc.communicate()
            except ValueError:   # the test closed a pipe of its own already
                proc.wait()
        self._children = []
        if self.holder.poll() is None:
            os.killpg(self.holder.pid, signal.SIGKILL)
        self.holder.wait()
        for staged in getattr(self, "_staged", []):
            staged.unlink(missing_ok=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Topology:
    """Hosts as network namespaces inside a sandbox, joined by veth pairs.
    The sandbox's own namespace is the host named None (the client)."""

    def __init__(self, sandbox):
        self.sb = sandbox
        self.hosts = set()

    def _ns(self, host):
        return [] if host is None else ["ip", "netns", "exec", host]

    def add_host(self, name, router=False):
        self.sb.run(["ip", "netns", "add", name], check=True)
        self.exec(name, ["ip", "link", "set", "lo", "up"], check=True)
        if router:
            self.sysctl(name, "net.ipv4.ip_forward", 1)
            self.sysctl(name, "net.ipv6.conf.all.forwarding", 1)
        self.sysctl(name, "net.ipv4.icmp_ratelimit", 0)
        self.hosts.add(name)
        return name

    def sysctl(self, host, key, value):
        self.exec(host, ["sysctl", "-qw", f"{key}={value}"], check=True)

    def exec(self, host, argv, **kw):
        if isinstance(argv, str):
            argv = ["sh", "-c", argv]
        return self.sb.run(self._ns(host) + list(argv), **kw)

    def popen(self, host, argv, **kw):
        if isinstance(argv, str):
            argv = ["sh", "-c", argv]
        return self.sb.popen(self._ns(host) + list(argv), **kw)

    def link(self, a, a_if, a_addrs, b, b_if, b_addrs):
        """A veth pair a_if (in host a) <-> b_if (in host b) with addresses
        such as "10.1.0.1/24" or "fd00:1::1/64"."""
        self.sb.run(["ip", "link", "add", a_if, "type", "veth", "peer", "name", b_if], check=True)
        for host, ifname, addrs in ((a, a_if, a_addrs), (b, b_if, b_addrs)):
            if host is not None:
                self.sb.run(["ip", "link", "set", ifname, "netns", host], check=True)
            for addr in addrs:
                extra = ["nodad"] if ":" in addr else []
                self.exec(host, ["ip", "addr", "add", addr, "dev", ifname] + extra, check=True)
            self.exec(host, ["ip", "link", "set", ifname, "up"], check=True)

    def route(self, host, *spec):
        six = ["-6"] if any(":" in s for s in spec) else []
        self.exec(host, ["ip"] + six + ["route", "add"] + list(spec), check=True)
