"""Every applet's usage text, as --help prints it."""
import pytest

import kx

BANNER = b"Kestrix vv1.9.1 () multi-call binary\n"

TRANSFER_OPTIONS = ("Options:\n\t-g    Download\n\t-s    Upload\n\t-v    Verbose\n"
                    "\t-u    Username to be used\n\t-p    Password to be used\n"
                    "\t-l    Local file path\n\t-r    Remote file path\n"
                    "\t-P    Port to be used, optional\n\t-B    Bind local ip, optional\n"
                    "\t-A    Remote resolved ip, optional\n\t-b    Transfer start position\n"
                    "\t-e    Transfer length\n\t-m    Max transfer size\n")
FTP = "[options] remote-host\n\nDownload or upload via FTP.\n\n" + TRANSFER_OPTIONS
TEST = ("EXPRESSION\n  or   [ EXPRESSION ]\n\nCheck file types and compares values returning "
        "an exit code\ndetermined by the value of EXPRESSION")

# The texts these applets are documented with, byte for byte.
QUOTED = {
    "halt": "[-d delay] [-n] [-f]\n\nHalt the system\n\nOptions:\n\t-d\tDelay interval for "
            "halting\n\t-n\tNo call to sync()\n\t-f\tForce halt (don't go through init)",
    "poweroff": "[-d delay] [-n] [-f]\n\nHalt and shut off power\n\nOptions:\n\t-d\tDelay "
                "interval for halting\n\t-n\tNo call to sync()\n\t-f\tForce power off (don't go "
                "through init)",
    "reboot": "[-d delay] [-n] [-f]\n\nReboot the system\n\nOptions:\n\t-d\tDelay interval for "
              "rebooting\n\t-n\tNo call to sync()\n\t-f\tForce reboot (don't go through init)",
    "mount": "[flags] DEVICE NODE [-o options,more-options]\n\nMount a filesystem. Filesystem "
             "autodetection requires /proc be mounted.\n\nOptions:\n\t-a\t\tMount all "
             "filesystems in fstab\n\t-r\t\tRead-only mount\n\t-t fs-type\tFilesystem type\n"
             "\t-w\t\tRead-write mount (default)\n\n-o option:\n\t[a]sync\t\tWrites are "
             "asynchronous / synchronous\n\t[no]atime\tDisable / enable updates to inode access "
             "times\n\t[no]diratime\tDisable / enable atime updates to directories\n\t[no]dev\t\t"
             "Allow use of special device files / disallow them\n\t[no]exec\tAllow use of "
             "executable files / disallow them\n\t[no]suid\tAllow set-user-id-root programs / "
             "disallow them\n\t[r]shared\tConvert [recursively] to a shared subtree\n\t[r]slave\t"
             "Convert [recursively] to a slave subtree\n\t[r]private\tConvert [recursively] to a "
             "private subtree\n\t[un]bindable\tMake mount point [un]able to be bind mounted\n"
             "\tbind\t\tBind a directory to an additional location\n\tmove\t\tRelocate an "
             "existing mount point\n\tremount\t\tRemount a mounted filesystem, changing its "
             "flags\n\tro/rw\t\tMount for read-only / read-write\n\nThere are EVEN MORE flags "
             "that are specific to each filesystem\nYou'll have to see the written documentation "
             "for those filesystems",
    "umount": "[flags] FILESYSTEM|DIRECTORY\n\nUnmount file systems\n\nOptions:\n\n\t-a\tUnmount "
              "all file systems\n\t-r\tTry to remount devices as read-only if mount is busy\n"
              "\t-l\tLazy umount (detach filesystem)\n\t-f\tForce umount (i.e., unreachable NFS "
              "server)",
    "insmod": "MODULE [symbol=value]...\n\nLoad the specified kernel modules into the kernel",
    "rmmod": "[OPTION]... [MODULE]...\n\nUnload the specified kernel modules from the kernel\n\n"
             "Options:\n\t-a\tRemove all unused modules (recursively)",
    "makedevs": "[-d device_table] rootdir\n\nCreate a range of special files as specified in a "
                "device table.\nDevice table entries take the form of:\n<type> <mode> <uid> <gid> "
                "<major> <minor> <start> <inc> <count>\nWhere name is the file name, type can be "
                "one of:\n\tf\tA regular file\n\td\tDirectory\n\tc\tCharacter special device file\n"
                "\tb\tBlock special device file\n\tp\tFifo (named pipe)\nuid is the user id for the "
                "target file, gid is the group id for the\ntarget file. The rest of the entries "
                "(major, minor, etc) apply to\nto device special files. A '-' may be used for "
                "blank entries.",
    "su": "[OPTION]... [-] [username]\n\nChange user id or become root\n\nOptions:\n\t-p, -m\t"
          "Preserve environment\n\t-c\tCommand to pass to 'sh -c'\n\t-s\tShell to use instead of "
          "default shell",
    "ps": "\n\nReport process status\n\nThis version of ps accepts no options",
    "kill": "[-l] [-signal] process-id [process-id...]\n\nSend a signal (default is TERM) to the "
            "specified process(es)\n\nOptions:\n\t-l\tList all signal names and numbers",
    "killall": "[-l] [-q] [-signal] process-name [process-name...]\n\nSend a signal (default is "
               "TERM) to the specified process(es)\n\nOptions:\n\t-l\tList all signal names and "
               "numbers\n\t-q\tDo not complain if no processes were killed",
    "top": "[-b] [-n count] [-d seconds]\n\nProvide a view of process activity in real time.\n"
           "Read the status of all processes from /proc each <seconds>\nand show the status for "
           "however many processes will fit on the screen.",
    "wget": "[OPTION]... HOST\n\nwget download and upload a file via HTTP\n\n" + TRANSFER_OPTIONS,
    "ftpget": FTP,
    "ftpput": FTP,
    "mcast": "[OPTION]... HOST\n\nmcast download a file through multicast channel\n\n"
             + TRANSFER_OPTIONS,
    "tar": "-[czjZxtvO] [-X FILE] [-f TARFILE] [-C DIR] [FILE(s)]...\n\nCreate, extract, or list "
           "files from a tar file\n\nOptions:\n\tc\tCreate\n\tx\tExtract\n\tt\tList\n\nArchive "
           "format selection:\n\tz\tFilter the archive through gzip\n\tj\tFilter the archive "
           "through bzip2\n\tZ\tFilter the archive through compress\n\nFile selection:\n\tf\t"
           "Name of TARFILE or \"-\" for stdin\n\tO\tExtract to stdout\n\texclude\tFile to "
           "exclude\n\tX\tFile with names to exclude\n\tC\tChange to directory DIR before "
           "operation\n\tv\tVerbose",
    # Synopsis, a blank line and the description.
    "test": TEST,
    "[": TEST,
    "echo": "[-neE] [ARG...]\n\nPrint the specified ARGs to stdout",
    "route": "[{add|del|delete}]\n\nEdit the kernel's routing tables",
    "vconfig": "COMMAND [OPTIONS]...\n\nCreate and remove virtual ethernet devices",
    "smuxctl": "COMMAND [OPTIONS]...\n\nCreate and remove virtual overlay devices.",
    "netstat": "[-laentuwxrW]\n\nDisplay networking information",
    "arping": "[-fqbDUA] [-c count] [-w timeout] [-I dev] [-s sender] target\n\nPing hosts by "
              "ARP requests/replies",
    "ping": "host\n\nSend ICMP ECHO_REQUEST packets to network hosts",
    "zcip": "[OPTIONS] ifname script\n\nManage a ZeroConf IPv4 link-local address\n\nOptions:\n"
            "\t-f\t\tRun in foreground\n\t-q\t\tQuit after address (no daemon)\n"
            "\t-r 169.254.x.x\tRequest this address first\n\t-v\t\tVerbose",
}

# Applets documented only by pieces: the synopsis lines, and the description
# after the blank line.
PIECES = {
    "ifconfig": (["[-a] interface [address]"], "Configure a network interface"),
    "arp": (["[-vn]\t[-H type] [-i if] -a [hostname]", "-d hostname [pub]",
             "-s hostname hw_addr [temp]", "-s hostname hw_addr [netmask nm] pub",
             "-Ds hostname ifa [netmask nm] pub"], "Manipulate the system ARP cache"),
}

NO_HELP = ["[[", "ash", "linuxrc", "sh"]


def usage(name, text):
    return BANNER + b"\nUsage: " + name.encode() + b" " + text.encode() + b"\n\n"


@pytest.mark.parametrize("name", sorted(QUOTED))
def test_documented_texts(bindir, name):
    r = kx.run(bindir, name, "--help")
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", usage(name, QUOTED[name]))


@pytest.mark.parametrize("name", sorted(PIECES))
def test_texts_built_from_pieces(bindir, name):
    forms, description = PIECES[name]
    r = kx.run(bindir, name, "--help")
    assert (r.returncode, r.stdout) == (1, b"")
    head = BANNER + b"\nUsage: " + name.encode() + b" "
    assert r.stderr.startswith(head) and r.stderr.endswith(b"\n\n")
    synopsis, _, rest = r.stderr[len(head):-2].decode().partition("\n\n")
    lines = synopsis.split("\n")
    # Further forms repeat the name, aligned under the first one.
    assert lines == [forms[0]] + [f"  or   {name} {form}" for form in forms[1:]]
    assert rest.split("\n")[0] == description


@pytest.mark.parametrize("name", NO_HELP)
def test_applets_without_help(bindir, name):
    r = kx.run(bindir, name, "--help")
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", BANNER + b"\nNo help available.\n\n")


def test_every_applet_has_a_text_and_multi_call_help_agrees(bindir):
    """All 45 reach their own text, under their link and through kestrix --help."""
    for name in kx.APPLETS:
        own = kx.run(bindir, name, "--help")
        via = kx.run(bindir, "kestrix", "--help", name)
        assert own.returncode == via.returncode == 1, name
        assert own.stderr == via.stderr, name
        assert own.stderr.startswith(BANNER), name
        if name not in NO_HELP:
            body = own.stderr[len(BANNER):]
            assert body.startswith(b"\nUsage: " + name.encode() + b" "), name
            assert body.endswith(b"\n\n") and b"\0" not in body and b"\b" not in body, name


@pytest.mark.parametrize("name, args, message, status", [
    ("cp", ["-z", "a", "b"], "invalid option -- 'z'", 1),
    ("mkdir", ["-m"], "option requires an argument -- 'm'", 1),
    ("tar", ["xf"], "option requires an argument -- 'f'", 1),
    ("wget", ["-Q", "host"], "invalid option -- 'Q'", 243),
])
def test_option_errors_name_the_applet(bindir, name, args, message, status):
    """Started by its full path, the applet still names itself, then shows its usage."""
    r = kx.run(bindir, name, *args)
    first, _, rest = r.stderr.partition(b"\n")
    assert (r.returncode, r.stdout, first) == (status, b"", f"{name}: {message}".encode())
    assert rest.startswith(BANNER + b"\nUsage: " + name.encode() + b" ")
