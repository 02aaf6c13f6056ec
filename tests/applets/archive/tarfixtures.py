"""Trees, archives and comparisons shared by the tar tests."""
import hashlib
import io
import os
import stat
import tarfile

END = b"\0" * 1024

LONG_NAMES = ["n" * 100, "m" * 101, "l" * 255]


def make_tree(root, devices=False):
    """A tree with the kinds of entries tar stores."""
    os.makedirs(root / "top" / "empty")
    os.makedirs(root / "top" / "sub" / "deeper")
    t = root / "top"
    (t / "plain").write_bytes(b"plain data\n")
    (t / "exec").write_bytes(b"#!/bin/sh\n")
    os.chmod(t / "exec", 0o755)
    (t / "private").write_bytes(os.urandom(5000))
    os.chmod(t / "private", 0o600)
    (t / "setuid").write_bytes(b"s")
    os.chmod(t / "setuid", 0o4755)
    (t / "empty-file").write_bytes(b"")
    (t / "sub" / "block-sized").write_bytes(b"b" * 512)
    (t / "sub" / "deeper" / "odd").write_bytes(b"o" * 1025)
    os.symlink("plain", t / "link")
    os.symlink("/nonexistent/target", t / "dangling")
    os.link(t / "plain", t / "sub" / "hard")
    for name in LONG_NAMES:
        (t / "sub" / name).write_bytes(name.encode())
    # Long link targets: a symbolic one, and a hard link to a long name.
    os.symlink("t" * 150, t / "long-target")
    os.link(t / "sub" / LONG_NAMES[2], t / "hard-to-long")
    # A path of more than 255 characters in all, and a 99-character directory name.
    d99 = t / ("d" * 99)
    os.makedirs(d99 / ("e" * 150))
    (d99 / ("e" * 150) / "f").write_bytes(b"deep\n")
    if devices:
        os.mknod(t / "char", 0o620 | stat.S_IFCHR, os.makedev(1, 3))
        os.mknod(t / "block", 0o660 | stat.S_IFBLK, os.makedev(8, 1))
        os.mkfifo(t / "fifo", 0o640)
        os.chown(t / "char", 1234, 5678)
    # Owners other than root on each kind of entry (extraction runs as root).
    # A set-user-id file owned by another user keeps its bit only when the
    # owner is set before the mode.
    for name in ("private", "sub", "link", "sub/hard", "setuid"):
        os.chown(t / name, 1234, 5678, follow_symlinks=False)
    os.chmod(t / "setuid", 0o4755)
    when = 1_600_000_000
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for n in filenames + dirnames:
            os.utime(os.path.join(dirpath, n), (when, when), follow_symlinks=False)
        when += 7
    return t


def snapshot(root, dir_times=False):
    """Everything tar restores, owners too, keyed by relative path.  Directory
    times are left out unless asked for (entries extracted into a directory later
    change its time), as are symbolic links' own times and modes."""
    out = {}
    inodes = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, root)
            st = os.lstat(p)
            kind = stat.S_IFMT(st.st_mode)
            rec = {"kind": kind, "owner": (st.st_uid, st.st_gid)}
            if stat.S_ISLNK(st.st_mode):
                rec["target"] = os.readlink(p)
            else:
                rec["mode"] = stat.S_IMODE(st.st_mode)
                if not stat.S_ISDIR(st.st_mode) or dir_times:
                    rec["mtime"] = int(st.st_mtime)
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    rec["sha"] = hashlib.sha256(f.read()).hexdigest()
                    rec["data"] = data_stretches(f.fileno(), st.st_size)
                if st.st_nlink > 1:
                    inodes.setdefault(st.st_ino, []).append(rel)
            if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                rec["rdev"] = (os.major(st.st_rdev), os.minor(st.st_rdev))
            out[rel] = rec
    out["<hard links>"] = sorted(sorted(v) for v in inodes.values())
    return out


def data_stretches(fd, size):
    """Where a file holds data, as (start, end) pairs: its holes show as gaps."""
    out, at = [], 0
    while at < size:
        try:
            start = os.lseek(fd, at, os.SEEK_DATA)
        except OSError:
            break
        at = os.lseek(fd, start, os.SEEK_HOLE)
        out.append((start, at))
    return out


def tar_bytes(members):
    """An archive built with python's tarfile: (TarInfo fields, data) pairs."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tf:
        for fields, data in members:
            info = tarfile.TarInfo(fields.pop("name"))
            for k, v in fields.items():
                setattr(info, k, v)
            if data is not None:
                info.size = len(data)
                tf.addfile(info, io.BytesIO(data))
            else:
                tf.addfile(info)
    return buf.getvalue()


def header(name, typeflag=b"0", size=0, mode=0o644, mtime=1_600_000_000, linkname=b"",
           magic=b"ustar\x0000", signed=False, fields=None):
    """One raw 512-byte header block, for cases no archiver writes."""
    b = bytearray(512)
    b[0:len(name)] = name
    b[100:108] = b"%07o\0" % mode
    b[108:116] = b"%07o\0" % 0
    b[116:124] = b"%07o\0" % 0
    b[124:136] = b"%011o\0" % size
    b[136:148] = b"%011o\0" % mtime
    b[156:157] = typeflag
    b[157:157 + len(linkname)] = linkname
    b[257:265] = magic
    for off, raw in (fields or {}).items():
        b[off:off + len(raw)] = raw
    b[148:156] = b" " * 8
    total = sum((x - 256 if x > 127 else x) for x in b) if signed else sum(b)
    b[148:156] = b"%06o\0 " % (total & 0o777777)
    return bytes(b)


def size_past_offsets(size):
    """An archive whose second entry has a binary size field of `size`."""
    big = header(b"d/", typeflag=b"5", fields={124: b"\x80" + size.to_bytes(11, "big")})
    return header(b"f") + big + END


def padded(data):
    return data + b"\0" * (-len(data) % 512)
