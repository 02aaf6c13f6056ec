"""Scripts a gateway really runs, with kestrix's shell running kestrix's
applets inside a sandbox: an rcS that logs its progress, mounts, brings up
loopback and a veth with a route, and starts a daemon under a respawn loop.
"""
import os
import re
import subprocess
import time

import pytest

import kx

RCS = r"""
echo -l "rcS: start"
mkdir -p /var/run/gw /mnt/gw
mount -t tmpfs -o size=1m gwtmp /mnt/gw || exit 10
ifconfig lo 127.0.0.1 netmask 255.0.0.0 up || exit 11
ifconfig veth0 10.77.0.1 netmask 255.255.255.0 up || exit 12
route add -net 10.78.0.0 netmask 255.255.0.0 gw 10.77.0.2 || exit 13

# The daemon is restarted whenever it ends, until asked to stop.
respawn() {
    while :; do
        "$@" &
        echo $! > /var/run/gw/daemon.pid
        wait $!
        echo "respawn $?" >> /var/run/gw/respawn.log
        [ -f /var/run/gw/stop ] && break
    done
}
(respawn usleep 100000000) </dev/null >/dev/null 2>&1 &
echo $! > /var/run/gw/supervisor.pid
echo -l "rcS: done"
"""


def read_pid(sb, path, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            text = sb.read(path).decode().strip()
            if text:
                return int(text)
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    raise AssertionError(f"no pid in {path}")


@pytest.mark.host_only(reason="the shell starts the other applets by their links")
def test_rcs_mounts_configures_and_respawns(bindir, tmp_path):
    script = tmp_path / "rcS"
    script.write_text(RCS)
    env = {"PATH": f"{bindir}:/usr/bin:/bin", "HOME": "/"}
    env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    with kx.Sandbox(bindir) as sb:
        sb.run(["ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"], check=True)
        sb.run(["ip", "link", "set", "veth1", "up"], check=True)
        r = sb.run([str(bindir / "sh"), str(script)], env=env, timeout=60)
        assert (r.returncode, r.stderr) == (0, b""), r
        assert r.stdout == b"rcS: start\nrcS: done\n"
        log = sb.read("/var/wzt_boot_track.log").decode()
        assert re.fullmatch(r"(\[tv_sec:\d+ tv_usec:\d{6}\] rcS: (start|done)\r\n){2}", log), log
        mounts = sb.run(["cat", "/proc/mounts"]).stdout.decode()
        assert re.search(r"^gwtmp /mnt/gw tmpfs ", mounts, re.M), mounts
        links = sb.run(["ip", "-4", "addr", "show"]).stdout.decode()
        assert re.search(r"inet 10\.77\.0\.1/24 .*veth0", links), links
        assert re.search(r"inet 127\.0\.0\.1/8 .* lo", links), links
        routes = sb.run(["ip", "route", "show"]).stdout.decode()
        assert "10.78.0.0/16 via 10.77.0.2 dev veth0" in routes, routes

        first = read_pid(sb, "/var/run/gw/daemon.pid")
        sb.run(["kill", str(first)], check=True)
        deadline = time.time() + 20
        second = first
        while second == first and time.time() < deadline:
            time.sleep(0.05)
            second = read_pid(sb, "/var/run/gw/daemon.pid")
        assert second != first
        assert sb.read("/var/run/gw/respawn.log") == b"respawn 143\n"

        supervisor = read_pid(sb, "/var/run/gw/supervisor.pid")
        sb.write("/var/run/gw/stop", "")
        sb.run(["kill", "-9", str(second)], check=True)
        deadline = time.time() + 20
        while os.path.exists(sb.path(f"/proc/{supervisor}/stat")) and time.time() < deadline:
            stat = sb.read(f"/proc/{supervisor}/stat").decode() if os.path.exists(
                sb.path(f"/proc/{supervisor}/stat")) else ""
            if ") Z " in stat:
                break
            time.sleep(0.05)
        assert sb.read("/var/run/gw/respawn.log") == b"respawn 143\nrespawn 137\n"
