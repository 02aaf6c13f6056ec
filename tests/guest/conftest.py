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
