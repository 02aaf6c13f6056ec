"""vconfig and smuxctl as the machine's kernel answers them: it has neither
802.1Q support nor the gateway's overlay driver, so every request is refused
(the records themselves are checked in the unit tests)."""
import os
import re

import kx
import pytest

USAGE = re.compile(r"^Kestrix .* multi-call binary\n\nUsage: (vconfig|smuxctl) COMMAND ")


@pytest.fixture
def tool(bindir):
    def run(applet, *args):
        r = kx.run(bindir, applet, *args)
        return r.returncode, r.stdout.decode(), r.stderr.decode()
    return run


def test_too_few_arguments_print_usage(tool):
    for applet, args in (("vconfig", []), ("vconfig", ["add"]), ("smuxctl", []),
                         ("smuxctl", ["rem"])):
        status, out, err = tool(applet, *args)
        assert (status, out) == (1, ""), (applet, args)
        assert USAGE.match(err), err


@pytest.mark.skipif(os.path.exists("/proc/net/vlan/config"), reason="this kernel has VLANs")
def test_vconfig_without_vlan_support(tool):
    # The missing table is reported before the command is even looked at.
    for args in (["add", "eth0", "10"], ["nosuch", "eth0"], ["ADD", "eth0"]):
        assert tool("vconfig", *args) == (
            1, "", "vconfig: can't open '/proc/net/vlan/config': No such file or directory\n")


def test_smuxctl_without_overlay_driver(tool):
    status, out, err = tool("smuxctl", "add", "PPPoE", "eth0", "pppoe0")
    assert (status, out) == (1, "")
    assert re.fullmatch(r"smuxctl: socket or ioctl error for PPPoE: [^:\n]+\n", err), err
    status, out, err = tool("smuxctl", "rem", "pppoe0")
    assert status == 1
    assert re.fullmatch(r"smuxctl: socket or ioctl error for rem: [^:\n]+\n", err), err
    # Unknown words and wrong counts are usage errors before any request.
    for args in (["add", "foo", "eth0", "x"], ["add", "pppoe", "eth0"], ["delete", "x"]):
        status, out, err = tool("smuxctl", *args)
        assert status == 1 and USAGE.match(err), (args, err)
