"""su with fixture password, shadow, group and shells files in the
sandbox's /etc, as root and through a set-user-id copy run by another user
on a terminal (a pty)."""
import functools
import os
import pty
import select
import shlex
import subprocess
import termios
import time

import pytest

import kx

NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


@functools.lru_cache(maxsize=None)
def hashed(kind, password, salt):
    """The hash as another implementation (openssl passwd) makes it."""
    return subprocess.run(["openssl", "passwd", f"-{kind}", "-salt", salt, password],
                          capture_output=True, check=True).stdout.decode().strip()


def fixture_files():
    passwd = [line for line in open("/etc/passwd").read().splitlines()
              if not line.startswith("root:")]
    shadow = [line for line in open("/etc/shadow").read().splitlines()
              if not line.startswith("root:")]
    group = open("/etc/group").read().splitlines()
    users = [
        # name, passwd field, shadow field (None: no shadow line), shell, home
        ("root", "x", hashed(6, "rootpw", "kxroot"), "/bin/sh", "/run/home/root"),
        ("alice", "x", hashed(1, "apple", "kxalice"), "/bin/sh", "/run/home/alice"),
        ("bob", "x", hashed(5, "banana", "kxbob"), "/bin/bash", "/run/home/bob"),
        ("carol", "*", hashed(6, "cherry", "kxcarol"), "/bin/sh", "/run/home/carol"),
        ("dave", "", None, "", "/run/home/dave"),
        ("erin", "x", "!" + hashed(6, "elder", "kxerin"), "/bin/sh", "/run/home/erin"),
        ("frank", "x", "*", "/bin/sh", "/run/home/frank"),
        ("gina", "x", hashed(6, "grape", "kxgina"), "/bin/dash", "/run/kx-nowhere"),
        ("hank", "x", None, "/bin/sh", "/run/home/hank"),
        ("ivan", hashed(1, "ivy", "kxivan"), None, "/bin/sh", "/run/home/ivan"),
        ("judy", "x", hashed(6, "juniper", "kxjudy"), "/nonexistent/shell", "/"),
    ]
    for uid, (name, field, shadow_field, shell, home) in enumerate(users, start=1000):
        uid = 0 if name == "root" else uid
        passwd.append(f"{name}:{field}:{uid}:{uid}::{home}:{shell}")
        if shadow_field is not None:
            shadow.append(f"{name}:{shadow_field}:19000:0:99999:7:::")
        if name != "root":
            group.append(f"{name}:x:{uid}:")
    group.append("kxextra:x:2000:alice,gina")
    return {"passwd": "\n".join(passwd) + "\n", "shadow": "\n".join(shadow) + "\n",
            "group": "\n".join(group) + "\n", "shells": "/bin/sh\n/bin/bash\n",
            "profile": ""}   # login shells read it: nothing there to change their set-up


@pytest.fixture
def box(bindir):
    sb = kx.Sandbox(bindir, etc=fixture_files())
    sb.run("chmod 640 /etc/shadow && mkdir -p /run/home/alice /run/home/dave /run/home/root && "
           "chown alice /run/home/alice", check=True)
    yield sb
    sb.close()


@pytest.fixture
def setuid_box(box):
    """A set-user-id root copy of kestrix, with an su link, on a tmpfs that
    allows it."""
    box.run(f"mkdir -p /run/suid && mount -t tmpfs -o mode=755 suid /run/suid && "
            f"cp {kx.BIN} /run/suid/kestrix && chmod 4755 /run/suid/kestrix && "
            f"ln -s kestrix /run/suid/su", check=True)
    return box


def on_terminal(sb, argv, answer=None, env=None):
    """Runs argv on a fresh pty as its controlling terminal; when the
    password prompt appears, types answer (bytes).  Returns the output
    (line ends as written), the exit status and whether echo is on after."""
    master, slave = pty.openpty()
    proc = sb.popen(["setsid", "-c"] + argv, stdin=slave, stdout=slave, stderr=slave, env=env)
    os.close(slave)
    out = b""
    answered = answer is None
    deadline = time.time() + 30
    while time.time() < deadline:
        if not answered and out.endswith(b"Password: "):
            time.sleep(0.1)   # the prompt comes just before the read starts
            os.write(master, answer)
            answered = True
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        elif proc.poll() is not None:
            break
    proc.wait(timeout=10)
    echo = bool(termios.tcgetattr(master)[3] & termios.ECHO)
    os.close(master)
    return out.replace(b"\r\n", b"\n").decode(), proc.returncode, echo


def su(sb, *args, env=None, input=None):
    return sb.run(kx.command(sb.bindir, "su", *args), env=env, input=input)


def test_root_switches_without_a_password(box):
    r = su(box, "alice", "-c", 'id -u; id -g; id -G; echo "$USER $LOGNAME $HOME $SHELL"; pwd',
           env={"PATH": "/usr/bin:/bin", "USER": "root", "KX_KEPT": "1"})
    assert r.returncode == 0, r.stderr
    assert b"Password" not in r.stdout + r.stderr
    uid, gid, groups, names, cwd = r.stdout.decode().splitlines()
    assert (uid, gid) == ("1001", "1001")
    assert set(groups.split()) == {"1001", "2000"}
    assert names == "alice alice /run/home/alice /bin/sh"
    assert cwd == "/"


def test_login_shell_for_root(box):
    r = box.run("cd /tmp && exec " + shlex.join(kx.command(
        box.bindir, "su", "-", "-c", 'echo "$0"; pwd; env | sort')),
        env={"PATH": "/usr/bin:/bin", "TERM": "vt100", "KX_DROPPED": "1", "HOME": "/tmp"})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert lines[:2] == ["-sh", "/run/home/root"]
    env = dict(line.split("=", 1) for line in lines[2:])
    env.pop("PWD", None)   # the shell's own
    assert env == {"TERM": "vt100", "PATH": "/sbin:/usr/sbin:/bin:/usr/bin", "USER": "root",
                   "LOGNAME": "root", "HOME": "/run/home/root", "SHELL": "/bin/sh"}


@pytest.mark.parametrize("args,env,want", [
    # Login for another user: its path, its home (or "/" with a warning).
    (["-l", "alice", "-c", 'echo "$0 $PATH"; pwd'], {}, "-sh /bin:/usr/bin\n/run/home/alice\n"),
    (["-", "gina", "-c", 'pwd'], {}, "/\n"),
    # Root as target outside a login: only HOME and SHELL change.
    (["root", "-c", 'echo "$USER $HOME $SHELL"'], {"USER": "u"}, "u /run/home/root /bin/sh\n"),
    # Preserved environment, and $SHELL then chosen.
    (["-m", "alice", "-c", 'echo "$0 $USER $HOME"'],
     {"USER": "u", "HOME": "/h", "SHELL": "/bin/bash"}, "bash u /h\n"),
    (["-p", "alice", "-c", 'echo "$0"'], {}, "sh\n"),
    (["-s", "/bin/bash", "gina", "-c", 'echo "$0"'], {}, "bash\n"),
    # An empty shell field is /bin/sh; extra operands follow the command.
    (["dave", "-c", 'echo "$0|$1|$(id -un)"', "a", "b"], {}, "a|b|dave\n"),
])
def test_environment_and_shell_choices(box, args, env, want):
    full = {"PATH": "/usr/bin:/bin"}
    full.update(env)
    r = su(box, *args, env=full)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == want
    warning = b"warning: cannot change to home directory\n"
    assert r.stderr == (warning if "gina" in args and "-" in args else b"")


@pytest.mark.parametrize("args,err", [
    (["kx-nobody-here"], "su: unknown id: kx-nobody-here\n"),
    (["judy"], "su: cannot run /nonexistent/shell: No such file or directory\n"),
    (["-x"], None),
])
def test_failures_as_root(box, args, err):
    r = su(box, *args)
    assert r.returncode == 1
    if err:
        assert r.stderr.decode() == err
    else:
        assert "Usage: su " in r.stderr.decode()


@pytest.mark.host_only(reason="the set-user-id bit does not carry through qemu-user")
@pytest.mark.parametrize("user,typed,ok", [
    ("alice", b"apple\n", True),       # $1$
    ("alice", b"Apple\n", False),
    ("bob", b"banana\r", True),        # $5$, a carriage return ends the line too
    ("carol", b"cherry\n", True),      # $6$, "*" in passwd: the shadow entry counts
    ("erin", b"elder\n", False),       # locked with "!"
    ("frank", b"*\n", False),          # "*": no password opens it
    ("hank", b"!!\n", False),          # no shadow entry
    ("ivan", b"ivy\n", True),          # the hash in the password file itself
    ("root", b"rootpw\n", True),
    ("root", b"\n", False),
])
def test_password_check(setuid_box, user, typed, ok):
    out, status, echo = on_terminal(setuid_box, NOBODY + ["/run/suid/su", user, "-c", "id -un"],
                                    answer=typed)
    assert out.startswith("Password: \n"), out
    assert echo
    if ok:
        assert (out, status) == (f"Password: \n{user}\n", 0)
    else:
        assert (out, status) == ("Password: \nsu: incorrect password\n", 1)


@pytest.mark.host_only(reason="the set-user-id bit does not carry through qemu-user")
def test_empty_password_field_and_interrupt(setuid_box):
    out, status, _ = on_terminal(setuid_box, NOBODY + ["/run/suid/su", "dave", "-c", "id -un"])
    assert (out, status) == ("dave\n", 0)
    out, status, echo = on_terminal(setuid_box, NOBODY + ["/run/suid/su", "alice", "-c", "id"],
                                    answer=b"\x03")
    assert status == 1 and out.endswith("su: incorrect password\n"), out
    assert echo


@pytest.mark.host_only(reason="the set-user-id bit does not carry through qemu-user")
@pytest.mark.parametrize("user,typed,args,env,shown", [
    # gina's own shell is not in /etc/shells: neither -s nor $SHELL applies.
    ("gina", b"grape\n", ["-s", "/bin/bash"], {}, "dash"),
    ("gina", b"grape\n", ["-m"], {"SHELL": "/bin/bash"}, "dash"),
    ("alice", b"apple\n", ["-s", "/bin/bash"], {}, "bash"),
    ("alice", b"apple\n", ["-p"], {"SHELL": "/bin/bash"}, "bash"),
])
def test_restricted_target_shell(setuid_box, user, typed, args, env, shown):
    full = {"PATH": "/usr/bin:/bin"}
    full.update(env)
    out, status, _ = on_terminal(setuid_box, NOBODY + ["/run/suid/su"] + args +
                                 [user, "-c", 'echo "$0"'], answer=typed, env=full)
    assert (out, status) == (f"Password: \n{shown}\n", 0)


def test_plain_copy_refuses_other_users(box):
    box.run(["ln", "-s", kx.BIN, "/run/su"], check=True)
    r = box.run(NOBODY + kx.RUNNER + ["/run/su", "-c", "id"])
    assert (r.stderr.decode(), r.returncode) == ("su: must be suid to work properly\n", 1)
