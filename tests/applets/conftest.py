import os

import pytest

import kx


def pytest_collection_modifyitems(config, items):
    if kx.TARGET != "mips":
        return
    for item in items:
        mark = item.get_closest_marker("host_only")
        if mark:
            reason = mark.kwargs.get("reason") or (mark.args[0] if mark.args else "host only")
            item.add_marker(pytest.mark.skip(reason=f"not on the target: {reason}"))


@pytest.fixture(scope="session")
def bindir(tmp_path_factory):
    """A directory with one link per applet name, all pointing at kestrix."""
    return kx.make_bindir(tmp_path_factory.mktemp("bin"))


@pytest.fixture
def sandbox(bindir):
    sb = kx.Sandbox(bindir)
    yield sb
    sb.close()
