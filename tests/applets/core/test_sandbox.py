"""The shared sandbox: its namespaces are really new and really private."""
import os

import kx


def test_sandbox_is_private(sandbox):
    r = sandbox.run("echo $$; hostname; readlink /proc/1/ns/pid; cat /proc/1/comm; "
                    "ip -o link show | wc -l; touch /etc/kx-probe /var/kx-probe")
    pid, host, pidns, comm, links = r.stdout.decode().split()
    assert r.returncode == 0
    assert host == "kxtest"
    assert pidns != os.readlink("/proc/self/ns/pid")
    assert comm == "sleep" and links == "1"
    assert sandbox.exists("/etc/kx-probe") and sandbox.exists("/var/kx-probe")
    assert not os.path.exists("/etc/kx-probe") and not os.path.exists("/var/kx-probe")


def test_sandbox_pid1_and_private_dev(bindir):
    with kx.Sandbox(bindir, private_dev=True, pid1=["sh", "-c", "echo $$ > /var/pid1; exec sleep 1000"]) as sb:
        assert sb.wait_for(lambda: sb.exists("/var/pid1"))
        assert sb.read("/var/pid1") == b"1\n"
        r = sb.run("ls /dev")
        assert "ptmx" in r.stdout.decode() and "sda" not in r.stdout.decode()


def test_topology_links_namespaces(sandbox):
    topo = kx.Topology(sandbox)
    topo.add_host("r1", router=True)
    topo.add_host("far")
    topo.link(None, "c0", ["10.9.1.1/24"], "r1", "r1a", ["10.9.1.2/24"])
    topo.link("r1", "r1b", ["10.9.2.1/24"], "far", "f0", ["10.9.2.2/24"])
    topo.route(None, "10.9.2.0/24", "via", "10.9.1.2")
    topo.route("far", "default", "via", "10.9.2.1")
    assert sandbox.run(["ping", "-c1", "-W2", "10.9.2.2"]).returncode == 0
