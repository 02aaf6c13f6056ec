"""Socket-address routines that read the host database, through the unit-test
binary run inside a sandbox with its own /etc/hosts."""
import os
import pathlib

import kx

UNIT = pathlib.Path(kx.BUILD) / "kestrix_unit"


def test_hosts_file_and_name_cache(bindir):
    with kx.Sandbox(bindir, etc={"hosts": "192.0.2.55 first.example\n",
                                 "nsswitch.conf": "hosts: files\n"}) as sb:
        result = sb.run(kx.RUNNER + [str(UNIT), "--gtest_filter=SocketAddressNames.*"],
                        env=dict(os.environ, KX_HOSTS_SANDBOX="1"), timeout=120)
    out = result.stdout.decode(errors="replace")
    assert result.returncode == 0, out + result.stderr.decode(errors="replace")
    assert "[  PASSED  ] 1 test" in out and "SKIPPED" not in out, out
