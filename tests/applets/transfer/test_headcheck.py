"""The image head check, through the unit-test binary run inside a sandbox
with a stand-in upgrade tool on PATH."""
import os
import pathlib

import kx

UNIT = pathlib.Path(kx.BUILD) / "kestrix_unit"

# Records its argument vector (NUL-separated, one line per run) and the mode
# of the head file it was given, then exits with the chosen status.
UPG = """#!/bin/sh
{ printf '%s\\0' "$@"; stat -c '%a' "$3" | tr -d '\\n'; echo; } >> "$KX_UPG_LOG"
exit "$(cat "$KX_UPG_STATUS")"
"""


def test_head_check(sandbox, tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "upg").write_text(UPG)
    (bindir / "upg").chmod(0o755)
    env = dict(os.environ, PATH=f"{bindir}:{os.environ['PATH']}",
               KX_UPG_LOG="/var/kx-upg.log", KX_UPG_STATUS="/var/kx-upg.status")
    result = sandbox.run(kx.RUNNER + [str(UNIT), "--gtest_filter=HeadCheck.*"], env=env,
                         timeout=120)
    out = result.stdout.decode(errors="replace")
    assert result.returncode == 0, out + result.stderr.decode(errors="replace")
    assert "SKIPPED" not in out and "[  PASSED  ] 7 tests" in out, out
