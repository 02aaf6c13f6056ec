"""ftpget/ftpput against vsftpd, pyftpdlib and a scripted server, on IPv4
(PASV) and IPv6 (EPSV), with dnsmasq answering on the loopback addresses."""
import os
import pathlib
import re
import sys
import time

import pytest

import kx
from webenv import HEAD_MAGIC, make_upg, start_dnsmasq, timed

HERE = pathlib.Path(__file__).resolve().parent
STUB_FILE = bytes((i * 7) % 251 for i in range(2000))
VSFTPD, PYFTPD_V4, PYFTPD_V6, STUB = 21, 2121, 2122, 2100
NO_UTF8 = "\nWarning ftpclient: the server don't support utf8.\n"

VSFTPD_CONF = """listen=NO
listen_ipv6=YES
listen_port=21
background=NO
seccomp_sandbox=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
pasv_enable=YES
pasv_min_port=30000
pasv_max_port=30999
secure_chroot_dir={d}/empty
pam_service_name=vsftpd
check_shell=NO
userlist_enable=NO
xferlog_enable=NO
"""

PYFTPD = """import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
a = DummyAuthorizer()
a.add_user("user", "secret", sys.argv[1], perm="elradfmwMT")
FTPHandler.authorizer = a
FTPServer((sys.argv[2], int(sys.argv[3])), FTPHandler).serve_forever()
"""


class FtpEnv:
    def __init__(self, bindir, d):
        self.dir = d
        (d / "empty").mkdir()
        (d / "stublog").mkdir()
        self.path_env = make_upg(d)
        (d / "vsftpd.conf").write_text(VSFTPD_CONF.format(d=d))
        (d / "pyftpd.py").write_text(PYFTPD)
        self.sb = kx.Sandbox(bindir)
        try:
            # The FTP user's home lies in the sandbox's own /run, which that
            # user can enter; seen from here through the sandbox's root.
            self.home_inside = "/run/ftphome"
            self.home = self.sb.path(self.home_inside)
            (self.home / "pub" / "fw").mkdir(parents=True)
            self.data = os.urandom(1000)
            self.large = os.urandom(2 * 1024 * 1024 + 5)
            (self.home / "file.bin").write_bytes(self.data)
            (self.home / "large.bin").write_bytes(self.large)
            (self.home / "pub" / "fw" / "image.bin").write_bytes(HEAD_MAGIC + os.urandom(3000))
            (self.home / "bad-image.bin").write_bytes(b"JUNK" + os.urandom(3000))
            self._start()
        except BaseException:
            self.sb.close()
            raise

    def _start(self):
        sb = self.sb
        start_dnsmasq(sb, self.dir)
        # A user that exists only inside the sandbox's /etc.
        sb.run(["useradd", "-M", "-d", self.home_inside, "-s", "/bin/sh", "ftpuser"], check=True)
        sb.run("echo ftpuser:secret | chpasswd", check=True)
        sb.run(["chown", "-R", "ftpuser", self.home_inside], check=True)
        sb.popen(["vsftpd", str(self.dir / "vsftpd.conf")])
        py = [sys.executable, str(self.dir / "pyftpd.py"), self.home_inside]
        sb.popen(py + ["127.0.0.1", str(PYFTPD_V4)])
        sb.popen(py + ["::1", str(PYFTPD_V6)])
        sb.popen([sys.executable, str(HERE / "ftp_stub.py"), str(self.dir / "stublog"), str(STUB)])
        for port in (VSFTPD, PYFTPD_V4, PYFTPD_V6, STUB):
            assert sb.wait_port(port), f"no server on {port}"

    def run(self, applet, *args, timeout=60, **kw):
        return self.sb.kx(applet, *args, env=dict(os.environ, PATH=self.path_env),
                          timeout=timeout, **kw)

    def commands(self):
        log = self.dir / "stublog" / "ftp.log"
        if not log.exists():
            return []
        lines = log.read_text().splitlines()
        log.unlink()
        return lines

    def close(self):
        self.sb.close()


@pytest.fixture(scope="module")
def ftp(bindir, tmp_path_factory):
    env = FtpEnv(bindir, tmp_path_factory.mktemp("ftp"))
    yield env
    env.close()


@pytest.fixture
def out(ftp, request):
    path = ftp.dir / re.sub(r"[^\w.-]", "_", f"out-{request.node.name}")[:100]
    path.unlink(missing_ok=True)
    return path


def err(r):
    return r.stderr.decode()


SERVERS = [
    ("vsftpd-v4", ["-u", "ftpuser", "-P", VSFTPD], "127.0.0.1"),
    ("vsftpd-v6", ["-u", "ftpuser", "-P", VSFTPD], "v6.kx.test"),
    ("pyftpd-v4", ["-u", "user", "-P", PYFTPD_V4], "v4.kx.test"),
    ("pyftpd-v6", ["-u", "user", "-P", PYFTPD_V6], "::1"),
    ("vsftpd-bound", ["-u", "ftpuser", "-B", "127.0.0.1"], "v4.kx.test"),
]


@pytest.mark.parametrize("server,login,host", SERVERS, ids=[s[0] for s in SERVERS])
def test_download_and_upload(ftp, out, server, login, host):
    r = ftp.run("ftpget", "-g", *login, "-p", "secret", "-r", "/large.bin", "-l", out, host)
    assert r.returncode == 0, err(r)
    assert out.read_bytes() == ftp.large
    # Only the warning line, and only from the server without UTF-8.
    assert re.fullmatch(r"The IP is \[[0-9a-f.:]+\]\n(.*)", r.stdout.decode(), re.S)[1] == (
        NO_UTF8 if server.startswith("pyftpd") else "")
    # Up again under another name, through the directory part of the path.
    name = f"up-{server}.bin"
    r = ftp.run("ftpput", *login, "-p", "secret", "-r", f"pub/fw/{name}", "-l", out, host)
    assert r.returncode == 0, err(r)
    assert (ftp.home / "pub" / "fw" / name).read_bytes() == ftp.large


@pytest.mark.parametrize("server,login,host", SERVERS, ids=[s[0] for s in SERVERS])
def test_upload_from_standard_input(ftp, server, login, host):
    name = f"stdin-{server}.bin"
    r = ftp.run("ftpput", *login, "-p", "secret", "-r", name, "-l", "-", host, input=ftp.data)
    assert r.returncode == 0, err(r)
    assert (ftp.home / name).read_bytes() == ftp.data


@pytest.mark.parametrize("server,login,host", SERVERS[::3], ids=[s[0] for s in SERVERS[::3]])
@pytest.mark.parametrize("args,want", [
    (["-b", "200", "-e", "300"], lambda d: d[200:500]),
    (["-b", "200"], lambda d: d[200:]),
    (["-e", "100"], lambda d: d[-100:]),
    (["-b", "1000"], lambda d: b""),
    (["-b", "200", "-e", "800"], lambda d: d[200:]),
])
def test_ranges(ftp, out, server, login, host, args, want):
    out.write_bytes(b"old contents that must go")
    r = ftp.run("ftpget", "-g", *login, "-p", "secret", "-r", "file.bin", "-l", out, *args, host)
    assert r.returncode == 0, err(r)
    assert out.read_bytes() == want(ftp.data)


def test_commands_sent(ftp, out):
    ftp.commands()
    r = ftp.run("ftpget", "-g", "-v", "-u", "multiline", "-p", "secret", "-r", "/a/b/data.bin",
                "-l", out, "-e", "100", "-P", STUB, "127.0.0.1")
    assert r.returncode == 0, err(r)
    assert out.read_bytes() == STUB_FILE[-100:]
    assert ftp.commands() == ["USER multiline", "PASS secret", "opts utf8 on", "TYPE I",
                              "CWD a/b", "PASV", "SIZE data.bin", "REST 1900", "RETR data.bin",
                              "ABOR", "QUIT"]
    trace = err(r)
    assert "ftpget: cmd USER multiline\n" in trace and "ftpget: cmd REST 1900\n" in trace
    assert "secret" not in trace and "ftpget: cmd PASS ******\n" in trace
    assert f"Connecting to 127.0.0.1 (127.0.0.1:{STUB})\n" in r.stdout.decode()


def test_overlong_reply_line_is_one_line(ftp, out):
    # The tail of a line past the reply buffer is not a reply of its own.
    ftp.commands()
    r = ftp.run("ftpget", "-g", "-u", "longline", "-p", "secret", "-r", "data.bin", "-l", out,
                "-P", STUB, "127.0.0.1")
    assert r.returncode == 0, err(r)
    assert out.read_bytes() == STUB_FILE
    assert ftp.commands()[:2] == ["USER longline", "PASS secret"]


def test_name_from_local_file_and_upload_from_stdin(ftp, out):
    ftp.commands()
    r = ftp.run("ftpput", "-u", "plain", "-p", "secret", "-l", "-", "-P", STUB, "::1",
                input=b"from standard input")
    assert r.returncode == 0, err(r)
    assert (ftp.dir / "stublog" / "stored.bin").read_bytes() == b"from standard input"
    cmds = ftp.commands()
    assert "STOR -" in cmds and not any(c.startswith("ALLO") for c in cmds) and "EPSV" in cmds
    local = ftp.dir / "named.bin"
    local.write_bytes(b"12345")
    r = ftp.run("ftpget", "-u", "plain", "-p", "secret", "-l", local, "-P", STUB, "127.0.0.1")
    assert r.returncode == 0, err(r)
    assert [c for c in ftp.commands() if c.split()[0] in ("ALLO", "STOR")] == [
        "ALLO 5", "STOR named.bin"]


@pytest.mark.parametrize("user", ["oddpasv", "abor426", "abor226"])
@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_odd_replies(ftp, out, user, host):
    r = ftp.run("ftpget", "-g", "-u", user, "-p", "secret", "-r", "data.bin", "-l", out,
                "-b", "10", "-e", "20", "-P", STUB, host)
    assert r.returncode == 0, err(r)
    assert out.read_bytes() == STUB_FILE[10:30]


def test_server_closing_at_quit(ftp, out):
    r = ftp.run("ftpget", "-g", "-u", "noquit", "-p", "secret", "-r", "data.bin", "-l", out,
                "-P", STUB, "127.0.0.1")
    assert r.returncode == 0, err(r)
    assert out.read_bytes() == STUB_FILE


@pytest.mark.parametrize("args,status,message", [
    (["-p", "wrong", "-r", "file.bin"], 244,
     "ftpget: unexpected server response to PASS: 530 Login incorrect.\n"),
    (["-r", "missing.bin"], 242, ""),
    (["-r", "file.bin", "-m", "999"], 242, "ftpget: File too big\n\n"),
    (["-r", "file.bin", "-b", "200", "-e", "2000"], 242,
     "ftpget: unexpected server response to SIZE: 213 1000\n"),
    (["-r", "file.bin", "-b", "201", "-e", "800"], 242,
     "ftpget: unexpected server response to SIZE: 213 1000\n"),
    (["-r", "file.bin", "-b", "1001"], 242,
     "ftpget: unexpected server response to SIZE: 213 1000\n"),
    (["-r", "file.bin", "-e", "1001"], 242,
     "ftpget: unexpected server response to SIZE: 213 1000\n"),
])
def test_failures_with_vsftpd(ftp, out, args, status, message):
    r = ftp.run("ftpget", "-g", "-u", "ftpuser", "-p", "secret", *args, "-l", out, "127.0.0.1")
    assert (r.returncode, err(r)) == (status, message)


def test_size_limit_allows_the_exact_size(ftp, out):
    r = ftp.run("ftpget", "-g", "-u", "ftpuser", "-p", "secret", "-r", "file.bin", "-m", "1000",
                "-l", out, "127.0.0.1")
    assert r.returncode == 0 and out.read_bytes() == ftp.data


def test_unranged_download_stops_at_the_announced_size(ftp, out):
    # The server announces 100 bytes and sends 2000: -m must still hold.
    r = ftp.run("ftpget", "-g", "-u", "oversize", "-p", "secret", "-r", "data.bin", "-l", out,
                "-m", "1000", "-P", STUB, "127.0.0.1")
    assert r.returncode == 0, err(r)
    assert out.read_bytes() == STUB_FILE[:100]


def test_download_into_a_local_file_that_cannot_be_opened(ftp):
    r = ftp.run("ftpget", "-g", "-u", "ftpuser", "-p", "secret", "-r", "file.bin",
                "-l", ftp.dir / "no-such-dir" / "x", "127.0.0.1")
    assert r.returncode == 242 and "can't open" in err(r)


def test_server_hanging_up(ftp, out):
    r = ftp.run("ftpget", "-g", "-u", "hangup", "-p", "secret", "-r", "data.bin", "-l", out,
                "-P", STUB, "127.0.0.1")
    assert (r.returncode, err(r)) == (243, "ftpget: fgets\n")


def test_upload_refused_and_missing_local_file(ftp, out):
    r = ftp.run("ftpput", "-u", "ftpuser", "-p", "secret", "-r", "/no/such/dir/x",
                "-l", f"{ftp.home_inside}/file.bin", "127.0.0.1")
    assert r.returncode == 243 and "unexpected server response to CWD: 550" in err(r)
    r = ftp.run("ftpput", "-u", "ftpuser", "-p", "secret", "-r", "x", "-l", ftp.dir / "none",
                "127.0.0.1")
    assert r.returncode == 242 and "can't open" in err(r)
    r = ftp.run("ftpput", "-u", "plain", "-p", "secret", "-r", "refused", "-l",
                f"{ftp.home_inside}/file.bin", "-P", STUB, "127.0.0.1")
    assert (r.returncode, err(r)) == (
        242, "ftpput: unexpected server response to STOR: 553 Could not create file\n")


@pytest.mark.parametrize("args,rest", [
    (["-b", "5000000000", "-e", "100"], "REST 5000000000"),
    (["-e", "1000000000"], "REST 5000000000"),
    ([], None),
])
def test_copy_shorter_than_asked_is_a_failure(ftp, out, args, rest):
    ftp.commands()
    r = ftp.run("ftpget", "-g", "-u", "huge", "-p", "secret", "-r", "data.bin", "-l", out,
                "-P", STUB, *args, "127.0.0.1")
    assert (r.returncode, err(r)) == (243, "ftpget: read error\n")
    cmds = ftp.commands()
    assert (rest in cmds) if rest else not any(c.startswith("REST") for c in cmds)


def test_reply_with_a_nul_is_malformed(ftp, out):
    # The line end after the NUL still ends the reply: the next one is not
    # swallowed, and the run ends at once instead of at the watchdog.
    ftp.commands()
    r = ftp.run("ftpget", "-g", "-u", "nulsize", "-p", "secret", "-r", "data.bin", "-l", out,
                "-P", STUB, "127.0.0.1")
    assert (r.returncode, err(r)) == (243, "ftpget: unexpected server response to SIZE: 213 3000\n")
    assert ftp.commands()[-1] == "SIZE data.bin"


def test_two_clients_one_local_file(ftp, out):
    args = ["-g", "-u", "slow", "-p", "secret", "-r", "data.bin", "-l", out, "-P", STUB, "127.0.0.1"]
    go = ftp.dir / "stublog" / "slow-go"
    go.unlink(missing_ok=True)
    first = ftp.sb.popen(kx.command(ftp.sb.bindir, "ftpget", *args))
    # The server holds back the rest of the file until the second client is done.
    assert ftp.sb.wait_for(lambda: out.exists() and out.stat().st_size > 0)
    second = ftp.run("ftpget", *args)
    go.touch()
    assert second.returncode == 242
    first.wait(timeout=30)
    assert first.returncode == 0
    assert out.read_bytes() == STUB_FILE


@pytest.mark.parametrize("path,status,line", [
    ("pub/fw/image.bin", 0, "head check ok .\n"),
    ("bad-image.bin", 243, "head check error.\n"),
    ("file.bin", 0, None),      # shorter than the head: never checked
])
def test_image_head_check(ftp, out, path, status, line):
    (ftp.dir / "upg.log").unlink(missing_ok=True)
    r = ftp.run("ftpget", "-g", "-u", "ftpuser", "-p", "secret", "-r", path, "-l", out,
                "-C", "fw", "127.0.0.1")
    assert r.returncode == status, err(r)
    if line is None:
        assert "head check" not in r.stdout.decode() and not (ftp.dir / "upg.log").exists()
    else:
        assert line in r.stdout.decode()
        assert (ftp.dir / "upg.log").read_text() == "-v -f /var/image.head.kestrix -c fw\n1024\n"
    assert not ftp.sb.exists("/var/image.head.kestrix")
    if status == 0:
        assert out.read_bytes() == (ftp.home / path).read_bytes()


def test_watchdog_ends_a_silent_server(ftp, out):
    r, elapsed = timed(lambda: ftp.run("ftpget", "-g", "-u", "stall", "-p", "secret", "-r",
                                       "data.bin", "-l", out, "-P", STUB, "127.0.0.1"))
    assert (r.returncode, err(r)) == (242, "ftpget: Transfer timeout!\n\n")
    assert 20 <= elapsed < 23


def test_statuses_and_usage(ftp, out):
    r = ftp.run("ftpget", "-g", "-r", "x", "-l", out, "nowhere.kx.test")
    assert (r.returncode, r.stdout.decode()) == (1, "Please check your FTP URL! \n")
    r = ftp.run("ftpget", "-g", "-r", "x", "-l", out, "-P", "9", "127.0.0.1")
    assert r.returncode == 241 and "cannot connect to remote host" in err(r)
    for args in (["-g", "127.0.0.1"], ["-g", "-l", "x", "-e", "0", "127.0.0.1"],
                 ["-g", "-l", "x", "-r", "a\r\nDELE b", "127.0.0.1"],
                 ["-g", "-l", "a\r\nDELE b", "127.0.0.1"],
                 ["-g", "-l", "a\nDELE b", "-r", "dir/", "127.0.0.1"]):
        r = ftp.run("ftpget", *args)
        assert r.returncode == 243 and "Usage: ftpget" in err(r)


@pytest.mark.skipif(kx.TARGET == "mips", reason="the emulator's own descriptors count too")
def test_no_descriptor_for_the_reply_stream(ftp, out):
    # Room for the control socket only: the stream that reads replies needs one more.
    r = ftp.sb.run(["prlimit", "--nofile=4:4"] + kx.command(ftp.sb.bindir, "ftpget", "-g", "-l",
                                                            out, "-P", STUB, "127.0.0.1"),
                   env=kx.leak_check_off())
    assert (r.returncode, err(r)) == (243, "ftpget: Too many open files\n")


def test_local_name_with_a_line_break_under_a_remote_name(ftp):
    local = ftp.dir / "line\nbreak"
    local.write_bytes(b"12345")
    r = ftp.run("ftpput", "-u", "plain", "-p", "secret", "-r", "named.bin", "-l", local,
                "-P", STUB, "127.0.0.1")
    assert r.returncode == 0, err(r)
    assert (ftp.dir / "stublog" / "stored.bin").read_bytes() == b"12345"


def test_resolved_and_bound_addresses(ftp, out):
    r = ftp.run("ftpget", "-g", "-v", "-u", "ftpuser", "-p", "secret", "-r", "file.bin", "-l", out,
                "-A", "127.0.0.1", "nowhere.kx.test")
    assert r.returncode == 0, err(r)
    assert out.read_bytes() == ftp.data
    assert "Connecting to nowhere.kx.test (127.0.0.1:21)\n" in r.stdout.decode()
    # Both connections leave from the bound address; one that is not local fails.
    peers = ftp.dir / "stublog" / "peers.log"
    peers.unlink(missing_ok=True)
    r = ftp.run("ftpget", "-g", "-u", "plain", "-p", "secret", "-r", "data.bin", "-l", out,
                "-B", "192.0.2.1", "-P", STUB, "127.0.0.1")
    assert r.returncode == 0, err(r)
    assert peers.read_text() == "control 192.0.2.1\ndata 192.0.2.1\n"
    r = ftp.run("ftpget", "-g", "-u", "plain", "-p", "secret", "-r", "data.bin", "-l", out,
                "-B", "192.0.2.99", "-P", STUB, "127.0.0.1")
    assert r.returncode == 241 and "bind" in err(r), err(r)


def test_direction_comes_from_the_options(ftp, out):
    r = ftp.run("ftpput", "-g", "-u", "ftpuser", "-p", "secret", "-r", "file.bin", "-l", out,
                "127.0.0.1")
    assert r.returncode == 0, err(r)
    assert out.read_bytes() == ftp.data
