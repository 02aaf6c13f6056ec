"""Network namespaces for the ping and traceroute tests.

    client 10.1.0.2 -- 10.1.0.1 r1 10.2.0.1 -- 10.2.0.2 r2 10.3.0.1 -- 10.3.0.2 dst
                         r1 10.6.0.1 -- 10.6.0.2 sil 10.7.0.1 -- 10.7.0.2 far
                         r1 10.8.0.1 -- 10.8.0.2 side
    client 10.5.0.2 -- 10.5.0.1 resp  (echo answered by responder.py only)

sil is a router that sends no ICMP at all (a silent hop); every namespace
accepts source-routed packets.  dnsmasq on the client's loopback knows
dst.test, far.test and twice.test (two addresses).
"""
import json
import os
import pathlib
import signal
import subprocess
import threading

import pytest

import kx

HERE = pathlib.Path(__file__).resolve().parent

DNSMASQ_CONF = """\
no-resolv
no-hosts
bind-interfaces
listen-address=127.0.0.1
user=root
pid-file=
host-record=dst.test,10.3.0.2
host-record=far.test,10.7.0.2
address=/twice.test/10.3.0.2
address=/twice.test/10.7.0.2
"""


def build_network(sb):
    t = kx.Topology(sb)
    for name in ("r1", "r2", "sil", "side"):
        t.add_host(name, router=True)
    for name in ("dst", "far", "resp"):
        t.add_host(name)
    t.link(None, "c0", ["10.1.0.2/24"], "r1", "r1a", ["10.1.0.1/24"])
    t.link("r1", "r1b", ["10.2.0.1/24"], "r2", "r2a", ["10.2.0.2/24"])
    t.link("r2", "r2b", ["10.3.0.1/24"], "dst", "d0", ["10.3.0.2/24"])
    t.link("r1", "r1c", ["10.6.0.1/24"], "sil", "s0", ["10.6.0.2/24"])
    t.link("sil", "s1", ["10.7.0.1/24"], "far", "f0", ["10.7.0.2/24"])
    t.link("r1", "r1d", ["10.8.0.1/24"], "side", "e0", ["10.8.0.2/24"])
    t.link(None, "c1", [], "resp", "p0", [])
    t.exec(None, "ip addr add 10.5.0.2/24 brd + dev c1", check=True)
    t.exec("resp", "ip addr add 10.5.0.1/24 brd + dev p0", check=True)
    t.route(None, "default", "via", "10.1.0.1")
    t.route("r1", "10.3.0.0/24", "via", "10.2.0.2")
    t.route("r1", "10.7.0.0/24", "via", "10.6.0.2")
    t.route("r2", "default", "via", "10.2.0.1")
    t.route("sil", "default", "via", "10.6.0.1")
    t.route("side", "default", "via", "10.8.0.1")
    t.route("dst", "default", "via", "10.3.0.1")
    t.route("far", "default", "via", "10.7.0.1")
    t.route("resp", "default", "via", "10.5.0.2")
    t.exec("sil", "ip rule add iif lo ipproto icmp table 100 && "
                  "ip route add blackhole default table 100", check=True)
    t.sysctl("resp", "net.ipv4.icmp_echo_ignore_all", 1)
    for host in [None, "r1", "r2", "sil", "side", "dst", "far", "resp"]:
        t.exec(host, "for f in /proc/sys/net/ipv4/conf/*/accept_source_route; do "
                     "echo 1 > $f; done", check=True)
    return t


@pytest.fixture(scope="module")
def net(bindir):
    sb = kx.Sandbox(bindir, etc={"resolv.conf": "nameserver 127.0.0.1\n"})
    try:
        sb.topology = build_network(sb)
        sb.write("/run/kx/dnsmasq.conf", DNSMASQ_CONF)
        sb.popen(["dnsmasq", "--conf-file=/run/kx/dnsmasq.conf", "-k", "--log-facility=-"])
        assert sb.wait_port(53, "udp")
        yield sb
    finally:
        sb.close()


@pytest.fixture
def clean_var(net):
    """Empties /var between tests that share the network sandbox."""
    net.run("rm -rf /var/pingPid /var/pingStats /var/pingStatsTmp /var/TRPid /var/TRStats "
            "/var/TRStatsTmp /var/elsewhere", check=True)
    return net


class Responder:
    def __init__(self, sb, script):
        self.sb = sb
        self.proc = sb.topology.popen("resp", ["python3", str(HERE / "responder.py"),
                                               json.dumps(script)])
        line = self.proc.stdout.readline()
        assert line.strip() == b"ready", line
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(tuple(int(f) if f.isdigit() else f.decode() for f in line.split()))

    def seen(self):
        """(identifier, sequence, "ok" or "bad" checksum) of each request so far;
        in the "udp" mode the fields of each datagram (see responder.py)."""
        return list(self.lines)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.reader.join(5)

    def requests(self):
        """Ends the responder; every request it saw."""
        self.stop()
        return self.seen()


@pytest.fixture
def responder(clean_var):
    started = []

    def start(script):
        r = Responder(clean_var, script)
        started.append(r)
        return r

    yield start
    for r in started:
        r.stop()


def start_applet(sb, applet, *args):
    """Starts an applet inside the sandbox in the background; gives the
    process and its pid as the sandbox sees it."""
    import shlex
    cmd = shlex.join(kx.command(sb.bindir, applet, *args))
    note = f"/run/kx/started-{os.getpid()}-{threading.get_ident()}"
    sb.run(["rm", "-f", note])
    proc = sb.popen(["sh", "-c", f"echo $$ > {note}.new && mv {note}.new {note} && exec {cmd}"])
    assert sb.wait_for(lambda: sb.exists(note))
    return proc, int(sb.read(note))


# The waits fail as they do on a kernel built without the calls' 32-bit time
# forms (ENOSYS from ppoll and poll).
NO_WAIT_SHIM = r"""
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
int poll(struct pollfd *fds, nfds_t n, int timeout) {
    (void)fds; (void)n; (void)timeout;
    errno = ENOSYS;
    return -1;
}
int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *t, const sigset_t *mask) {
    (void)fds; (void)n; (void)t; (void)mask;
    errno = ENOSYS;
    return -1;
}
"""


@pytest.fixture(scope="session")
def failing_wait_env(tmp_path_factory):
    """An environment in which the applet's poll and ppoll fail with ENOSYS
    (a library preloaded for the build's own target)."""
    d = tmp_path_factory.mktemp("nowait")
    (d / "nowait.c").write_text(NO_WAIT_SHIM)
    lib = d / "nowait.so"
    compiler = "mips-linux-gnu-gcc" if kx.TARGET == "mips" else "cc"
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(lib), str(d / "nowait.c")],
                   check=True)
    env = dict(os.environ)
    if kx.TARGET == "mips":
        env["QEMU_SET_ENV"] = f"LD_PRELOAD={lib}"      # for the guest, not for qemu
    else:
        env["LD_PRELOAD"] = str(lib)
        # The sanitizer runtime then no longer comes first, which is fine here.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                     "verify_asan_link_order=0"]))
    return env
