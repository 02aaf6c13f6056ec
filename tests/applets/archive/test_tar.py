"""tar: the header reader, creating, listing, extracting, GNU tar both ways."""
import os
import pathlib
import shutil
import stat
import subprocess

import pytest

import kx
from tarfixtures import (END, LONG_NAMES, header, make_tree, padded, size_past_offsets,
                         snapshot, tar_bytes)

GNU_TAR = shutil.which("tar")


def kxtar(bindir, *args, cwd=None, input=None, timeout=kx.DEFAULT_TIMEOUT):
    return kx.run(bindir, "tar", *args, cwd=cwd, input=input, timeout=timeout)


def gnu(*args, cwd=None, input=None):
    return subprocess.run([GNU_TAR] + [str(a) for a in args], cwd=cwd, input=input,
                          capture_output=True, timeout=kx.DEFAULT_TIMEOUT)


# ---- the header reader ------------------------------------------------------

def test_end_of_archive(bindir):
    one = header(b"f", size=3) + padded(b"abc")
    r = kxtar(bindir, "tf", "-", input=one + b"\0" * 512)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"f\n", b"tar: short read\n")
    r = kxtar(bindir, "tf", "-", input=one + END + b"trailing garbage" * 100)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"f\n", b"")
    # A zero block between entries is not the end.
    r = kxtar(bindir, "tf", "-", input=one + b"\0" * 512 + header(b"g") + END)
    assert (r.returncode, r.stdout) == (0, b"f\ng\n")
    # Data that ends early.
    r = kxtar(bindir, "tf", "-", input=one + header(b"g", size=2000) + b"x" * 1000)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"f\ng\n", b"tar: short read\n")


@pytest.mark.parametrize("size", [1 << 63, (1 << 64) - 512])
def test_sizes_past_64_bit_offsets(bindir, tmp_path, size):
    """A binary size field beyond any file offset is corrupt: skipped by a
    seek it would move the archive backwards and read one header forever
    (extracting it: see the sandbox tests)."""
    (tmp_path / "a.tar").write_bytes(size_past_offsets(size))
    r = kxtar(bindir, "tf", "a.tar", cwd=tmp_path, timeout=10)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"f\n", b"tar: corrupted octal value in tar header\n")


@pytest.mark.parametrize("block,message", [
    (header(b"f", magic=b"nonsense"), b"tar: invalid tar magic\n"),
    (header(b"f")[:148] + b"0000000\0" + header(b"f")[156:], b"tar: invalid tar header checksum\n"),
    (header(b"f", fields={124: b"12x45678901\0"}), b"tar: corrupted octal value in tar header\n"),
    (header(b"f", typeflag=b"Q"), b"tar: unknown typeflag: 0x51\n"),
    (header(b"../up"), b"tar: name with '..' encountered: '../up'\n"),
    (header(b"a/../../up"), b"tar: name with '..' encountered: 'a/../../up'\n"),
    (header(b"a/..", typeflag=b"5"), b"tar: name with '..' encountered: 'a/..'\n"),
    (header(b"..", typeflag=b"5"), b"tar: name with '..' encountered: '..'\n"),
    (header(b"h", typeflag=b"1", linkname=b"../outside"),
     b"tar: name with '..' encountered: '../outside'\n"),
    (header(b"././@LongLink", typeflag=b"L", size=65537), b"tar: long name of 65537 bytes in tar header\n"),
])
def test_corrupt_headers(bindir, block, message):
    r = kxtar(bindir, "tf", "-", input=block + END)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", message)


def test_header_variants_that_are_accepted(bindir, tmp_path):
    archive = (
        header(b"signed-\xe9", signed=True)                                 # signed-byte checksum
        + header(b"oldstyle/", magic=b"\0" * 8)                             # no magic, a directory
        + header(b"full", fields={100: b"00000644", 136: b"13500000000 "})  # full-width fields
        + header(b"spaced", fields={124: b"         5 "}) + padded(b"12345")
        + header(b"pax", typeflag=b"g", size=600) + padded(b"p" * 600)      # skipped, warned
        + header(b"nul-flag", typeflag=b"\0", size=2) + padded(b"ok")
        + END)
    r = kxtar(bindir, "tvf", "-", input=archive)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b"tar: warning: skipping header 'g'\n"
    lines = r.stdout.decode("latin-1").splitlines()
    assert [l.split()[-1] for l in lines] == ["signed-\xe9", "oldstyle/", "full", "spaced",
                                              "nul-flag"]
    assert lines[1].startswith("d") and lines[3].split()[2] == "5"
    r = kxtar(bindir, "xf", "-", input=archive, cwd=tmp_path)
    assert r.returncode == 0
    assert (tmp_path / "oldstyle").is_dir() and (tmp_path / "nul-flag").read_bytes() == b"ok"
    assert stat.S_IMODE(os.stat(tmp_path / "full").st_mode) == 0o644
    assert os.stat(tmp_path / "full").st_mtime == 0o13500000000


def test_verbose_listing_layout(bindir):
    archive = tar_bytes([
        ({"name": "dir/", "type": b"5", "mode": 0o755, "uid": 2000000, "gid": 7,
          "mtime": 1_000_000_000}, None),
        ({"name": "dir/file", "mode": 0o4644, "uid": 1, "gid": 2, "mtime": 1_000_000_000}, b"x" * 70000),
        ({"name": "dir/link", "type": b"2", "linkname": "file", "mode": 0o777,
          "mtime": 1_000_000_000}, None),
    ])
    r = kx.run(bindir, "tar", "tvf", "-", input=archive, env=dict(os.environ, TZ="UTC0"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().splitlines() == [
        "drwxr-xr-x 2000000/7         0 2001-09-09 01:46:40 dir/",
        "-rwSr--r-- 1/2     70000 2001-09-09 01:46:40 dir/file",
        "lrwxrwxrwx 0/0         0 2001-09-09 01:46:40 dir/link -> file",
    ]


def test_filters_and_not_found(bindir, tmp_path):
    archive = tar_bytes([({"name": n}, n.encode()) for n in
                         ["dir/a", "dir/b/c", "dirx", "other/a.conf", "top.conf"]])
    r = kxtar(bindir, "tf", "-", "dir", input=archive)
    assert (r.returncode, r.stdout) == (1, b"dir/a\ndir/b/c\n")
    assert r.stderr == b"tar: dir: not found in archive\n"
    r = kxtar(bindir, "tf", "-", "dir/a", "top.conf", input=archive)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"dir/a\ntop.conf\n", b"")
    # Only as many leading components as the pattern has are compared.
    r = kxtar(bindir, "tf", "-", "d*", input=archive)
    assert r.stdout == b"dir/a\ndir/b/c\ndirx\n"
    r = kxtar(bindir, "tf", "-", "*.conf", input=archive)
    assert r.stdout == b"top.conf\n" and r.stderr == b"tar: *.conf: not found in archive\n"
    # Exclusion compares as many leading components as the pattern has.
    (tmp_path / "ex").write_text("dir\n*.conf\n")
    r = kxtar(bindir, "-t", "-f", "-", "-X", str(tmp_path / "ex"), input=archive)
    assert (r.returncode, r.stdout) == (0, b"dirx\nother/a.conf\n")
    (tmp_path / "in").write_text("other/\ndirx\n")
    r = kxtar(bindir, "-t", "-T", str(tmp_path / "in"), input=archive)
    assert (r.returncode, r.stdout) == (1, b"dirx\nother/a.conf\n")
    assert r.stderr == b"tar: other: not found in archive\n"


def test_usage_errors(bindir):
    for args in [[], ["v"], ["ctf", "x"], ["-x", "-t"], ["-c", "-x"]]:
        r = kxtar(bindir, *args)
        assert r.returncode == 1 and b"\nUsage: tar " in r.stderr, args
    r = kxtar(bindir, "cf", "-")
    assert (r.returncode, r.stderr) == (1, b"tar: empty archive\n")


# ---- creating -----------------------------------------------------------------

def test_created_entries(bindir, tmp_path):
    d = tmp_path / "d"
    (d / ("p" * 99)).mkdir(parents=True)
    (d / "a").write_text("one")
    os.link(d / "a", d / "b")
    os.symlink("a", d / "s")
    (d / ("q" * 140)).write_text("long")
    r = kxtar(bindir, "cf", "out.tar", "d", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    with open(tmp_path / "out.tar", "rb") as f:
        data = f.read()
    blocks = [data[i:i + 512] for i in range(0, len(data), 512)]
    names = [(b[:100].rstrip(b"\0"), b[156:157]) for b in blocks
             if b[257:262] == b"ustar"]
    assert (b"d/" + b"p" * 98, b"5") in names               # 99 + "/" fills the name field ...
    assert names[names.index((b"d/" + b"p" * 98, b"5")) - 1] == (b"././@LongLink", b"L")  # ... so L first
    kinds = {n: t for n, t in names}
    assert sorted(kinds[n] for n in (b"d/a", b"d/b")) == [b"0", b"1"]
    assert kinds[b"d/s"] == b"2"
    assert blocks[-1] == blocks[-2] == b"\0" * 512
    # GNU tar reads every name back in full.
    r = gnu("tf", tmp_path / "out.tar")
    assert sorted(r.stdout.decode().split()) == sorted(
        ["d/", "d/" + "p" * 99 + "/", "d/a", "d/b", "d/s", "d/" + "q" * 140])


def test_archive_mode_and_standard_output(bindir, tmp_path):
    (tmp_path / "f").write_text("x")
    for mask, mode in ((0o022, 0o644), (0o002, 0o664)):
        r = subprocess.run(["sh", "-c", f"umask {mask:o}; exec \"$@\"", "sh"]
                           + kx.command(bindir, "tar", "cf", f"m{mask:o}.tar", "f"),
                           cwd=tmp_path, capture_output=True, timeout=kx.DEFAULT_TIMEOUT)
        assert r.returncode == 0, r.stderr
        assert stat.S_IMODE(os.stat(tmp_path / f"m{mask:o}.tar").st_mode) == mode
    out = tmp_path / "kept"
    out.write_bytes(b"")
    os.chmod(out, 0o600)
    with open(out, "wb") as f:
        r = subprocess.run(kx.command(bindir, "tar", "cvf", "-", "f"), cwd=tmp_path, stdout=f,
                           stderr=subprocess.PIPE, timeout=kx.DEFAULT_TIMEOUT)
    assert (r.returncode, r.stderr) == (0, b"f\n")            # names on standard error
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o600          # standard output untouched
    assert gnu("tf", out).stdout == b"f\n"


def test_creating_skips_the_archive_and_follows_links_with_h(bindir, tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    (d / "real").write_text("content")
    os.symlink("real", d / "link")
    r = kxtar(bindir, "cf", "d/self.tar", "d", cwd=tmp_path)
    assert r.returncode == 0
    assert r.stderr == b"tar: d/self.tar: file is the archive; skipping\n"
    listing = gnu("tvf", d / "self.tar").stdout.decode()
    assert "d/link -> real" in listing and "self.tar" not in listing
    r = kxtar(bindir, "chf", "h.tar", "d/link", cwd=tmp_path)
    assert r.returncode == 0
    assert gnu("xOf", tmp_path / "h.tar").stdout == b"content"
    # Two links followed to one directory: a directory is never stored as a
    # hard link (its link count is always above one).
    (d / "sub").mkdir()
    (d / "sub" / "f").write_text("f")
    os.symlink("sub", d / "l1")
    os.symlink("sub", d / "l2")
    r = kxtar(bindir, "chf", "dirs.tar", "d/l1", "d/l2", "d/sub", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    listing = gnu("tvf", tmp_path / "dirs.tar").stdout.decode().splitlines()
    assert [l[0] for l in listing] == ["d", "-", "d", "-", "d", "-"], listing
    out = tmp_path / "out"
    out.mkdir()
    assert gnu("xf", tmp_path / "dirs.tar", "-C", out).returncode == 0
    assert (out / "d" / "l2" / "f").read_text() == "f"


def test_hard_link_registered_only_once_stored(bindir, tmp_path):
    """The first link excluded: the second one must carry the data."""
    d = tmp_path / "d"
    d.mkdir()
    (d / "a").write_text("shared")
    os.link(d / "a", d / "b")
    (tmp_path / "ex").write_text("a\n")
    r = kxtar(bindir, "cf", "x.tar", "-X", "ex", "d", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert gnu("tvf", tmp_path / "x.tar").stdout.decode().count(" link to ") == 0
    assert gnu("xOf", tmp_path / "x.tar", "d/b").stdout == b"shared"


def test_leading_slash_and_missing_files(bindir, tmp_path):
    (tmp_path / "f").write_text("abs")
    r = kxtar(bindir, "cf", "-", str(tmp_path / "f"), str(tmp_path / "missing"))
    assert r.returncode == 1
    err = r.stderr.decode().splitlines()
    assert err[0] == "tar: removing leading '/' from member names"
    assert err[-1] == "tar: error exit delayed from previous errors"
    assert gnu("tf", "-", input=r.stdout).stdout.decode() == str(tmp_path / "f").lstrip("/") + "\n"


# ---- extracting ---------------------------------------------------------------

def test_extract_replaces_keeps_and_applies(bindir, tmp_path):
    archive = tar_bytes([
        ({"name": "dir", "type": b"5", "mode": 0o750, "mtime": 1_500_000_000}, None),
        ({"name": "dir/f", "mode": 0o640, "mtime": 1_500_000_000}, b"new"),
        ({"name": "early", "type": b"1", "linkname": "later"}, None),   # target not there yet
        ({"name": "later"}, b"l"),
        ({"name": "sym", "type": b"2", "linkname": "dir/f", "mode": 0o600,
          "mtime": 1_500_000_000}, None),
    ])
    (tmp_path / "dir").mkdir()
    (tmp_path / "dir" / "f").write_text("old old old")
    r = kxtar(bindir, "xvf", "-", input=archive, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, b"dir/\ndir/f\nearly\nlater\nsym\n")
    assert r.stderr == (b"tar: can't create hard link 'early': No such file or directory\n"
                        b"tar: error exit delayed from previous errors\n")
    assert (tmp_path / "dir" / "f").read_bytes() == b"new"
    assert stat.S_IMODE(os.stat(tmp_path / "dir").st_mode) == 0o750
    assert stat.S_IMODE(os.stat(tmp_path / "dir" / "f").st_mode) == 0o640
    assert os.stat(tmp_path / "dir" / "f").st_mtime == 1_500_000_000
    assert not os.path.lexists(tmp_path / "early")
    assert os.readlink(tmp_path / "sym") == "dir/f"
    assert os.lstat(tmp_path / "sym").st_mtime != 1_500_000_000   # no time on a link
    # -k keeps an existing file and stops there.
    r = kxtar(bindir, "xkf", "-", input=archive, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.decode().startswith("tar: can't open 'dir/f': File exists")
    # -O writes the data of files only; -C changes directory first.
    r = kxtar(bindir, "xOf", "-", input=archive)
    assert (r.returncode, r.stdout) == (0, b"newl")
    (tmp_path / "other").mkdir()
    r = kxtar(bindir, "xf", "-", "-C", str(tmp_path / "other"), "later", input=archive)
    assert r.returncode == 0 and (tmp_path / "other" / "later").read_bytes() == b"l"


def test_entry_modes_are_applied_whatever_the_mask(bindir, tmp_path):
    archive = tar_bytes([({"name": "fifo", "type": b"6", "mode": 0o666}, None),
                         ({"name": "dir", "type": b"5", "mode": 0o775}, None),
                         ({"name": "file", "mode": 0o664}, b"x")])
    r = subprocess.run(["sh", "-c", 'umask 077; exec "$@"', "sh"]
                       + kx.command(bindir, "tar", "xf", "-"), input=archive, cwd=tmp_path,
                       capture_output=True, timeout=kx.DEFAULT_TIMEOUT)
    assert (r.returncode, r.stderr) == (0, b"")
    assert stat.S_ISFIFO(os.lstat(tmp_path / "fifo").st_mode)
    assert {n: stat.S_IMODE(os.lstat(tmp_path / n).st_mode) for n in ("fifo", "dir", "file")} == {
        "fifo": 0o666, "dir": 0o775, "file": 0o664}


def test_sizes_of_entries_without_data(bindir, tmp_path):
    """Links, nodes and directories have no data blocks whatever their size
    field says: the next header follows at once.  Data placed there anyway is
    no header, and the run fails instead of passing entries over."""
    sized = (header(b"d/", typeflag=b"5", size=700) + header(b"s", typeflag=b"2", size=10, linkname=b"t")
             + header(b"c", typeflag=b"6", size=600) + header(b"old/", size=513)
             + header(b"f", size=2) + padded(b"ok") + END)
    r = kxtar(bindir, "xf", "-", input=sized, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    assert (tmp_path / "f").read_bytes() == b"ok" and (tmp_path / "d").is_dir()
    assert os.readlink(tmp_path / "s") == "t" and (tmp_path / "old").is_dir()
    assert kxtar(bindir, "xOf", "-", input=sized).stdout == b"ok"
    with_data = header(b"d/", typeflag=b"5", size=700) + padded(b"z" * 700) + header(b"f") + END
    r = kxtar(bindir, "tf", "-", input=with_data)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"d/\n", b"tar: invalid tar magic\n")


# ---- GNU tar both ways --------------------------------------------------------

@pytest.mark.parametrize("fmt", ["ustar", "gnu"])
def test_gnu_archives_extract_alike(bindir, tmp_path, fmt):
    src = tmp_path / "src"
    src.mkdir()
    make_tree(src)
    if fmt == "ustar":   # ustar cannot hold the longest paths: leave them out
        shutil.rmtree(src / "top" / ("d" * 99))
        for name in LONG_NAMES[1:]:
            (src / "top" / "sub" / name).unlink()
        (src / "top" / "long-target").unlink()
        (src / "top" / "hard-to-long").unlink()
    r = gnu(f"--format={fmt}", "-cf", tmp_path / "g.tar", "-C", src, "top")
    assert r.returncode == 0, r.stderr
    out = tmp_path / "out"
    out.mkdir()
    r = kxtar(bindir, "xf", str(tmp_path / "g.tar"), cwd=out)
    assert (r.returncode, r.stderr) == (0, b"")
    assert snapshot(out) == snapshot(src)
    listed = kxtar(bindir, "tf", str(tmp_path / "g.tar")).stdout.decode().splitlines()
    assert sorted(listed) == sorted(gnu("tf", tmp_path / "g.tar").stdout.decode().splitlines())


def test_gnu_archive_with_a_time_before_1970(bindir, tmp_path):
    """GNU tar's default format stores such a time as a negative base-256 number."""
    (tmp_path / "old").write_text("x")
    os.utime(tmp_path / "old", (-315619200, -315619200))       # 1960-01-01
    assert gnu("-cf", tmp_path / "g.tar", "-C", tmp_path, "old").returncode == 0
    assert (tmp_path / "g.tar").read_bytes()[136] == 0xff
    r = kx.run(bindir, "tar", "tvf", str(tmp_path / "g.tar"), env=dict(os.environ, TZ="UTC0"))
    assert (r.returncode, r.stderr) == (0, b"")
    assert b" 1960-01-01 00:00:00 old\n" in r.stdout
    out = tmp_path / "out"
    out.mkdir()
    assert kxtar(bindir, "xf", str(tmp_path / "g.tar"), cwd=out).returncode == 0
    assert os.stat(out / "old").st_mtime == -315619200


def test_kestrix_archives_extract_alike_with_gnu(bindir, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    make_tree(src)
    r = kxtar(bindir, "cf", str(tmp_path / "k.tar"), "top", cwd=src)
    assert (r.returncode, r.stderr) == (0, b"")
    out = tmp_path / "out"
    out.mkdir()
    r = gnu("-xpf", tmp_path / "k.tar", "-C", out)
    assert r.returncode == 0, r.stderr
    assert snapshot(out, dir_times=True) == snapshot(src, dir_times=True)
    # And back through kestrix again.
    again = tmp_path / "again"
    again.mkdir()
    assert kxtar(bindir, "xf", str(tmp_path / "k.tar"), cwd=again).returncode == 0
    assert snapshot(again) == snapshot(src)
