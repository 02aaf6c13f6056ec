"""A short run of the tar header fuzzer (longer runs by hand: see the target)."""
import pathlib
import shutil
import subprocess

import pytest

from tarfixtures import header, tar_bytes

ROOT = pathlib.Path(__file__).resolve().parents[3]


@pytest.mark.host_only(reason="libFuzzer builds for the host")
@pytest.mark.skipif(not shutil.which("clang++"), reason="clang++ is not installed")
def test_header_fuzzer_short_run(tmp_path):
    fuzzer = tmp_path / "tar_header_fuzz"
    subprocess.run(["clang++", "-std=c++20", "-g", "-O1", "-fsanitize=fuzzer,address,undefined",
                    f"-I{ROOT}", str(ROOT / "fuzz/tar_header_fuzz.cpp"),
                    str(ROOT / "archive/tar_header.cpp"), "-o", str(fuzzer)], check=True,
                   timeout=240)
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    (corpus / "plain").write_bytes(header(b"file", size=5))
    (corpus / "prefixed").write_bytes(tar_bytes([({"name": "a/" * 60 + "x"}, b"y")]))
    (corpus / "binary-size").write_bytes(header(b"big", fields={124: b"\x80" + b"\0" * 6 + b"\1" * 5}))
    r = subprocess.run([str(fuzzer), "-runs=200000", "-max_len=2048", str(corpus)],
                       capture_output=True, timeout=240)
    assert r.returncode == 0, r.stderr[-3000:]
