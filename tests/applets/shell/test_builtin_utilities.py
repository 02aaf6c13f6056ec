"""Builtins whose output has this shell's own form (dash words them
differently): times, ulimit -a, help, and the function directories of PATH.
"""
import re
import subprocess

import pytest

import kx

LIMIT_LABELS = ["time(seconds)", "file(blocks)", "data(kb)", "stack(kb)", "coredump(blocks)",
                "memory(kb)", "locked memory(kb)", "process", "nofiles", "vmemory(kb)", "locks"]


@pytest.fixture(scope="module")
def sh(bindir):
    argv = kx.command(bindir, "sh")

    def run(script, cwd=None):
        r = subprocess.run(argv + ["-c", script, "sh"], capture_output=True, timeout=60, cwd=cwd,
                           env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
        return r.returncode, r.stdout.decode(), r.stderr.decode()
    return run


def test_times_format(sh):
    status, out, err = sh("i=0; while [ $i -lt 2000 ]; do i=$((i+1)); done; sleep 0; times")
    assert (status, err) == (0, "")
    time = r"\d+m\d+\.\d{3}s"
    assert re.fullmatch(f"{time} {time}\n{time} {time}\n", out), out


def test_ulimit_all_lists_eleven_rows(sh):
    status, out, err = sh("ulimit -n 77; ulimit -a; ulimit -Ha >/dev/null; ulimit -Hn")
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert [line[:21] for line in lines[:11]] == [f"{label:<20} " for label in LIMIT_LABELS]
    assert lines[8] == f"{'nofiles':<20} 77"
    assert all(re.fullmatch(r"(unlimited|\d+)", line[21:]) for line in lines[:11]), lines
    assert lines[11] == "77"


def test_ulimit_units_and_errors(sh):
    status, out, err = sh("ulimit -f 2048; ulimit -f; ulimit -Sf; ulimit -n 10x")
    assert (status, out) == (2, "2048\n2048\n")
    assert err == "sh: ulimit: line 1: bad number\n"
    status, out, err = sh("ulimit -Sn 32; ulimit -Hn 16")
    assert status == 2 and err.startswith("sh: ulimit: line 1: error setting limit (")


def test_help_lists_every_builtin(sh):
    status, out, err = sh("help")
    assert (status, err) == (0, "")
    assert out.startswith("\nBuilt-in commands:\n-------------------\n\t. : [ [[ alias")
    assert out.endswith("\n\n")
    names = out.split("-------------------\n", 1)[1].split()
    assert len(names) == 42 and names[-1] == "wait"
    for line in out.splitlines()[3:]:
        assert len(line) <= 72


def test_function_directory_in_path(sh, tmp_path):
    (tmp_path / "fn").mkdir()
    (tmp_path / "fn" / "greet").write_text('greet() { echo "hello $1"; }\n')
    (tmp_path / "fn" / "broken").write_text("other() { :; }\n")
    path = f"PATH={tmp_path}/fn%func:/usr/bin:/bin"
    status, out, err = sh(f"{path}; greet x; greet y; type greet; broken; echo $?")
    assert out == "hello x\nhello y\ngreet is a shell function\n"
    assert err == f"sh: line 1: broken not defined in {tmp_path}/fn/broken\n"
    assert status == 2
