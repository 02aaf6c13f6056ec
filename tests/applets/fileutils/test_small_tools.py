"""cat, chmod, mkdir, mknod, date and usleep, against coreutils where the two
agree, on a fresh tmpfs inside a sandbox.

Deliberate differences from coreutils, checked below:
- date -I prints the zone as +0000 (coreutils: +00:00), and accepts the
  forms MMDDhhmm[YY..][.ss], hh:mm[:ss], MM.DD-hh:mm[:ss], YYYY.MM.DD-hh:mm[:ss].
- mknod -m with a bad mode and chmod with a bad mode print "invalid mode: X";
  mkdir prints "invalid mode 'X'".
- date before 1970 is refused ("invalid date").
- chmod o+t changes nothing ("o" has no sticky bit; coreutils sets it).
"""
import os
import shlex
import stat
import subprocess
import time

import pytest

import kx
from test_cp_rm import SWAPPER, AS_NOBODY, public_bindir  # noqa: F401 (fixture)

UTC = {"TZ": "UTC0", "PATH": os.environ["PATH"]}


@pytest.fixture
def tmpfs(sandbox):
    sandbox.run("mkdir -p /run/t && mount -t tmpfs -o mode=755 t /run/t", check=True)
    return sandbox


def test_cat(tmp_path, bindir):
    (tmp_path / "a").write_bytes(bytes(range(256)) * 100)
    (tmp_path / "b").write_bytes(b"tail\n")
    r = kx.run(bindir, "cat", "-u", tmp_path / "a", "-", tmp_path / "missing", tmp_path / "b",
               input=b"from stdin\n")
    assert r.returncode == 1
    assert r.stdout == bytes(range(256)) * 100 + b"from stdin\n" + b"tail\n"
    assert r.stderr == f"cat: can't open '{tmp_path}/missing': No such file or directory\n".encode()
    assert kx.run(bindir, "cat", input=b"only\n").stdout == b"only\n"
    r = kx.run(bindir, "cat", tmp_path)
    assert r.returncode == 1 and b"Is a directory" in r.stderr


# Mode texts where chmod and coreutils' chmod agree (umask 022).
CHMOD_MODES = ["u+x,g-w", "a=r", "=", "go=u", "+x", "-w", "+w", "+t", "755", "0",
               "u=rwx,g=u-w", "ug+s", "a-x", "+X", "u-x,+X", "o=g"]


@pytest.mark.parametrize("mode", CHMOD_MODES)
def test_chmod_matches_coreutils(tmpfs, mode):
    sb = tmpfs
    sb.run("umask 022; cd /run/t; for k in ours peer; do touch $k.f; chmod 0664 $k.f; "
           "mkdir $k.d; chmod 0640 $k.d; touch $k.x; chmod 0744 $k.x; done", check=True)
    for kind in ("f", "d", "x"):
        ours = sb.run("umask 022; " + shlex.join(kx.command(sb.bindir, "chmod", "--", mode,
                                                            f"/run/t/ours.{kind}")))
        peer = sb.run(f"umask 022; /bin/chmod -- '{mode}' /run/t/peer.{kind}")
        assert ours.returncode == peer.returncode == 0, ours.stderr
        got = stat.S_IMODE(os.stat(sb.path(f"/run/t/ours.{kind}")).st_mode)
        want = stat.S_IMODE(os.stat(sb.path(f"/run/t/peer.{kind}")).st_mode)
        assert oct(got) == oct(want), kind


def test_chmod_minus_mode_is_not_an_option(tmpfs):
    sb = tmpfs
    sb.run("umask 022; mkdir -p /run/t/d/s; touch /run/t/d/s/f /run/t/g; chmod 666 /run/t/g",
           check=True)
    r = sb.run("umask 022; " + shlex.join(kx.command(sb.bindir, "chmod", "-w", "/run/t/g")))
    assert (r.returncode, r.stderr) == (0, b"")
    assert stat.S_IMODE(os.stat(sb.path("/run/t/g")).st_mode) == 0o466
    r = sb.kx("chmod", "-R", "-r", "/run/t/d")
    # Taking read access from a directory first keeps nothing from root.
    assert r.returncode == 0, r.stderr
    assert stat.S_IMODE(os.stat(sb.path("/run/t/d/s/f")).st_mode) == 0o200


def test_chmod_recursive_and_links(tmpfs):
    sb = tmpfs
    sb.run("mkdir -p /run/t/d/s /run/t/out; touch /run/t/d/s/f /run/t/out/o; "
           "chmod 600 /run/t/out/o; ln -s ../out/o /run/t/d/s/l; ln -s d/s/f /run/t/top", check=True)
    assert sb.kx("chmod", "-R", "a+rX", "/run/t/d").returncode == 0
    assert stat.S_IMODE(os.stat(sb.path("/run/t/d/s")).st_mode) == 0o755
    assert stat.S_IMODE(os.stat(sb.path("/run/t/d/s/f")).st_mode) == 0o644
    assert stat.S_IMODE(os.stat(sb.path("/run/t/out/o")).st_mode) == 0o600   # link below the top: skipped
    assert sb.kx("chmod", "700", "/run/t/top").returncode == 0              # the top is followed
    assert stat.S_IMODE(os.stat(sb.path("/run/t/d/s/f")).st_mode) == 0o700


@pytest.mark.parametrize("args,message", [
    (["u!x", "/run/t/f"], b"chmod: invalid mode: u!x\n"),
    (["8", "/run/t/f"], b"chmod: invalid mode: 8\n"),
    (["+x", "/run/t/missing"], b"chmod: /run/t/missing: No such file or directory\n"),
])
def test_chmod_failures(tmpfs, args, message):
    tmpfs.run("touch /run/t/f; chmod 644 /run/t/f", check=True)
    r = tmpfs.kx("chmod", *args)
    assert (r.returncode, r.stderr) == (1, message)
    assert stat.S_IMODE(os.stat(tmpfs.path("/run/t/f")).st_mode) == 0o644


def test_chmod_without_enough_operands_is_usage(bindir):
    r = kx.run(bindir, "chmod", "644")
    assert r.returncode == 1 and b"Usage" in r.stderr


def test_chmod_recursive_does_not_follow_a_swapped_directory(tmpfs):
    sb = tmpfs
    names = " ".join(f"f{i}" for i in range(300))
    sb.run(f"mkdir -p /run/t/outside; cd /run/t/outside; for n in {names}; do touch $n; "
           f"chmod 600 $n; done; chmod 700 /run/t/outside", check=True)
    sb.write("/run/t/swap.py", SWAPPER)
    for round_ in range(15):
        sb.run(f"rm -rf /run/t/tree; mkdir -p /run/t/tree/a; cd /run/t/tree/a; for n in {names}; "
               f"do touch $n; done", check=True)
        swapper = sb.popen(["python3", "/run/t/swap.py", "/run/t/tree", "/run/t/outside", "0.4"])
        assert swapper.stdout.readline() == b"swapping\n"
        sb.kx("chmod", "-R", "777", "/run/t/tree")
        swapper.wait(timeout=10)
        modes = sb.run("stat -c %a /run/t/outside /run/t/outside/*").stdout.split()
        assert set(modes[1:]) == {b"600"} and modes[0] == b"700"


def test_mkdir(tmpfs):
    sb = tmpfs
    r = sb.run("umask 077; " + shlex.join(kx.command(sb.bindir, "mkdir", "-m", "700", "/run/t/m")))
    assert r.returncode == 0
    assert stat.S_IMODE(os.stat(sb.path("/run/t/m")).st_mode) == 0o700
    r = sb.run("umask 022; " + shlex.join(kx.command(sb.bindir, "mkdir", "-m", "u=rwx,g=rx,o=w", "/run/t/s")))
    assert stat.S_IMODE(os.stat(sb.path("/run/t/s")).st_mode) == 0o752
    assert sb.kx("mkdir", "-p", "/run/t/a/b/c").returncode == 0
    assert os.path.isdir(sb.path("/run/t/a/b/c"))
    assert sb.kx("mkdir", "-p", "/run/t/a/b/c").returncode == 0
    r = sb.kx("mkdir", "/run/t/a", "/run/t/new")
    assert r.returncode == 1 and b"/run/t/a" in r.stderr and os.path.isdir(sb.path("/run/t/new"))
    r = sb.kx("mkdir", "-m", "q", "/run/t/q")
    assert (r.returncode, r.stderr) == (1, b"mkdir: invalid mode 'q'\n")
    assert not sb.exists("/run/t/q")
    r = sb.kx("mkdir")
    assert r.returncode == 1 and b"Usage" in r.stderr


def test_mknod(tmpfs):
    sb = tmpfs
    assert sb.kx("mknod", "/run/t/fifo", "p").returncode == 0
    assert stat.S_ISFIFO(os.lstat(sb.path("/run/t/fifo")).st_mode)
    assert sb.kx("mknod", "/run/t/blk", "b", "8", "1").returncode == 0
    st = os.lstat(sb.path("/run/t/blk"))
    assert stat.S_ISBLK(st.st_mode) and (os.major(st.st_rdev), os.minor(st.st_rdev)) == (8, 1)
    # qemu-user widens a 32-bit device number with its sign: keep the top bit clear there.
    minor = 1048575 if kx.TARGET == "host" else 524287
    r = sb.run("umask 077; " + shlex.join(kx.command(sb.bindir, "mknod", "-m", "644", "/run/t/chr",
                                                     "u", "4095", str(minor))))
    assert r.returncode == 0, r.stderr
    st = os.lstat(sb.path("/run/t/chr"))
    assert stat.S_ISCHR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o644
    assert (os.major(st.st_rdev), os.minor(st.st_rdev)) == (4095, minor)
    r = sb.kx("mknod", "/run/t/fifo", "p")
    assert (r.returncode, r.stderr) == (1, b"mknod: /run/t/fifo: File exists\n")


@pytest.mark.parametrize("args,message", [
    (["/run/t/x", "c", "1"], b"Usage"),
    (["/run/t/x", "p", "1", "2"], b"Usage"),
    (["/run/t/x", ""], b"Usage"),
    (["/run/t/x", "z"], b"Usage"),
    (["/run/t/x", "c", "4096", "0"], b"number 4096 is not in 0..4095 range"),
    (["-m", "u!x", "/run/t/x", "p"], b"mknod: invalid mode: u!x\n"),
])
def test_mknod_refusals(tmpfs, args, message):
    r = tmpfs.kx("mknod", *args)
    assert r.returncode == 1 and message in r.stderr
    assert not tmpfs.exists("/run/t/x")


def date(bindir, *args, **kw):
    return kx.run(bindir, "date", *args, env=dict(UTC, **kw))


@pytest.mark.parametrize("text,peer_text", [
    ("2024.05.06-07:08:09", "2024-05-06 07:08:09"),
    ("2024.05.06-07:08", "2024-05-06 07:08"),
    ("050607082024.09", "2024-05-06 07:08:09"),
    ("05060708", "05-06 07:08"),
    ("12:30", "12:30"),
    ("12:30:45", "12:30:45"),
    ("05.06-07:08:09", "05-06 07:08:09"),
])
def test_date_forms(bindir, text, peer_text):
    r = date(bindir, "-d", text)
    assert r.returncode == 0, r.stderr
    year = time.gmtime().tm_year
    if not peer_text.startswith("20"):
        peer_text = (f"{year}-" if "-" in peer_text else time.strftime("%Y-%m-%d ")) + peer_text
    peer = subprocess.run(["/bin/date", "-d", peer_text], capture_output=True, env=UTC)
    assert r.stdout == peer.stdout


def test_date_formats(tmp_path, bindir):
    when = "2024.05.06-07:08:09"
    peer = lambda *a: subprocess.run(["/bin/date", "-d", "2024-05-06 07:08:09"] + list(a),
                                     capture_output=True, env=UTC).stdout
    assert date(bindir, "-d", when).stdout == peer()
    assert date(bindir, "-R", "-d", when).stdout == peer("-R")
    assert date(bindir, "-d", when, "+%Y|%j|%s").stdout == peer("+%Y|%j|%s")
    assert date(bindir, "-d", when, "+%f and the rest").stdout == b"2024.05.06-07:08:09\n"
    assert date(bindir, "-d", when, "+").stdout == b"\n"
    assert date(bindir, "-I", "-d", when).stdout == b"2024-05-06\n"
    assert date(bindir, "-Idate", "-d", when).stdout == b"2024-05-06\n"
    assert date(bindir, "-Ihours", "-d", when).stdout == b"2024-05-06T07+0000\n"
    assert date(bindir, "-Iminutes", "-d", when).stdout == b"2024-05-06T07:08+0000\n"
    assert date(bindir, "-Iseconds", "-d", when).stdout == b"2024-05-06T07:08:09+0000\n"
    assert date(bindir, "-u", "-Iseconds", "-d", when).stdout == b"2024-05-06T07:08:09UTC\n"
    assert date(bindir, "-d", when, TZ="CET-1CEST,M3.5.0,M10.5.0/3").stdout == \
        b"Mon May  6 07:08:09 CEST 2024\n"
    # -u wins over the environment.
    assert date(bindir, "-u", "-d", when, TZ="EST5").stdout == b"Mon May  6 07:08:09 UTC 2024\n"
    assert date(bindir, "-D", "%d/%m/%Y %H", "-d", "06/05/2024 07").stdout == \
        b"Mon May  6 07:00:00 UTC 2024\n"
    f = tmp_path / "f"
    f.write_text("")
    os.utime(f, (0, 1000000000))
    assert date(bindir, "-r", f).stdout == b"Sun Sep  9 01:46:40 UTC 2001\n"
    assert date(bindir, "-r", f, "-d", "12:00").stdout == b"Sun Sep  9 12:00:00 UTC 2001\n"
    now = int(date(bindir, "+%s").stdout)
    assert abs(now - time.time()) < 5


@pytest.mark.parametrize("args,message", [
    (["-d", "0101000007"], b"date: invalid date '0101000007'\n"),   # 1907: before 1970
    (["-d", "010100"], b"date: invalid date '010100'\n"),
    (["-d", "01010000.x"], b"date: invalid date '01010000.x'\n"),
    (["-d", "1:x"], b"date: invalid date '1:x'\n"),
    (["-d", "now"], b"date: invalid date 'now'\n"),
    (["-r", "/nonexistent"], b"date: can't stat '/nonexistent': No such file or directory\n"),
])
def test_date_refusals(bindir, args, message):
    r = date(bindir, *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", message)


@pytest.mark.parametrize("args", [["-Ibad"], ["-d", "1:2", "-s", "1:2"], ["-R", "-I"]])
def test_date_usage(bindir, args):
    r = date(bindir, *args)
    assert r.returncode == 1 and b"Usage" in r.stderr


def test_date_of_a_time_beyond_the_calendar(tmpfs):
    tmpfs.run("touch /run/t/far", check=True)
    os.utime(tmpfs.path("/run/t/far"), (2**62, 2**62))
    r = tmpfs.kx("date", "-r", "/run/t/far", env=UTC)
    if kx.TARGET == "mips":   # a 32-bit time cannot even hold the value: stat refuses it
        assert r.returncode == 1 and b"can't stat '/run/t/far'" in r.stderr
    else:
        assert (r.returncode, r.stderr) == (1, b"date: invalid date '4611686018427387904'\n")


def test_usleep(bindir):
    start = time.monotonic()
    assert kx.run(bindir, "usleep", "200000").returncode == 0
    assert time.monotonic() - start >= 0.2
    for args in ([], ["1", "2"]):
        r = kx.run(bindir, "usleep", *args)
        assert r.returncode == 1 and b"Usage" in r.stderr
    r = kx.run(bindir, "usleep", "-5")
    assert r.returncode == 1
    r = kx.run(bindir, "usleep", "1x")
    assert (r.returncode, r.stderr) == (1, b"usleep: invalid number '1x'\n")
