"""mount and umount inside a mount namespace of the test's own, checked in
/proc/self/mountinfo and side by side with util-linux mount and umount."""
import shlex

import pytest

import kx


def mountinfo(sb, point):
    """(per-mount options, optional fields, type, source, super options) of
    the topmost mount on point, or None."""
    found = None
    with open(f"/proc/{sb.pid}/mountinfo", "rb") as f:
        text = f.read().decode()
    for line in text.splitlines():
        left, right = line.split(" - ")
        fields = left.split()
        if fields[4].replace("\\040", " ") == point:
            fstype, source, sup = right.split()
            found = (set(fields[5].split(",")), fields[6:], fstype, source, set(sup.split(",")))
    return found


def mounted(sb, point):
    return mountinfo(sb, point) is not None


@pytest.fixture
def dirs(sandbox):
    sandbox.run("mkdir -p /run/m/a /run/m/b /run/m/c /run/m/src && echo hi > /run/m/src/file",
                check=True)
    return sandbox


@pytest.mark.parametrize("ours,theirs", [
    ("ro,nosuid,nodev,noexec,noatime", None),
    ("RO,NoSuid,NODEV,sync,size=1m,mode=700", "ro,nosuid,nodev,sync,size=1m,mode=700"),
    ("nodiratime,strictatime,nr_inodes=50", None),
    ("rw,noexec,exec,nosuid,suid", None),
])
def test_tmpfs_flags_as_util_linux_sets_them(dirs, ours, theirs):
    r = dirs.kx("mount", "-t", "tmpfs", "-o", ours, "kxfs", "/run/m/a")
    assert r.returncode == 0, r.stderr
    r = dirs.run(["mount", "-t", "tmpfs", "-o", theirs or ours, "kxfs", "/run/m/b"])
    assert r.returncode == 0, r.stderr
    assert mountinfo(dirs, "/run/m/a") == mountinfo(dirs, "/run/m/b")


def test_directory_on_directory_is_a_bind_mount(dirs):
    for args in (["/run/m/src", "/run/m/a"],                       # no type, no option
                 ["--bind", "/run/m/src", "/run/m/b"],
                 ["-t", "tmpfs", "-o", "bind", "/run/m/src", "/run/m/c"]):
        r = dirs.kx("mount", *args)
        assert r.returncode == 0, (args, r.stderr)
    for point in ("/run/m/a", "/run/m/b", "/run/m/c"):
        assert dirs.read(f"{point}/file") == b"hi\n"
    assert mountinfo(dirs, "/run/m/a") == mountinfo(dirs, "/run/m/b") == mountinfo(
        dirs, "/run/m/c")


def test_remount_read_only_takes_the_entry_from_proc_mounts(dirs):
    # fstab knows nothing of the mount: the remount must look in /proc/mounts,
    # and its atime words must not reach tmpfs as data.
    dirs.write("/etc/fstab", "none /run/m/elsewhere tmpfs defaults 0 0\n")
    dirs.run("mount -t tmpfs -o size=2m,lazytime,mode=755 kxfs /run/m/a", check=True)
    r = dirs.kx("mount", "-o", "remount,ro", "/run/m/a/")
    assert r.returncode == 0, r.stderr
    opts, _, _, _, sup = mountinfo(dirs, "/run/m/a")
    assert "ro" in opts and "ro" in sup and "size=2048k" in sup
    r = dirs.kx("mount", "-o", "remount,rw,noexec", "/run/m/a")
    assert r.returncode == 0, r.stderr
    opts, _, _, _, sup = mountinfo(dirs, "/run/m/a")
    assert {"rw", "noexec"} <= opts and "rw" in sup
    dirs.write("/run/m/a/new", "x")


def test_read_write_flag_and_read_only_flag(dirs):
    assert dirs.kx("mount", "-r", "-t", "tmpfs", "kxfs", "/run/m/a").returncode == 0
    assert dirs.kx("mount", "-o", "ro", "-w", "-t", "tmpfs", "kxfs", "/run/m/b").returncode == 0
    assert "ro" in mountinfo(dirs, "/run/m/a")[0]
    assert "rw" in mountinfo(dirs, "/run/m/b")[0]


@pytest.mark.parametrize("word,field", [
    ("shared", "shared:"), ("slave", "master:"), ("private", None), ("unbindable", "unbindable"),
])
def test_propagation_flags(dirs, word, field):
    dirs.run("mount -t tmpfs kxfs /run/m/src && mount --make-shared /run/m/src && "
             "mount --bind /run/m/src /run/m/a", check=True)
    r = dirs.kx("mount", f"--{word}", "/run/m/a")
    assert r.returncode == 0, r.stderr
    optional = mountinfo(dirs, "/run/m/a")[1]
    if field is None:
        assert optional == []
    else:
        assert any(f.startswith(field) for f in optional), optional


def test_recursive_propagation_reaches_submounts(dirs):
    dirs.run("mount -t tmpfs kxfs /run/m/a && mkdir /run/m/a/sub && "
             "mount -t tmpfs kxsub /run/m/a/sub", check=True)
    assert dirs.kx("mount", "-o", "rshared", "/run/m/a").returncode == 0
    assert any(f.startswith("shared:") for f in mountinfo(dirs, "/run/m/a/sub")[1])


def test_propagation_failure_names_the_operand(dirs):
    r = dirs.kx("mount", "--make-private", "--private", "/run/m/nowhere")
    assert (r.stderr.decode(), r.returncode) == (
        "mount: /run/m/nowhere: No such file or directory\n", 1)


def test_mount_all_skips_noauto_and_swap_and_counts_failures(dirs):
    dirs.run("mount -t tmpfs kxfs /run/m/c", check=True)   # already there: EBUSY is no failure
    dirs.write("/etc/fstab", "\n".join([
        "# device dir type options",
        "kxa /run/m/a tmpfs size=1m,NOEXEC 0 0",
        "kxb /run/m/b tmpfs noauto 0 0",
        "/dev/kx-swap none swap sw 0 0",
        "kxs /run/m/src tmpfs rw,swap 0 0",
        "kxc /run/m/c tmpfs defaults 0 0",
        "kxm /run/m/missing1 tmpfs defaults 0 0",
        "kxm /run/m/missing2 tmpfs defaults 0 0",
        "proc /run/m/src proc defaults 0 0",
    ]) + "\n")
    r = dirs.kx("mount", "-a", "-t", "tmpfs")
    assert r.returncode == 2, r.stderr
    assert r.stderr.decode() == (
        "mount: mounting kxm on /run/m/missing1 failed: No such file or directory\n"
        "mount: mounting kxm on /run/m/missing2 failed: No such file or directory\n")
    assert "noexec" in mountinfo(dirs, "/run/m/a")[0]
    assert not mounted(dirs, "/run/m/b") and not mounted(dirs, "/run/m/src")
    assert dirs.kx("mount", "-a", "-t", "proc").returncode == 0
    assert mountinfo(dirs, "/run/m/src")[2] == "proc"


def test_mount_all_status_never_wraps_to_success(dirs):
    dirs.write("/etc/fstab", "".join(f"kx /run/m/gone{i} tmpfs defaults 0 0\n"
                                     for i in range(256)))
    r = dirs.kx("mount", "-a")
    assert r.returncode == 255
    assert r.stderr.decode().count("failed: No such file or directory\n") == 256


def test_one_operand_looks_up_fstab_by_device_or_directory(dirs):
    dirs.write("/etc/fstab", "kxold /run/m/a tmpfs size=1m 0 0\n"
                             "kxnew /run/m/a tmpfs size=2m,nodev 0 0\n"
                             "kx\\040dev /run/m/dir\\040with\\040blanks tmpfs defaults 0 0\n")
    r = dirs.kx("mount", "-o", "noexec", "/run/m//./a/")      # the last matching entry wins
    assert r.returncode == 0, r.stderr
    opts, _, _, source, sup = mountinfo(dirs, "/run/m/a")
    assert source == "kxnew" and {"nodev", "noexec"} <= opts and "size=2048k" in sup
    dirs.run(["mkdir", "/run/m/dir with blanks"], check=True)
    r = dirs.kx("mount", "kx dev")
    assert r.returncode == 0, r.stderr
    assert mountinfo(dirs, "/run/m/dir with blanks")[3] == "kx\\040dev"
    r = dirs.kx("mount", "/run/m/b")
    assert (r.stderr.decode(), r.returncode) == ("mount: can't find /run/m/b in /etc/fstab\n", 1)


def test_one_operand_relative_to_the_current_directory(dirs):
    dirs.write("/etc/fstab", "kxrel /run/m/b tmpfs defaults 0 0\n")
    r = dirs.run("cd /run/m/a && exec " + shlex.join(kx.command(dirs.bindir, "mount", "../b")))
    assert r.returncode == 0, r.stderr
    assert mounted(dirs, "/run/m/b")


def test_listing_and_failures(dirs):
    dirs.run("mount -t tmpfs -o size=1m kxfs /run/m/a && mount -t tmpfs kxfs '/run/m/b'",
             check=True)
    r = dirs.kx("mount", "-t", "tmpfs")
    lines = r.stdout.decode().splitlines()
    assert r.returncode == 0
    assert "kxfs on /run/m/a type tmpfs (rw,relatime,size=1024k)" in lines
    assert all(" type tmpfs (" in line for line in lines)
    assert len(kx_lines := dirs.kx("mount").stdout.decode().splitlines()) > len(lines)
    assert any(" on /proc type proc " in line for line in kx_lines)
    for args, err, status in [
        (["-t", "tmpfs", "x", "/run/m/nowhere"],
         "mount: mounting x on /run/m/nowhere failed: No such file or directory\n", 255),
        (["-t", "kxnosuchfs", "x", "/run/m/c"],
         "mount: mounting x on /run/m/c failed: No such device\n", 255),
        (["a", "b", "c"], None, 1),
    ]:
        r = dirs.kx("mount", *args)
        assert r.returncode == status, (args, r.stderr)
        if err:
            assert r.stderr.decode() == err
        else:
            assert "Usage: mount [flags]" in r.stderr.decode()


def test_type_found_from_the_file_system_lists(dirs):
    # No type: each listed type is tried in turn (nodev lines skipped).
    dirs.write("/etc/filesystems", "# tried first\nkxbogus\n*\nramfs\n")
    r = dirs.kx("mount", "kxauto", "/run/m/a")
    assert r.returncode == 0, r.stderr
    assert mountinfo(dirs, "/run/m/a")[2] == "ramfs"


def test_permission_denied_for_other_users(dirs):
    # A link of its own: the harness's link directory is closed to other users.
    dirs.run(["ln", "-s", kx.BIN, "/run/m/mount"], check=True)
    r = dirs.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + kx.RUNNER
                 + ["/run/m/mount", "-t", "tmpfs", "x", "/run/m/a"])
    assert (r.stderr.decode(), r.returncode) == ("mount: permission denied. (are you root?)\n", 1)


@pytest.fixture
def busy(dirs):
    dirs.run("mount -t tmpfs kxbusy /run/m/a && mkdir /run/m/a/in", check=True)
    dirs.popen("cd /run/m/a/in && touch /run/m/held && exec sleep 1000")
    assert dirs.wait_for(lambda: dirs.exists("/run/m/held"))
    return dirs


def test_busy_mount_lazy_detach(busy):
    r = busy.kx("umount", "/run/m/a")
    assert r.returncode == 1
    assert r.stderr.decode() == "umount: cannot umount /run/m/a: Device or resource busy\n"
    r = busy.kx("umount", "-l", "/run/m/a")
    assert (r.returncode, r.stderr) == (0, b"")
    assert not mounted(busy, "/run/m/a")


def test_busy_mount_forced(busy):
    r = busy.kx("umount", "-f", "/run/m/a")
    assert (r.stderr.decode(), r.returncode) == (
        "umount: forced umount of /run/m/a failed!\n"
        "umount: cannot umount /run/m/a: Device or resource busy\n", 1)
    r = busy.kx("umount", "-f", "-l", "/run/m/a")      # the lazy detach wins
    assert (r.returncode, r.stderr) == (0, b"")
    assert not mounted(busy, "/run/m/a")


def test_busy_mount_remounted_read_only(busy):
    r = busy.kx("umount", "-r", "/run/m/a")
    assert (r.stderr.decode(), r.returncode) == ("umount: kxbusy busy - remounted read-only\n", 0)
    assert "ro" in mountinfo(busy, "/run/m/a")[0]


def test_umount_by_device_removes_all_its_mounts(dirs):
    dirs.run("mkfs() { :; }; mount -t tmpfs kxone /run/m/a && mount -t tmpfs kxone /run/m/b && "
             "mount -t tmpfs kxtwo /run/m/c", check=True)
    r = dirs.kx("umount", "kxone")
    assert (r.returncode, r.stderr) == (0, b"")
    assert not mounted(dirs, "/run/m/a") and not mounted(dirs, "/run/m/b")
    assert mounted(dirs, "/run/m/c")
    r = dirs.kx("umount", "/run/m/c/", "/run/m/c")
    assert r.returncode == 1
    assert r.stderr.decode() == "umount: cannot umount /run/m/c: Invalid argument\n"
    assert dirs.kx("umount").returncode == 1


def test_umount_all_but_excluded_types(dirs):
    dirs.run("mount -t ramfs kxr /run/m/a && mount -t tmpfs kxt /run/m/b && "
             "mount -t ramfs kxr2 /run/m/c", check=True)
    r = dirs.kx("umount", "-t", "ramfs,kxnone", "-a")
    assert (r.returncode, r.stderr) == (0, b"")
    assert not mounted(dirs, "/run/m/a") and not mounted(dirs, "/run/m/c")
    assert mounted(dirs, "/run/m/b")
    dirs.run("mount -t ramfs kxr /run/m/a", check=True)
    # Everything but tmpfs goes (the root itself stays: it cannot).
    r = dirs.kx("umount", "-a", "-t", "notmpfs")
    assert not mounted(dirs, "/run/m/a") and not mounted(dirs, "/etc")
    assert mounted(dirs, "/run/m/b") and mounted(dirs, "/var")
    assert mountinfo(dirs, "/var")[2] == "tmpfs"


@pytest.fixture
def read_only_disk(dirs):
    """An ext2 image on a read-only loop device (loop devices are the host's:
    detached again at the end)."""
    dirs.run("truncate -s 2m /run/m/disk.img && mkfs.ext2 -q /run/m/disk.img", check=True)
    device = dirs.run("losetup --find --show --read-only /run/m/disk.img",
                      check=True).stdout.decode().strip()
    yield dirs, device
    dirs.run(f"umount /run/m/a /run/m/b 2>/dev/null; losetup -d {device}")


def test_write_protected_medium_is_mounted_read_only(read_only_disk):
    sb, device = read_only_disk
    r = sb.kx("mount", "-t", "ext2", device, "/run/m/a")
    assert (r.returncode, r.stderr) == (0, b"")          # silent unless asked to be loud
    assert "ro" in mountinfo(sb, "/run/m/a")[0]
    assert sb.kx("umount", device).returncode == 0
    r = sb.kx("mount", "-t", "ext2", "-o", "loud", device, "/run/m/b")
    assert r.returncode == 0
    assert r.stderr.decode() == f"mount: {device} is write-protected, mounting read-only\n"
    assert "ro" in mountinfo(sb, "/run/m/b")[0]


UMOUNT_SETUP = ("mkdir -p /run/m/a/in /run/m/b /run/m/c /run/m/d && "
                "mount -t tmpfs kxa /run/m/a && mkdir /run/m/a/in && "
                "mount -t ramfs kxb /run/m/b && mount -t ramfs kxc /run/m/c && "
                "mount -t tmpfs kxd /run/m/d")


def points_below_run_m(sb):
    with open(f"/proc/{sb.pid}/mountinfo", "rb") as f:
        text = f.read().decode()
    found = []
    for line in text.splitlines():
        fields = line.split()
        if fields[4].startswith("/run/m/"):
            found.append((fields[4], fields[5].split(",")[0]))
    return sorted(found)


@pytest.mark.parametrize("args", [
    ["/run/m/b", "/run/m/d"],
    ["-a", "-t", "ramfs"],
    ["-l", "/run/m/a"],        # busy
    ["/run/m/a"],              # busy: fails
])
def test_umount_beside_util_linux(bindir, args):
    results = []
    for ours in (True, False):
        with kx.Sandbox(bindir) as sb:
            sb.run(UMOUNT_SETUP, check=True)
            sb.popen("cd /run/m/a/in && touch /run/m/held && exec sleep 1000")
            assert sb.wait_for(lambda: sb.exists("/run/m/held"))
            r = sb.kx("umount", *args) if ours else sb.run(["umount"] + args)
            results.append((r.returncode == 0, points_below_run_m(sb)))
    assert results[0] == results[1]
