"""Brief libFuzzer runs of the stream decoders (and any other fuzz/*_fuzz.cpp
target): a few seconds each from a fresh seed corpus.  Longer runs are made
by hand with tools/fuzz.sh SECONDS."""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]


def libfuzzer_missing(tmp_path):
    clang = shutil.which("clang++")
    if not clang:
        return "no clang++"
    probe = tmp_path / "probe.cpp"
    probe.write_text('#include <cstddef>\n#include <cstdint>\n'
                     'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n')
    r = subprocess.run([clang, "-fsanitize=fuzzer,address", str(probe), "-o", str(tmp_path / "probe")],
                       capture_output=True, timeout=120)
    return None if r.returncode == 0 else "no libFuzzer runtime"


@pytest.mark.host_only(reason="clang and libFuzzer exist for the host only")
@pytest.mark.timeout(280)
def test_fuzz_targets_find_nothing_in_a_short_run(tmp_path):
    build = os.environ.get("KESTRIX_BUILD", "")
    if not build.endswith("/release"):
        pytest.skip("runs once per suite, with the release build")
    missing = libfuzzer_missing(tmp_path)
    if missing:
        pytest.skip(missing)
    env = dict(os.environ, KX_FUZZ_CORPUS=str(tmp_path / "corpus"))
    r = subprocess.run([str(ROOT / "tools" / "fuzz.sh"), "4"], cwd=ROOT, env=env,
                       capture_output=True, text=True, timeout=270)
    assert r.returncode == 0, r.stderr[-4000:]
    # Every target ran and executed inputs.
    runs = [line for line in r.stderr.splitlines() if line.startswith("stat::number_of_executed_units")]
    targets = list((ROOT / "fuzz").glob("*_fuzz.cpp"))
    assert len(runs) == len(targets) and all(int(line.split()[-1]) > 100 for line in runs), r.stderr
