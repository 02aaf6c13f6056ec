"""tar on archives written by other archivers in their other layouts (GNU tar's
gnu, oldgnu, posix, incremental and sparse forms, python's pax and gnu forms),
each compared entry by entry with GNU tar's extraction; damaged and cut
archives fail without writing outside."""
import io
import os
import pathlib
import shutil
import subprocess
import tarfile
import tempfile

import pytest

import kx
from tarfixtures import END, header, make_tree, padded, snapshot

GNU_TAR = shutil.which("tar")
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def kxtar(bindir, *args, cwd=None, input=None):
    return kx.run(bindir, "tar", *[str(a) for a in args], cwd=cwd, input=input)


def gnu(*args, cwd=None):
    return subprocess.run([GNU_TAR] + [str(a) for a in args], cwd=cwd, capture_output=True,
                          timeout=kx.DEFAULT_TIMEOUT)


def add_sparse_and_big_ids(top):
    """Files with holes (more stretches than one header holds, and none at all)
    and an owner beyond the octal field's reach."""
    with open(top / "sparse", "wb") as f:
        for i in range(30):
            f.seek(i * 65536 + 1000)
            f.write(b"stretch %d\n" % i)
        f.truncate(40 * 65536)
    with open(top / "holes-only", "wb") as f:
        f.truncate(1 << 20)
    (top / "big-owner").write_bytes(b"owned")
    os.chown(top / "big-owner", 3_000_000, 4_000_000)
    for n in ("sparse", "holes-only", "big-owner"):
        os.utime(top / n, (1_500_000_000, 1_500_000_000))
    os.utime(top, (1_600_000_000, 1_600_000_000))


@pytest.fixture(scope="module")
def source_tree(tmp_path_factory):
    src = tmp_path_factory.mktemp("src")
    top = make_tree(src)
    add_sparse_and_big_ids(top)
    return src


def extract_both(bindir, archive, work):
    """GNU tar's and kestrix's extraction of one archive, side by side."""
    g, k = work / "gnu", work / "kx"
    g.mkdir()
    k.mkdir()
    r = gnu("-xpf", archive, "--warning=no-timestamp", "-C", g)
    assert r.returncode == 0, r.stderr
    r = kxtar(bindir, "xf", archive, cwd=k)
    assert (r.returncode, r.stderr) == (0, b"")
    return g, k


GNU_FORMATS = {
    "gnu": ["--format=gnu"],
    "oldgnu": ["--format=oldgnu"],
    "posix": ["--format=posix"],
    "gnu incremental": ["--format=gnu", "-G"],
    "gnu sparse": ["--format=gnu", "--sparse"],
    "posix sparse 1.0": ["--format=posix", "--sparse"],
    "posix sparse 0.1": ["--format=posix", "--sparse", "--sparse-version=0.1"],
    "posix sparse 0.0": ["--format=posix", "--sparse", "--sparse-version=0.0"],
}


@pytest.mark.parametrize("fmt", sorted(GNU_FORMATS))
def test_gnu_tar_layouts_extract_as_gnu_tar_does(bindir, tmp_path, source_tree, fmt):
    archive = tmp_path / "a.tar"
    r = gnu(*GNU_FORMATS[fmt], "-cf", archive, "-C", source_tree, "top")
    assert r.returncode == 0, r.stderr
    g, k = extract_both(bindir, archive, tmp_path)
    assert snapshot(k, dir_times=True) == snapshot(g, dir_times=True)
    if "sparse" in fmt:   # holes stay holes
        assert snapshot(k) == snapshot(source_tree)
        assert snapshot(k)["top/holes-only"]["data"] == []
    listed = kxtar(bindir, "tf", archive).stdout.decode().splitlines()
    assert sorted(listed) == sorted(gnu("tf", archive).stdout.decode().splitlines())
    # The whole contents through standard output, holes as zeros.
    r = kxtar(bindir, "xOf", archive, "top/sparse")
    assert r.stdout == (source_tree / "top" / "sparse").read_bytes()


def python_archive(fmt):
    """Long names and targets, big ids, a fractional time and a non-ASCII
    name, in one of python's layouts."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as tf:
        def add(name, data=None, **fields):
            info = tarfile.TarInfo(name)
            for key, value in fields.items():
                setattr(info, key, value)
            if data is not None:
                info.size = len(data)
            tf.addfile(info, io.BytesIO(data) if data is not None else None)
        add("p/", type=tarfile.DIRTYPE, mode=0o750, mtime=1_400_000_000)
        add("p/" + "x" * 240, b"long name", mtime=1_400_000_000.75)
        add("p/" + "é" * 20, b"utf-8 name")
        add("p/big-ids", b"ids", uid=5_000_000, gid=6_000_000)
        add("p/link", type=tarfile.SYMTYPE, linkname="t" * 200)
        add("p/hard", type=tarfile.LNKTYPE, linkname="p/" + "x" * 240)
        add("p/deep/" + "/".join(["d" * 50] * 6) + "/f", b"deep")
        add("p/old", b"before 1970", mtime=-86400 * 400)
    return buf.getvalue()


@pytest.mark.parametrize("fmt", [tarfile.PAX_FORMAT, tarfile.GNU_FORMAT], ids=["pax", "gnu"])
def test_python_archives_extract_as_gnu_tar_does(bindir, tmp_path, fmt):
    archive = tmp_path / "py.tar"
    archive.write_bytes(python_archive(fmt))
    g, k = extract_both(bindir, archive, tmp_path)
    # Directories made on the way have no stored time: only p's is compared.
    assert snapshot(k) == snapshot(g)
    assert os.stat(k / "p").st_mtime == os.stat(g / "p").st_mtime == 1_400_000_000
    assert os.readlink(k / "p" / "link") == "t" * 200
    assert os.stat(k / "p" / "big-ids").st_uid == 5_000_000


# ---- damaged archives ---------------------------------------------------------

def small_archive(tmp_path):
    src = tmp_path / "small"
    (src / "d").mkdir(parents=True)
    for i in range(4):
        (src / "d" / f"f{i}").write_bytes(b"%d" % i * (300 + 700 * i))
    (src / "d" / ("long" * 40)).write_bytes(b"long")
    archive = tmp_path / "small.tar"
    assert gnu("--format=gnu", "-cf", archive, "-C", src, "d").returncode == 0
    return archive.read_bytes()


def header_offsets(data):
    """The offsets of the headers, and where the entries end."""
    out, at = [], 0
    while at + 512 <= len(data) and data[at:at + 512] != b"\0" * 512:
        out.append(at)
        size = int(data[at + 124:at + 136].strip(b"\0 ") or b"0", 8)
        at += 512 + (size + 511) // 512 * 512
    return out, at


def run_contained(bindir, tmp_path, name, data):
    """Extracts `data` in a directory of its own; nothing may appear beside it."""
    case = tmp_path / name
    (case / "out").mkdir(parents=True)
    r = kxtar(bindir, "xf", "-", cwd=case / "out", input=data)
    assert sorted(os.listdir(case)) == ["out"], name
    return r


def test_damaged_headers_and_cuts_fail(bindir, tmp_path):
    data = small_archive(tmp_path)
    offsets, end = header_offsets(data)
    assert len(offsets) >= 6
    cases = {}
    for at in offsets:
        for field, where in (("first byte", 0), ("size", 130), ("magic", 258), ("checksum", 150)):
            bad = bytearray(data)
            bad[at + where] = 0 if where == 0 else bad[at + where] ^ 0x21
            cases[f"{field} of header at {at}"] = bytes(bad)
    # Two damaged headers in a row whose first bytes are NUL: once taken for
    # the end of the archive, with the rest silently missing.
    bad = bytearray(data)
    bad[offsets[1]] = bad[offsets[2]] = 0
    cases["two headers starting with NUL"] = bytes(bad)
    # A stream shifted by one byte.
    cases["shifted"] = data[:offsets[2]] + b"\0" + data[offsets[2]:]
    for cut in sorted({offsets[1] + 100, offsets[2], offsets[3] + 600, end, end + 512}):
        cases[f"cut at {cut}"] = data[:cut]
    for name, bad in cases.items():
        r = run_contained(bindir, tmp_path, name.replace(" ", "-"), bad)
        assert r.returncode == 1, (name, r.stderr)
        assert r.stderr.startswith(b"tar: "), name
    r = run_contained(bindir, tmp_path, "intact", data)
    assert (r.returncode, r.stderr) == (0, b"")


# ---- extended headers -----------------------------------------------------------

def pax(records, name=b"f", data=b"x"):
    body = b"".join(records)
    return (header(b"PaxHeaders/f", typeflag=b"x", size=len(body)) + padded(body)
            + header(name, size=len(data)) + padded(data) + END)


def record(key, value):
    body = b" %s=%s\n" % (key, value)
    n = len(body) + 1
    while len(b"%d" % n) + len(body) != n:
        n = len(b"%d" % n) + len(body)
    return b"%d%s" % (n, body)


@pytest.mark.parametrize("records,listing,status,error", [
    ([record(b"path", b"a/" + b"b" * 300)], b"a/" + b"b" * 300 + b"\n", 0, b""),
    ([record(b"path", b"")], b"f\n", 0, b""),                          # empty: the header's own
    ([record(b"atime", b"1.5"), record(b"comment", b"x=y")], b"f\n", 0, b""),   # ignored keys
    ([record(b"path", b"/abs/name")], b"abs/name\n", 0,
     b"tar: removing leading '/' from member names\n"),
    ([record(b"path", b"a/../../up")], b"", 1, b"tar: name with '..' encountered: 'a/../../up'\n"),
    ([record(b"path", b"a\0b")], b"", 1, b"tar: invalid tar extended header\n"),
    ([b"5 a=b\n"], b"", 1, b"tar: invalid tar extended header\n"),       # length off by one
    ([b"7 a=b\n"], b"", 1, b"tar: invalid tar extended header\n"),       # runs past the data
    ([b"6 ab\n\n"], b"", 1, b"tar: invalid tar extended header\n"),      # no "="
    ([b"x path=y\n"], b"", 1, b"tar: invalid tar extended header\n"),
    ([record(b"size", b"12a")], b"", 1, b"tar: invalid tar extended header\n"),
    ([record(b"uid", b"4294967296")], b"", 1, b"tar: invalid tar extended header\n"),
    ([record(b"mtime", b"99999999999999999999")], b"", 1, b"tar: invalid tar extended header\n"),
    ([record(b"path", b"p" * 65537)], b"", 1, b"tar: long name of 65537 bytes in tar header\n"),
])
def test_extended_header_records(bindir, records, listing, status, error):
    r = kxtar(bindir, "tf", "-", input=pax(records))
    assert (r.returncode, r.stdout, r.stderr) == (status, listing, error)


def test_extended_values_apply_to_the_next_entry_only(bindir, tmp_path):
    records = [record(b"path", b"named"), record(b"size", b"600"), record(b"uid", b"4000000"),
               record(b"gid", b"4000001"), record(b"mtime", b"-1.25"),
               record(b"linkpath", b"ignored for a file")]
    archive = (pax(records, data=b"y" * 600)[:-1024]
               + header(b"second", size=1) + padded(b"z") + END)
    r = kxtar(bindir, "xf", "-", cwd=tmp_path, input=archive)
    assert (r.returncode, r.stderr) == (0, b"")
    st = os.stat(tmp_path / "named")
    assert (st.st_size, st.st_uid, st.st_gid, st.st_mtime) == (600, 4000000, 4000001, -2)
    assert (tmp_path / "second").read_bytes() == b"z"
    assert os.stat(tmp_path / "second").st_uid == 0


def test_unsupported_sparse_version_fails_the_entry(bindir, tmp_path):
    archive = pax([record(b"GNU.sparse.major", b"2"), record(b"GNU.sparse.minor", b"0"),
                   record(b"GNU.sparse.name", b"sp"), record(b"GNU.sparse.realsize", b"9")])
    archive = archive[:-1024] + header(b"after", size=1) + padded(b"a") + END
    r = kxtar(bindir, "xf", "-", cwd=tmp_path, input=archive)
    assert r.returncode == 1
    assert r.stderr == (b"tar: sp: sparse file format not supported\n"
                        b"tar: error exit delayed from previous errors\n")
    assert sorted(os.listdir(tmp_path)) == ["after"]


@pytest.mark.parametrize("map_text", [b"2\n0\n5\n3\n1\n", b"1\n0\n", b"1\n0\n99\n", b"x\n"],
                         ids=["overlapping", "cut", "past the size", "not a number"])
def test_corrupt_sparse_maps(bindir, map_text):
    data = padded(map_text) + b"abcdef"
    archive = pax([record(b"GNU.sparse.major", b"1"), record(b"GNU.sparse.minor", b"0"),
                   record(b"GNU.sparse.realsize", b"10")], data=data)
    r = kxtar(bindir, "tf", "-", input=archive)
    assert r.returncode == 1
    assert r.stderr == b"tar: corrupted sparse map in tar header\n"


@pytest.mark.parametrize("flag,status", [(b"M", 1), (b"N", 1), (b"V", 0), (b"g", 0)])
def test_skipped_headers(bindir, flag, status):
    """A continued file or a rename script cannot be honoured: the run fails
    once the rest is read.  A volume label or global records lose nothing."""
    archive = (header(b"skipped", typeflag=flag, size=600) + padded(b"s" * 600)
               + header(b"f", size=1) + padded(b"x") + END)
    r = kxtar(bindir, "tf", "-", input=archive)
    delayed = b"tar: error exit delayed from previous errors\n" if status else b""
    assert (r.returncode, r.stdout) == (status, b"f\n")
    assert r.stderr == b"tar: warning: skipping header '%s'\n" % flag + delayed


# ---- entries that cannot be made --------------------------------------------------

@pytest.fixture(scope="module")
def public_bindir():
    """Applet links that an unprivileged user can reach."""
    with tempfile.TemporaryDirectory(dir="/tmp") as tmp:
        os.chmod(tmp, 0o755)
        yield kx.make_bindir(pathlib.Path(tmp) / "bin")


def test_entries_that_cannot_be_made_fail_the_run(public_bindir):
    """As an ordinary user: a device node and a link to a missing file fail
    with their reasons; a read-only directory still receives its entries, and
    directories keep their stored times."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tf:
        for name, kind, mode, mtime in [("ro", tarfile.DIRTYPE, 0o555, 1_000_000_000),
                                        ("ro/sub", tarfile.DIRTYPE, 0o500, 1_100_000_000)]:
            info = tarfile.TarInfo(name)
            info.type, info.mode, info.mtime = kind, mode, mtime
            tf.addfile(info)
        for name in ("ro/f", "ro/sub/g"):
            info = tarfile.TarInfo(name)
            info.size = 2
            tf.addfile(info, io.BytesIO(b"in"))
        dev = tarfile.TarInfo("dev")
        dev.type, dev.devmajor, dev.devminor = tarfile.CHRTYPE, 1, 3
        tf.addfile(dev)
        hard = tarfile.TarInfo("hard")
        hard.type, hard.linkname = tarfile.LNKTYPE, "missing"
        tf.addfile(hard)
        last = tarfile.TarInfo("last")
        last.size = 1
        tf.addfile(last, io.BytesIO(b"L"))
    with tempfile.TemporaryDirectory(dir="/tmp") as work:
        os.chown(work, 65534, 65534)
        r = subprocess.run(AS_NOBODY + kx.command(public_bindir, "tar", "xf", "-"), cwd=work,
                           input=buf.getvalue(), capture_output=True, timeout=kx.DEFAULT_TIMEOUT)
        assert r.returncode == 1
        assert r.stderr.decode().splitlines() == [
            "tar: can't create node 'dev': Operation not permitted",
            "tar: can't create hard link 'hard': No such file or directory",
            "tar: error exit delayed from previous errors"]
        w = os.path.join(work, "")
        assert open(w + "ro/f", "rb").read() == b"in" and open(w + "ro/sub/g", "rb").read() == b"in"
        assert open(w + "last", "rb").read() == b"L"
        assert [(oct(os.stat(w + d).st_mode & 0o7777), os.stat(w + d).st_mtime)
                for d in ("ro", "ro/sub")] == [("0o555", 1_000_000_000), ("0o500", 1_100_000_000)]
        os.chmod(w + "ro/sub", 0o700)
        os.chmod(w + "ro", 0o700)


def test_directory_attributes_come_last_and_from_the_last_entry(bindir, tmp_path):
    archive = (header(b"d/", typeflag=b"5", mode=0o500, mtime=1_000_000_000)
               + header(b"d/sub/", typeflag=b"5", mode=0o700, mtime=1_100_000_000)
               + header(b"d/sub/f", size=1) + padded(b"x")
               + header(b"d/", typeflag=b"5", mode=0o750, mtime=1_200_000_000)
               + header(b"d/g", size=1) + padded(b"y") + END)
    r = kxtar(bindir, "xf", "-", cwd=tmp_path, input=archive)
    assert (r.returncode, r.stderr) == (0, b"")
    got = {n: (oct(os.stat(tmp_path / n).st_mode & 0o7777), os.stat(tmp_path / n).st_mtime)
           for n in ("d", "d/sub")}
    assert got == {"d": ("0o750", 1_200_000_000), "d/sub": ("0o700", 1_100_000_000)}
