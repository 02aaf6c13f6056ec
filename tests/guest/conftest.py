import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def kernel_dir():
    """The cached test kernel (built on the first run)."""
    path = os.environ.get("KX_GUEST_KERNEL")
    if not path:
        path = subprocess.run([str(ROOT / "tools" / "guest" / "build-kernel.sh")], check=True,
                              capture_output=True, text=True).stdout.strip()
    return pathlib.Path(path)


@pytest.fixture(scope="session")
def kestrix():
    path = os.environ.get("KESTRIX_BIN") or str(ROOT / "build" / "mips" / "kestrix")
    if not os.path.exists(path):
        pytest.fail(f"no mips build at {path}")
    return path


@pytest.fixture(scope="session")
def built(kestrix):
    """built(name): whether the applet has its routine in this build."""
    cache = {}

    def check(name):
        if name not in cache:
            # A bad option ends every built applet at once with its usage.
            try:
                r = subprocess.run(["qemu-mips", "-L", "/usr/mips-linux-gnu", kestrix, name,
                                    "-\x01"], capture_output=True, timeout=30,
                                   stdin=subprocess.DEVNULL)
                cache[name] = b"applet not built yet" not in r.stderr
            except subprocess.TimeoutExpired:
                cache[name] = True
        return cache[name]
    return check
