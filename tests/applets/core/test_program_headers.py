"""The executable asks for no executable stack, on the host and the target."""
import re
import subprocess

import kx


def test_stack_is_not_executable():
    out = subprocess.run(["readelf", "-lW", kx.BIN], capture_output=True, text=True,
                         check=True).stdout
    stack = re.search(r"^\s*GNU_STACK\s.*$", out, re.M)
    assert stack, out
    # Type, offset, addresses, sizes, then the flags and the alignment.
    assert stack.group(0).split()[-2] == "RW", stack.group(0)
