#!/usr/bin/env python3
"""Packs the test machine's initramfs: the mips build of kestrix with its
applet links, the target's dynamic loader and C library, and the files a boot
needs (an inittab, scripts, fixtures).  The kernel's own gen_init_cpio writes
the archive from a list, so nothing runs as root and no program of the host's
userland goes in.

Usage: initramfs.py --kestrix BIN --gen-init-cpio TOOL --out IMG.gz
                    [--file DEST=SRC[:MODE]]... [--text DEST=TEXT[:MODE]]...
"""
import argparse
import gzip
import os
import pathlib
import re
import subprocess
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
CROSS_LIB = pathlib.Path("/usr/mips-linux-gnu/lib")
# The install directories of the applet table, by index.
INSTALL_DIRS = ["", "/bin", "/sbin", "/usr/bin", "/usr/sbin"]
DIRS = ["/bin", "/sbin", "/usr", "/usr/bin", "/usr/sbin", "/lib", "/etc", "/etc/init.d",
        "/dev", "/proc", "/sys", "/tmp", "/var", "/root", "/mnt", "/lib/modules"]


def applet_links():
    """(path, name) of every applet link, from the applet table."""
    table = (ROOT / "core" / "applets.def").read_text()
    for name, index in re.findall(r'^APPLET\("([^"]+)",\s*\w+,\s*(\d+)', table, re.M):
        yield os.path.join(INSTALL_DIRS[int(index)] or "/", name)


def needed_libraries(binary):
    out = subprocess.run(["mips-linux-gnu-readelf", "-d", binary], capture_output=True,
                         text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def build(out, kestrix, gen_init_cpio, files=(), texts=()):
    """files: (dest, src path, mode); texts: (dest, str or bytes, mode)."""
    with tempfile.TemporaryDirectory() as tmp:
        lines = [f"dir {d} 0755 0 0" for d in DIRS]
        lines[DIRS.index("/tmp")] = "dir /tmp 1777 0 0"
        lines += ["nod /dev/console 0600 0 0 c 5 1", "nod /dev/null 0666 0 0 c 1 3",
                  f"file /bin/kestrix {os.path.realpath(kestrix)} 0755 0 0"]
        for path in applet_links():
            lines.append(f"slink {path} /bin/kestrix 0777 0 0")
        libs = ["ld.so.1"] + needed_libraries(kestrix)
        for lib in dict.fromkeys(libs):
            lines.append(f"file /lib/{lib} {os.path.realpath(CROSS_LIB / lib)} 0755 0 0")
        made = set()
        for n, (dest, data, mode) in enumerate(texts):
            src = pathlib.Path(tmp) / f"text{n}"
            src.write_bytes(data.encode() if isinstance(data, str) else data)
            files = list(files) + [(dest, str(src), mode)]
        for dest, src, mode in files:
            parent = os.path.dirname(dest)
            while parent not in ("/", "") and parent not in DIRS and parent not in made:
                made.add(parent)
                lines.append(f"dir {parent} 0755 0 0")
                parent = os.path.dirname(parent)
            lines.append(f"file {dest} {os.path.realpath(src)} {mode:o} 0 0")
        # Parents before children.
        dirs = sorted((l for l in lines if l.startswith("dir ")), key=lambda l: l.count("/"))
        rest = [l for l in lines if not l.startswith("dir ")]
        listing = pathlib.Path(tmp) / "list"
        listing.write_text("\n".join(dirs + rest) + "\n")
        cpio = subprocess.run([gen_init_cpio, str(listing)], capture_output=True, check=True).stdout
    with gzip.open(out, "wb", compresslevel=1) as f:
        f.write(cpio)
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--kestrix", required=True)
    p.add_argument("--gen-init-cpio", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--file", action="append", default=[], help="DEST=SRC[:MODE]")
    p.add_argument("--text", action="append", default=[], help="DEST=TEXT[:MODE]")
    a = p.parse_args()

    def split(spec):
        dest, _, rest = spec.partition("=")
        body, sep, mode = rest.rpartition(":")
        if not sep or not re.fullmatch(r"[0-7]{3,4}", mode):
            body, mode = rest, "644"
        return dest, body, int(mode, 8)

    build(a.out, a.kestrix, a.gen_init_cpio, [split(s) for s in a.file],
          [split(s) for s in a.text])


if __name__ == "__main__":
    main()
