"""tar inside a sandbox on a tmpfs: hostile archives, devices, large files and
compressed archives."""
import bz2
import gzip
import os
import shutil
import stat
import subprocess

import pytest

import kx
from tarfixtures import make_tree, size_past_offsets, snapshot, tar_bytes

GNU_TAR = shutil.which("tar")


@pytest.fixture
def box(bindir):
    sb = kx.Sandbox(bindir)
    sb.run("mkdir -p /run/outside/dir /run/work && echo secret > /run/outside/secret && "
           "chmod 600 /run/outside/secret && chmod 755 /run/outside/dir", check=True)
    yield sb
    sb.close()


def run_in(sb, cwd, argv, **kw):
    """Runs argv inside the sandbox from a directory of the sandbox's own."""
    return sb.run(["sh", "-c", 'cd "$0" && exec "$@"', cwd] + [str(a) for a in argv], **kw)


def kx_in(sb, cwd, applet, *args, **kw):
    return run_in(sb, cwd, kx.command(sb.bindir, applet, *args), **kw)


def outside(sb):
    secret = os.stat(sb.path("/run/outside/secret"))
    return snapshot(sb.path("/run/outside"), dir_times=True), secret.st_nlink


def extract(sb, members, *opts, plant=None):
    sb.write("/run/a.tar", tar_bytes(members))
    if plant:
        run_in(sb, "/run/work", ["sh", "-c", plant], check=True)
    return kx_in(sb, "/run/work", "tar", "x" + "".join(opts) + "f", "/run/a.tar")


DELAYED = "tar: error exit delayed from previous errors"
SYM_OUT = {"name": "d", "type": b"2", "linkname": "/run/outside"}

ATTACKS = {
    "absolute name": ([({"name": "/run/outside/secret"}, b"pwned")], 0,
                      "tar: removing leading '/' from member names"),
    "dot dot": ([({"name": "../outside/secret"}, b"pwned")], 1,
                "tar: name with '..' encountered: '../outside/secret'"),
    "hard link to an absolute outside file": (
        [({"name": "h", "type": b"1", "linkname": "/run/outside/secret"}, None),
         ({"name": "h2", "type": b"1", "linkname": "/run/outside/secret"}, None)], 1,
        ["tar: removing leading '/' from member names",
         "tar: can't create hard link 'h': No such file or directory",
         "tar: can't create hard link 'h2': No such file or directory", DELAYED]),
    "hard link climbing out": (
        [({"name": "h", "type": b"1", "linkname": "../outside/secret"}, None)], 1,
        "tar: name with '..' encountered: '../outside/secret'"),
    "file through a planted link": ([(dict(SYM_OUT), None), ({"name": "d/secret"}, b"pwned")], 1,
                                    "tar: can't open 'd/secret': Not a directory"),
    "directory then file through a link": (
        [(dict(SYM_OUT), None), ({"name": "d", "type": b"5", "mode": 0o777}, None),
         ({"name": "d/dir/new"}, b"pwned")], 1,
        ["tar: can't create directory 'd': Not a directory",
         "tar: can't open 'd/dir/new': Not a directory"]),
    "hard link through a link": (
        [(dict(SYM_OUT), None), ({"name": "h", "type": b"1", "linkname": "d/secret"}, None),
         ({"name": "h"}, b"pwned")], 1,
        ["tar: can't create hard link 'h': Not a directory", DELAYED]),
    "node through a link": ([(dict(SYM_OUT), None), ({"name": "d/fifo", "type": b"6"}, None),
                             ({"name": "d/dir", "type": b"5", "mode": 0o777}, None)], 1,
                            ["tar: can't create entry 'd/fifo': Not a directory",
                             "tar: can't create directory 'd/dir': Not a directory", DELAYED]),
    "hard link to a link pointing out": (
        [({"name": "s", "type": b"2", "linkname": "/run/outside/secret"}, None),
         ({"name": "h", "type": b"1", "linkname": "s", "mode": 0o777, "uid": 4321}, None),
         ({"name": "hd", "type": b"1", "linkname": "d"}, None), (dict(SYM_OUT), None),
         ({"name": "hd2", "type": b"1", "linkname": "d"}, None),
         ({"name": "hd2", "type": b"5", "mode": 0o777, "uid": 4321}, None),
         ({"name": "hd2/new"}, b"pwned")], 1,
        ["tar: can't create hard link 'hd': No such file or directory",
         "tar: can't create directory 'hd2': Not a directory",
         "tar: can't open 'hd2/new': Not a directory"]),
    "file over a link": ([({"name": "l", "type": b"2", "linkname": "/run/outside/secret"}, None),
                          ({"name": "l", "mode": 0o777}, b"pwned")], 0, None),
}


@pytest.mark.parametrize("case", sorted(ATTACKS))
def test_hostile_archives_stay_inside(box, case):
    """Whatever cannot be made is named with its reason (the leading-slash
    warning comes once) and fails the run; nothing outside changes."""
    members, status, errors = ATTACKS[case]
    before = outside(box)
    r = extract(box, members)
    assert r.returncode == status, r.stderr
    if isinstance(errors, str):
        errors = [errors]
    assert r.stderr.decode().splitlines() == (errors or [])
    assert outside(box) == before
    assert not os.path.lexists(box.path("/run/outside/dir/new"))


def test_absolute_names_land_inside(box):
    r = extract(box, [({"name": "/run/outside/secret"}, b"inside")])
    assert r.returncode == 0
    assert box.read("/run/work/run/outside/secret") == b"inside"


def test_size_past_offsets_is_corrupt(box):
    box.write("/run/a.tar", size_past_offsets((1 << 64) - 512))
    r = kx_in(box, "/run/work", "tar", "xf", "/run/a.tar", timeout=10)
    assert (r.returncode, r.stderr) == (1, b"tar: corrupted octal value in tar header\n")
    assert os.path.exists(box.path("/run/work/f"))


def test_planted_directory_link_and_keep_mode(box):
    before = outside(box)
    # A directory entry over a link somebody planted: nothing is changed through it.
    r = extract(box, [({"name": "p", "type": b"5", "mode": 0o777, "mtime": 5}, None),
                      ({"name": "p/new"}, b"pwned")], plant="ln -s /run/outside/dir p")
    assert r.returncode == 1 and b"can't open 'p/new'" in r.stderr
    # With -k a planted link in the place of a file is not written through.
    r = extract(box, [({"name": "l"}, b"pwned")], "k", plant="ln -s /run/outside/secret l")
    assert r.returncode == 1 and b"can't open 'l': File exists" in r.stderr
    assert outside(box) == before


def test_devices_both_ways_with_gnu_tar(box):
    src = box.path("/run/src")
    src.mkdir()
    make_tree(src, devices=True)
    box.run("mkdir /run/k /run/g", check=True)
    r = kx_in(box, "/run/src", "tar", "cf", "/run/k.tar", "top")
    assert (r.returncode, r.stderr) == (0, b"")
    assert box.run([GNU_TAR, "-xpf", "/run/k.tar", "-C", "/run/g"]).returncode == 0
    assert snapshot(box.path("/run/g"), dir_times=True) == snapshot(src, dir_times=True)
    assert box.run([GNU_TAR, "-cf", "/run/g.tar", "-C", "/run/src", "top"]).returncode == 0
    r = kx_in(box, "/run/k", "tar", "xf", "/run/g.tar")
    assert (r.returncode, r.stderr) == (0, b"")
    assert snapshot(box.path("/run/k")) == snapshot(src)
    entry = os.lstat(box.path("/run/k/top/char"))
    assert stat.S_ISCHR(entry.st_mode) and os.major(entry.st_rdev) == 1


BIG = r"""
set -e
mkdir -p /run/big && cd /run/big
for n in 2147483648 4294967296; do
  truncate -s $((n - 8)) f$n && printf 'END%05d' $((n % 99999)) >> f$n
done
"""


@pytest.mark.host_only(reason="streams 12 GiB; too slow under the emulator")
def test_files_at_2_31_and_2_32_bytes(box):
    box.run(BIG, check=True)
    # kestrix writes, GNU tar reads the sizes and the data behind them.
    r = box.run(["bash", "-c", "cd /run/big && set -o pipefail && tar cf - f2147483648 f4294967296 | "
                f"{GNU_TAR} tvf - | awk '{{print $3, $6}}'"],
                env=dict(os.environ, PATH=f"{box.bindir}:{os.environ['PATH']}"), timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split("\n")[:2] == ["2147483648 f2147483648",
                                                  "4294967296 f4294967296"]
    # GNU tar writes, kestrix extracts to standard output: each marker at its place.
    r = box.run(["bash", "-c", f"cd /run/big && set -o pipefail && {GNU_TAR} cf - f2147483648 "
                 "f4294967296 | tar xOf - | /usr/bin/python3 -c \"$0\"", MARKERS],
                env=dict(os.environ, PATH=f"{box.bindir}:{os.environ['PATH']}"), timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [b"6442450944", b"END05123", b"END10246"]


MARKERS = r"""
import sys
total, marks, first, last = 0, [], 2147483648, b""
while chunk := sys.stdin.buffer.read(1 << 20):
    window = last + chunk          # the 8 bytes before the chunk, too
    for end in (first, first + 4294967296):
        if total < end <= total + len(chunk):
            at = end - total + len(last)
            marks.append(window[at - 8:at])
    total += len(chunk)
    last = window[-8:]
print(total, *(m.decode() for m in marks))
"""


# ---- compressed archives --------------------------------------------------------

def plain_archive():
    return tar_bytes([({"name": "a"}, b"alpha" * 1000), ({"name": "b"}, os.urandom(30000))])


def test_bzip2_archives(bindir, tmp_path):
    data = plain_archive()
    r = kx.run(bindir, "tar", "xjOf", "-", input=bz2.compress(data))
    assert r.returncode == 0, r.stderr
    assert r.stdout[:5000] == b"alpha" * 1000
    # Created through the bzip2 program, read back by GNU tar.
    (tmp_path / "f").write_bytes(b"z" * 10000)
    r = kx.run(bindir, "tar", "cjf", "out.tar.bz2", "f", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    r = subprocess.run([GNU_TAR, "xjOf", tmp_path / "out.tar.bz2"], capture_output=True)
    assert r.stdout == b"z" * 10000


def test_gzip_and_compress_archives(bindir, tmp_path):
    data = plain_archive()
    for flag, packed in (("z", gzip.compress(data)),
                         ("Z", subprocess.run(["compress", "-c", "-f"], input=data,
                                              capture_output=True).stdout)):
        r = kx.run(bindir, "tar", f"t{flag}f", "-", input=packed)
        assert (r.returncode, r.stdout, r.stderr) == (0, b"a\nb\n", b""), flag
    r = kx.run(bindir, "tar", "tzf", "-", input=data)
    assert (r.returncode, r.stderr) == (1, b"tar: invalid gzip magic\n")
    r = kx.run(bindir, "tar", "tZf", "-", input=data)
    assert (r.returncode, r.stderr) == (1, b"tar: invalid magic\n")
    # Created through the gzip program; Z is ignored when creating.
    (tmp_path / "f").write_bytes(b"g" * 10000)
    r = kx.run(bindir, "tar", "czf", "out.tgz", "f", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    assert subprocess.run([GNU_TAR, "xzOf", tmp_path / "out.tgz"],
                          capture_output=True).stdout == b"g" * 10000
    r = kx.run(bindir, "tar", "cZf", "plain.tar", "f", cwd=tmp_path)
    assert r.returncode == 0
    assert subprocess.run([GNU_TAR, "xOf", tmp_path / "plain.tar"],
                          capture_output=True).stdout == b"g" * 10000


def test_missing_compressor_program(bindir, tmp_path):
    (tmp_path / "f").write_bytes(b"x")
    # A search path without gzip (but with the emulator, when one is used).
    path = tmp_path / "path"
    path.mkdir()
    if kx.RUNNER:
        (path / kx.RUNNER[0]).symlink_to(shutil.which(kx.RUNNER[0]))
    env = dict(os.environ, PATH=str(path))
    r = kx.run(bindir, "tar", "czf", "out.tgz", "f", cwd=tmp_path, env=env)
    assert (r.returncode, r.stderr) == (1, b"tar: cannot exec gzip: No such file or directory\n")
    # A compressor that fails makes the run fail.
    (path / "bzip2").write_text("#!/bin/sh\n/bin/cat >/dev/null\nexit 2\n")
    os.chmod(path / "bzip2", 0o755)
    r = kx.run(bindir, "tar", "cjf", "out.tbz", "f", cwd=tmp_path, env=env)
    assert (r.returncode, r.stderr) == (1, b"")


def damaged(compressed, offset_from_end):
    b = bytearray(compressed)
    b[len(b) - offset_from_end] ^= 0xff
    return bytes(b)


@pytest.mark.parametrize("flag,pack,check_at", [
    ("z", gzip.compress, 8),    # the CRC-32 of the member
    ("j", bz2.compress, 3),     # the combined CRC of the stream
])
def test_corrupt_compressed_archives_fail(bindir, flag, pack, check_at):
    data = plain_archive()
    good = pack(data)
    # A wrong check value: the data arrives, and still the run fails.
    r = kx.run(bindir, "tar", f"x{flag}Of", "-", input=damaged(good, check_at))
    assert r.returncode == 1, r.stderr
    assert r.stdout[:5000] == b"alpha" * 1000
    # Truncated in the middle.
    r = kx.run(bindir, "tar", f"t{flag}f", "-", input=good[:len(good) // 2])
    assert r.returncode == 1
    assert r.stderr.endswith(b"tar: short read\n")


def test_corrupt_compress_archive_fails(bindir):
    """The .Z format has no check value: codes past the table after the
    archive's end must still make the run fail, once the data is out."""
    data = plain_archive()
    good = subprocess.run(["compress", "-c", "-f"], input=data, capture_output=True).stdout
    r = kx.run(bindir, "tar", "xZOf", "-", input=good + b"\xff" * 8)
    assert r.returncode == 1, r.stderr
    assert r.stdout == data[512:5512] + data[6144:6144 + 30000]
    assert r.stderr.endswith(b"tar: uncompress: corrupt input\n")
    r = kx.run(bindir, "tar", "tZf", "-", input=good[:len(good) // 2])
    assert r.returncode == 1 and r.stderr.endswith(b"tar: short read\n")


def compressed_by(argv, data):
    return subprocess.run(argv, input=data, capture_output=True, check=True).stdout


GARBAGE = b"tar: trailing garbage after compressed data\n"


@pytest.mark.parametrize("case", ["bzip2 twice", "pbzip2", "bzip2 + zeros", "bzip2 + garbage",
                                  "gzip twice", "gzip + zeros", "gzip + garbage"])
def test_concatenated_streams_and_what_follows_them(bindir, case):
    """Streams written one after another decode as one archive; zero padding
    after the last is quiet; anything else still delivers the archive but
    fails the run."""
    data = tar_bytes([({"name": "a"}, b"alpha" * 1000), ({"name": "b"}, os.urandom(300000)),
                      ({"name": "c"}, b"gamma" * 40000)])
    cut = 70001   # inside an entry's data: neither stream is an archive of its own
    kind, _, tail = case.partition(" + ")
    program = kind.split()[0]
    if program == "pbzip2":
        if not shutil.which("pbzip2"):
            pytest.skip("pbzip2 is not installed")
        packed = compressed_by(["pbzip2", "-c", "-b1"], data)   # one stream per 100 kB
        assert packed.count(b"BZh9") > 2
    elif kind.endswith("twice"):
        packed = (compressed_by([program, "-c"], data[:cut])
                  + compressed_by([program, "-c"], data[cut:]))
    else:
        packed = compressed_by([program, "-c"], data)
    packed += {"": b"", "zeros": b"\0" * 10240, "garbage": b"garbage\n"}[tail]
    flag = "j" if "bzip2" in program else "z"
    r = kx.run(bindir, "tar", f"x{flag}Of", "-", input=packed)
    assert r.stdout == data[512:5512] + data[6144:306144] + data[306688:506688]
    assert (r.returncode, r.stderr) == ((1, GARBAGE) if tail == "garbage" else (0, b""))
