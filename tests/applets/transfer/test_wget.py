"""wget against lighttpd (plain and HTTPS, IPv4 and IPv6) and a scripted
server, with dnsmasq answering on the loopback addresses."""
import re
import sys

import pytest

import kx
from webenv import (BODY_LEN, STUB_OTHER_PORT, STUB_PORT, STUB_TLS13_PORT, STUB_TLS_PORT, WebEnv,
                    timed)

STUB_BODY = bytes(range(256)) * 8
assert len(STUB_BODY) == BODY_LEN
host_only_tls = pytest.mark.host_only(reason="TLS is compiled out of the target build")


@pytest.fixture(scope="module")
def web(bindir, tmp_path_factory):
    env = WebEnv(bindir, tmp_path_factory.mktemp("web"))
    yield env
    env.close()


@pytest.fixture
def out(web, request):
    path = web.dir / re.sub(r"[^\w.-]", "_", f"out-{request.node.name}")[:100]
    if path.exists():
        path.unlink()
    return path


def err(r):
    return r.stderr.decode()


# ---- downloads from lighttpd ---------------------------------------------------

@pytest.mark.parametrize("host,extra,ip", [
    ("v4.kx.test", [], "127.0.0.1"),
    ("v6.kx.test", [], "::1"),
    ("127.0.0.1", [], "127.0.0.1"),
    ("::1", [], "::1"),
    ("www.kx.test", ["-A", "127.0.0.1"], "127.0.0.1"),
    ("v4.kx.test", ["-B", "127.0.0.1"], "127.0.0.1"),
])
@pytest.mark.parametrize("name", ["small.bin", "large.bin"])
def test_plain_download(web, out, host, extra, ip, name):
    r = web.wget("-g", "-r", f"/{name}", "-l", out, *extra, host)
    assert r.returncode == 0, err(r)
    assert r.stdout.decode() == f"The IP is [{ip}]\n"
    assert out.read_bytes() == (web.small if name == "small.bin" else web.large)


@host_only_tls
@pytest.mark.parametrize("host,extra", [
    ("www.kx.test", []),                        # name checked, IPv6 preferred
    ("v4.kx.test", ["-a", "3"]),                # the TLS 1.2 protocol set
    ("127.0.0.1", []),                          # address checked against the IP entries
    ("::1", []),
    ("127.0.0.1", ["-D", "www.kx.test"]),       # the -D name is the one checked
])
@pytest.mark.parametrize("name", ["small.bin", "large.bin"])
def test_https_download(web, out, host, extra, name):
    r = web.wget("-g", "-a", "1", "-r", f"/{name}", "-l", out, *extra, host)
    assert r.returncode == 0, err(r)
    assert out.read_bytes() == (web.small if name == "small.bin" else web.large)


@host_only_tls
@pytest.mark.parametrize("case", ["untrusted", "wrong-name", "wrong-D-name"])
def test_https_refuses_unverified_server(web, out, case):
    args = ["-g", "-a", "1", "-r", "/small.bin", "-l", out]
    env = web.env(SSL_CERT_FILE=web.ca)
    if case == "untrusted":
        env = web.env(SSL_CERT_FILE=str(web.dir / "rogue.pem"))
        args.append("www.kx.test")
    elif case == "wrong-name":
        args += ["-A", "127.0.0.1", "other.kx.test"]
    else:
        args += ["-D", "other.kx.test", "127.0.0.1"]
    r = web.wget(*args, env=env)
    assert r.returncode == 243
    assert "wget: ssl connect: " in err(r)
    assert not out.exists()


@host_only_tls
def test_tls_protocol_sets(web, out):
    """-a 3 offers TLS 1.2 alone; other modes TLS 1.2 and 1.3."""
    args = ["-g", "-r", "/plain", "-l", out, "-P", STUB_TLS13_PORT, "www.kx.test"]
    r = web.wget("-a", "1", *args)
    assert r.returncode == 0, err(r)
    r = web.wget("-a", "3", *args)
    assert r.returncode == 243 and "wget: ssl connect: " in err(r)


def test_https_not_in_target_build(web, out):
    if kx.TARGET != "mips":
        pytest.skip("the host build has TLS")
    r = web.wget("-g", "-a", "1", "-r", "/small.bin", "-l", out, "127.0.0.1")
    assert r.returncode == 243 and "not supported in this build" in err(r)


@pytest.mark.parametrize("args,want", [
    (["-b", "10", "-e", "5"], lambda d: d[10:15]),
    (["-b", "2990"], lambda d: d[2990:]),
    (["-e", "100"], lambda d: d[-100:]),
    (["-b", "0", "-e", "1"], lambda d: d[:1]),
])
def test_ranges_from_server_that_honours_them(web, out, args, want):
    r = web.wget("-g", "-r", "/small.bin", "-l", out, *args, "127.0.0.1")
    assert r.returncode == 0, err(r)
    assert out.read_bytes() == want(web.small)


@pytest.mark.parametrize("path", ["/ignore-range", "/ignore-range-nolength", "/chunked"])
@pytest.mark.parametrize("args,want,header", [
    (["-b", "10", "-e", "5"], STUB_BODY[10:15], "Range: bytes=10-14"),
    (["-b", "10"], STUB_BODY[10:], "Range: bytes=10-"),
    (["-e", "100"], STUB_BODY[-100:], "Range: bytes=-100"),
    (["-b", "0", "-e", "1"], STUB_BODY[:1], "Range: bytes=0-0"),
])
def test_ranges_trimmed_when_server_ignores_them(web, out, path, args, want, header):
    web.requests()
    r = web.wget("-g", "-r", path, "-l", out, "-P", STUB_PORT, *args, "127.0.0.1")
    sent = web.requests()
    assert f"\r\n{header}\r\n" in sent[0]
    if args == ["-e", "100"] and not path.endswith("range"):
        # The last bytes of a body of unknown length cannot be picked out.
        assert r.returncode == 243 and "server ignored the requested range" in err(r)
    else:
        assert (r.returncode, err(r)) == (0, "")
        assert out.read_bytes() == want


# ---- authentication ------------------------------------------------------------

@pytest.mark.parametrize("scheme", ["basic", "digest"])
@pytest.mark.parametrize("tls", [False, pytest.param(True, marks=host_only_tls)])
def test_authentication_with_lighttpd(web, out, scheme, tls):
    tls_args = ["-a", "1"] if tls else []
    r = web.wget("-g", *tls_args, "-u", "user", "-p", "secret", "-r", f"/{scheme}/small.bin",
                 "-l", out, "www.kx.test")
    assert r.returncode == 0, err(r)
    assert out.read_bytes() == web.small
    out.unlink()
    r = web.wget("-g", *tls_args, "-u", "user", "-p", "wrong", "-r", f"/{scheme}/small.bin",
                 "-l", out, "www.kx.test")
    assert r.returncode == 244 and "wget: auth error" in err(r)
    r = web.wget("-g", *tls_args, "-r", f"/{scheme}/small.bin", "-l", out, "www.kx.test")
    assert r.returncode == 244 and "wget: auth error" in err(r)


@pytest.mark.parametrize("path", ["/digest-sess", "/digest-list"])
def test_digest_odd_challenges(web, out, path):
    """md5-sess with the raw first digest, a qop list answered with auth, an
    opaque value, an unquoted algorithm; checked by the server from the
    published definitions."""
    web.requests()
    r = web.wget("-g", "-u", "user", "-p", "secret", "-r", path, "-l", out, "-P", STUB_PORT,
                 "127.0.0.1")
    assert r.returncode == 0, err(r) + (web.dir / "stublog" / "digest.log").read_text()
    auth = [line for line in web.requests()[1].split("\r\n") if line.startswith("Authorization")][0]
    assert 'qop="auth",' in auth and 'opaque="opq"' in auth and 'nc=00000001' in auth
    assert re.search(r'cnonce="[0-9a-f]{32}"', auth)


@pytest.mark.parametrize("upload", [False, True])
def test_digest_auth_int_hashes_the_body(web, out, upload):
    src = web.dir / "int.bin"
    src.write_bytes(b"configuration\n" * 100)
    args = ["-s", "-l", src] if upload else ["-g", "-l", out]
    web.requests()
    r = web.wget(*args, "-u", "user", "-p", "secret", "-r", "/digest-int", "-P", STUB_PORT,
                 "127.0.0.1")
    assert r.returncode == 0, err(r) + (web.dir / "stublog" / "digest.log").read_text()
    second = web.requests()[1]
    assert 'qop="auth-int"' in auth_lines(second)[0]
    # The answer's place among the head lines.
    names = [line.split(":")[0] for line in second.split("\r\n")[1:] if line]
    assert names == (["Host", "User-Agent", "Content-Type", "Cache-Control", "Authorization",
                      "Content-Length"] if upload else
                     ["Host", "User-Agent", "Authorization", "Connection"])


def test_basic_with_lowercase_scheme(web, out):
    r = web.wget("-g", "-u", "user", "-p", "secret", "-r", "/basic", "-l", out, "-P", STUB_PORT,
                 "127.0.0.1")
    assert r.returncode == 0, err(r)
    assert out.read_bytes() == STUB_BODY


# ---- redirects ---------------------------------------------------------------

def test_relative_redirects(web, out):
    r = web.wget("-g", "-r", "/old/small.bin", "-l", out, "127.0.0.1")       # lighttpd
    assert r.returncode == 0, err(r)
    assert out.read_bytes() == web.small
    web.requests()
    r = web.wget("-g", "-r", "/relative", "-l", out, "-P", STUB_PORT, "127.0.0.1")
    assert r.returncode == 0 and out.read_bytes() == STUB_BODY
    assert [q.split("\r\n")[0] for q in web.requests()] == [
        "GET /relative HTTP/1.1", "GET /plain HTTP/1.1"]


def test_absolute_redirect_from_lighttpd(web, out):
    r = web.wget("-g", "-r", "/away/small.bin", "-l", out, "::1")
    assert r.returncode == 0, err(r)
    assert out.read_bytes() == web.small


def auth_lines(req):
    return [line for line in req.split("\r\n") if line.startswith("Authorization")]


@pytest.mark.parametrize("target,auth_sent,host", [
    # Same server: the answer to its challenge goes along.
    (f"http://127.0.0.1:{STUB_PORT}/plain", True, f"127.0.0.1:{STUB_PORT}"),
    # Another host, port or scheme: not without credentials of its own.
    (f"http://other.kx.test:{STUB_PORT}/plain", False, f"other.kx.test:{STUB_PORT}"),
    (f"http://127.0.0.1:{STUB_OTHER_PORT}/plain", False, f"127.0.0.1:{STUB_OTHER_PORT}"),
    # (The transport stays plain; only the scheme differs.)
    (f"https://127.0.0.1:{STUB_PORT}/plain", False, f"127.0.0.1:{STUB_PORT}"),
])
def test_authorization_after_absolute_redirect(web, out, target, auth_sent, host):
    web.requests()
    # Authenticate first, then be sent on.
    r = web.wget("-g", "-u", "user", "-p", "secret", "-r", f"/basic-then/{target}", "-l", out,
                 "-P", STUB_PORT, "127.0.0.1")
    assert r.returncode == 0, err(r)
    reqs = web.requests()
    assert auth_lines(reqs[1]) == ["Authorization: Basic dXNlcjpzZWNyZXQ="]
    assert f"\r\nHost: {host}\r\n" in reqs[2]
    assert bool(auth_lines(reqs[2])) == auth_sent
    assert out.read_bytes() == STUB_BODY


def test_redirect_credentials_come_from_the_url(web, out):
    # Another server with its own user information in the URL.
    target = f"http://user:secret@127.0.0.1:{STUB_OTHER_PORT}/basic"
    r = web.wget("-g", "-u", "x", "-p", "y", "-r", f"/to/{target}", "-l", out, "-P", STUB_PORT,
                 "127.0.0.1")
    assert r.returncode == 0, err(r)
    # Without user information the other server's challenge finds none; with
    # a user name alone the password given for the first server stays behind.
    for userinfo in ("", "user@"):
        r = web.wget("-g", "-u", "user", "-p", "secret", "-r",
                     f"/to/http://{userinfo}127.0.0.1:{STUB_OTHER_PORT}/basic", "-l", out,
                     "-P", STUB_PORT, "127.0.0.1")
        assert (r.returncode, err(r)) == (244, "wget: auth error\n"), userinfo


@pytest.mark.parametrize("url,line,host", [
    (f"http://v4.kx.test:{STUB_OTHER_PORT}", "GET / HTTP/1.1", f"v4.kx.test:{STUB_OTHER_PORT}"),
    (f"http://127.0.0.1:{STUB_OTHER_PORT}?x=1#f", "GET /?x=1#f HTTP/1.1",
     f"127.0.0.1:{STUB_OTHER_PORT}"),
    (f"HTTP://u:p@[::1]:{STUB_OTHER_PORT}/a/b?c", "GET /a/b?c HTTP/1.1", f"[::1]:{STUB_OTHER_PORT}"),
])
def test_redirect_url_forms(web, out, url, line, host):
    web.requests()
    r = web.wget("-g", "-r", f"/to/{url}", "-l", out, "-P", STUB_PORT, "127.0.0.1")
    assert r.returncode == 242     # the scripted server knows none of these paths
    second = web.requests()[1].split("\r\n")
    assert second[:2] == [line, f"Host: {host}"]


@pytest.mark.parametrize("path,line", [
    ("/blanks", "GET /case/1%20with%20spaces HTTP/1.1"),
    ("/blanks-absolute", "GET /case/2%09and%7F%41%E9?q%20r HTTP/1.1"),
])
def test_location_bytes_that_cannot_stand_in_a_request_are_encoded(web, out, path, line):
    web.requests()
    r = web.wget("-g", "-r", path, "-l", out, "-P", STUB_PORT, "127.0.0.1")
    assert r.returncode == 242     # the scripted server knows no such path
    assert web.requests()[1].split("\r\n")[0] == line


def test_host_override_stays_with_its_server(web, out):
    web.requests()
    r = web.wget("-g", "-D", "name.example", "-r", f"/to/http://127.0.0.1:{STUB_PORT}/relative",
                 "-l", out, "-P", STUB_PORT, "127.0.0.1")
    assert r.returncode == 0, err(r)
    r = web.wget("-g", "-D", "name.example", "-r", f"/to/http://127.0.0.1:{STUB_OTHER_PORT}/plain",
                 "-l", out, "-P", STUB_PORT, "127.0.0.1")
    assert r.returncode == 0, err(r)
    hosts = [q.split("\r\n")[1] for q in web.requests()]
    assert hosts == ["Host: name.example"] * 3 + ["Host: name.example",
                                                   f"Host: 127.0.0.1:{STUB_OTHER_PORT}"]


def test_redirect_to_unknown_scheme(web, out):
    r = web.wget("-g", "-r", "/to/ftp://127.0.0.1/x", "-l", out, "-P", STUB_PORT, "127.0.0.1")
    assert r.returncode == 243 and "not an https or http url: ftp://127.0.0.1/x" in err(r)


# ---- odd replies ---------------------------------------------------------------

@pytest.mark.parametrize("path", ["/status100", "/chunked", "/nolength", "/loc2xx", "/longheader",
                                  "/hops/3", "/cl-twice"])
def test_replies_that_succeed(web, out, path):
    r = web.wget("-g", "-r", path, "-l", out, "-P", STUB_PORT, "127.0.0.1")
    assert r.returncode == 0, err(r)
    assert out.read_bytes() == STUB_BODY


@pytest.mark.parametrize("path,args,status,message", [
    ("/206", [], 242, "wget: 404 error\n"),
    ("/nothing", [], 242, "wget: 404 error\n"),
    ("/hangup", [], 243, "wget: no response from server\n"),
    ("/loop302", [], 243, "wget: too many redirections\n"),
    ("/hops/4", [], 243, "wget: too many redirections\n"),     # a fifth request
    ("/short", [], 243, "wget: read error\n"),
    ("/reset", [], 243, "wget: read error\n"),
    ("/badheader", [], 243, "wget: bad header line: broken header\n"),
    # Lengths that disagree, whichever comes first.
    ("/cl-longer-first", [], 243, "wget: read error\n"),
    ("/cl-shorter-last", [], 243, "wget: read error\n"),
    # A server's text reaches the terminal without its control bytes.
    ("/escheader", [], 243, "wget: bad header line: x?]0;owned??[2J broken\n"),
    ("/escerror", [], 243, "wget: server returned error: HTTP/1.1 599 odd??1m\n"),
    ("/escencoding", [], 243, "wget: server wants to do x?[8m transfer encoding\n"),
    ("/escredirect", [], 243, "wget: not an https or http url: gopher://?[2J\n"),
    ("/bigcl", [], 242, "wget: file too large\n"),
    ("/clblank", [], 242, "wget: file too large\n"),
    ("/hugecl", ["-m", "4999999999"], 242, "wget: file too large\n"),
    ("/hugecl", ["-m", "5000000000"], 243, "wget: read error\n"),
    ("/plain", ["-m", str(len(STUB_BODY) - 1)], 242, "wget: file too large\n"),
    ("/nolength", ["-m", str(len(STUB_BODY) - 1)], 242, "wget: file too large\n"),
    ("/chunked", ["-m", "1500"], 242, "wget: file too large\n"),
    ("/teother", [], 243, "wget: server wants to do gzip transfer encoding\n"),
    ("/teapot", [], 243, "wget: server returned error: HTTP/1.1 418 I'm a teapot\n"),
])
def test_replies_that_fail(web, out, path, args, status, message):
    r = web.wget("-g", "-r", path, "-l", out, "-P", STUB_PORT, *args, "127.0.0.1")
    assert (r.returncode, err(r)) == (status, message)


@pytest.mark.parametrize("limit", [str(len(STUB_BODY)), "0"])
def test_size_limit_allows_exact_and_unlimited(web, out, limit):
    for path in ("/plain", "/nolength"):
        r = web.wget("-g", "-r", path, "-l", out, "-P", STUB_PORT, "-m", limit, "127.0.0.1")
        assert r.returncode == 0 and out.read_bytes() == STUB_BODY


@host_only_tls
@pytest.mark.parametrize("path,status", [("/short", 243), ("/nolength", 0), ("/plain", 0),
                                         ("/chunked", 243), ("/abrupt", 243)])
def test_tls_body_ends(web, out, path, status):
    """Without a length, a TLS body ends well only with the closing alert: a
    connection that just stops may have been cut."""
    r = web.wget("-g", "-a", "1", "-r", path, "-l", out, "-P", STUB_TLS_PORT, "www.kx.test")
    assert r.returncode == status, err(r)
    if status == 0:
        assert out.read_bytes() == STUB_BODY


@host_only_tls
def test_tls_read_ahead(web, out):
    """Over TLS a reply line must fit the 4096-byte read-ahead area, a
    session closed before the status line ends the run at once, and a
    trimmed range that ends within the bytes read with the headers ends the
    run with "ok" and status 0."""
    args = ["-g", "-a", "1", "-l", out, "-P", STUB_TLS_PORT, "www.kx.test"]
    r = web.wget("-r", "/hangup", *args)
    assert (r.returncode, err(r)) == (243, "wget: ssl read\n")
    r = web.wget("-r", "/longheader", *args)
    assert (r.returncode, err(r)) == (243, "wget: ssl fgets\n")
    r = web.wget("-r", "/ignore-range", "-b", "10", "-e", "5", *args)
    assert (r.returncode, err(r)) == (0, "wget: ok\n")
    assert out.read_bytes() == STUB_BODY[10:15]


def test_request_lines(web, out):
    web.requests()
    r = web.wget("-g", "-r", "/plain", "-l", out, "-P", STUB_PORT, "::1")
    assert r.returncode == 0
    r = web.wget("-g", "-r", "/plain", "-l", out, "-P", STUB_PORT, "-D", "name.example", "v4.kx.test")
    assert r.returncode == 0
    first, second = web.requests()
    assert first == (f"GET /plain HTTP/1.1\r\nHost: [::1]:{STUB_PORT}\r\nUser-Agent: Wget\r\n"
                     "Connection: close\r\n\r\n")
    assert "\r\nHost: name.example\r\nUser-Agent: Wget\r\n" in second


def test_watchdog_ends_a_stalled_transfer(web, out):
    (r, elapsed) = timed(lambda: web.wget("-g", "-r", "/stall", "-l", out, "-P", STUB_PORT,
                                          "127.0.0.1", timeout=60))
    assert (r.returncode, err(r)) == (242, "wget: Transfer timeout!\n\n")
    assert r.stdout.decode() == "The IP is [127.0.0.1]\n"
    assert 30 <= elapsed < 33
    assert out.read_bytes() == STUB_BODY[:10]


# A server that never answers.  "full": it takes one connection and never
# accepts it, so with its queue full later connection requests are dropped
# and connect() keeps waiting; "silent": it accepts and never sends a byte.
MUTE_SERVER = """import socket, sys, time
mode, port = sys.argv[1], int(sys.argv[2])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(0 if mode == "full" else 8)
held = [socket.create_connection(("127.0.0.1", port))] if mode == "full" else []
print("ready", flush=True)
while True:
    if mode == "silent":
        held.append(s.accept()[0])
    else:
        time.sleep(60)
"""


@pytest.mark.parametrize("applet,mode,args,seconds,port", [
    ("wget", "full", [], 20, 8095),                 # the connection is never made
    ("ftpget", "full", [], 20, 8096),
    pytest.param("wget", "silent", ["-a", "1"], 20, 8097, marks=host_only_tls),  # no handshake
    ("wget", "silent", [], 30, 8098),               # a request without a reply
])
def test_watchdog_ends_steps_that_never_complete(web, out, applet, mode, args, seconds, port):
    """Each step has its own time; blocking calls keep waiting through the
    alarm's ticks until the step's time is up."""
    server = web.sb.popen([sys.executable, "-c", MUTE_SERVER, mode, str(port)])
    assert server.stdout.readline() == b"ready\n"
    r, elapsed = timed(lambda: web.sb.kx(applet, "-g", *args, "-r", "/x", "-l", out, "-P",
                                         str(port), "127.0.0.1", env=web.env(SSL_CERT_FILE=web.ca),
                                         timeout=60))
    assert (r.returncode, err(r)) == (242, f"{applet}: Transfer timeout!\n\n")
    assert seconds <= elapsed < seconds + 3
    assert not out.exists()


# ---- the image head check ----------------------------------------------------

@pytest.mark.parametrize("name,status,line", [
    ("image.bin", 0, "head check ok .\n"),
    ("bad-image.bin", 243, "head check error.\n"),
    ("tiny-image.bin", 0, ""),          # shorter than a head: never checked
])
def test_image_head_check(web, out, name, status, line):
    log = web.dir / "upg.log"
    if log.exists():
        log.unlink()
    r = web.wget("-g", "-r", f"/{name}", "-l", out, "-C", "fw-arg", "127.0.0.1")
    assert r.returncode == status, err(r)
    assert r.stdout.decode() == "The IP is [127.0.0.1]\n" + line
    assert not web.sb.exists("/var/image.head.kestrix")
    if line:
        assert log.read_text() == "-v -f /var/image.head.kestrix -c fw-arg\n1024\n"
    else:
        assert not log.exists()
    if status == 0:
        assert out.read_bytes() == (web.doc / name).read_bytes()
    else:
        assert "wget: format error.\n" == err(r)


# ---- uploads -------------------------------------------------------------------

def multipart(name, data):
    return (b"--VeltraKestrixHttpUploader\r\nContent-Disposition: form-data; name=\"Veltra\"; "
            b"filename=\"" + name.encode() + b"\"\r\nContent-Type: application/octet-stream\r\n\r\n"
            + data + b"\r\n--VeltraKestrixHttpUploader--\r\n")


@pytest.mark.parametrize("size", [0, 1000, 2 * 1024 * 1024 + 3])
@pytest.mark.parametrize("tls", [False, pytest.param(True, marks=host_only_tls)])
def test_upload_to_cgi(web, size, tls):
    src = web.dir / f"up-{size}.bin"
    src.write_bytes(web.large[:size])
    stored = web.dir / "upload.bin"
    stored.unlink(missing_ok=True)
    r = web.wget("-s", *(["-a", "1"] if tls else []), "-r", "/cgi/upload.cgi", "-l", src,
                 "www.kx.test")
    assert r.returncode == 0, err(r)
    assert stored.read_bytes() == multipart(src.name, web.large[:size])
    ctype, length = (web.dir / "upload.bin.env").read_text().split("\n")[:2]
    assert ctype == "multipart/form-data; boundary=VeltraKestrixHttpUploader"
    assert int(length) == size + len(src.name) + 164


def test_upload_with_digest_and_relative_name(web):
    (web.dir / "conf.txt").write_bytes(b"a=1\n")
    stored = web.dir / "upload.bin"
    stored.unlink(missing_ok=True)
    r = web.wget("-s", "-u", "user", "-p", "secret", "-r", "/cgi/auth/upload.cgi", "-l",
                 "conf.txt", "127.0.0.1", cwd=str(web.dir))
    assert r.returncode == 0, err(r)
    assert stored.read_bytes() == multipart("conf.txt", b"a=1\n")


def test_upload_redirects(web):
    src = web.dir / "a.bin"
    src.write_bytes(b"x" * 1000)
    web.requests()
    r = web.wget("-s", "-r", f"/to/http://127.0.0.1:{STUB_PORT}/upload-ok", "-l", src,
                 "-P", STUB_PORT, "127.0.0.1")
    assert r.returncode == 0, err(r)
    reqs = web.requests()
    assert [q.split("\r\n")[0] for q in reqs] == [
        f"POST /to/http://127.0.0.1:{STUB_PORT}/upload-ok HTTP/1.1", "POST /upload-ok HTTP/1.1"]
    assert "\r\nContent-Length: 1169\r\n" in reqs[1]
    assert (web.dir / "stublog" / "body.bin").read_bytes() == multipart("a.bin", b"x" * 1000)
    # Not to another server.
    r = web.wget("-s", "-r", f"/to/http://127.0.0.1:{STUB_OTHER_PORT}/upload-ok", "-l", src,
                 "-P", STUB_PORT, "127.0.0.1")
    assert r.returncode == 243 and "upload redirected to another server" in err(r)
    assert len(web.requests()) == 1


def test_upload_missing_file(web):
    r = web.wget("-s", "-r", "/upload-ok", "-l", web.dir / "no-such", "-P", STUB_PORT, "127.0.0.1")
    assert r.returncode == 242 and "can't open" in err(r)


# ---- statuses and usage --------------------------------------------------------

def test_exit_statuses_by_real_causes(web, out):
    r = web.wget("-g", "-r", "/x", "-l", out, "nowhere.kx.test")
    assert (r.returncode, r.stdout.decode()) == (1, "Please check your Http URL nowhere.kx.test! \n")
    r = web.wget("-g", "-r", "/x", "-l", out, "-P", "9", "127.0.0.1")
    assert r.returncode == 241 and "cannot connect to remote host" in err(r)
    r = web.wget("-g", "-r", "/x", "-l", out, "-B", "127.0.0.1", "-P", "9", "127.0.0.1")
    assert r.returncode == 241


@pytest.mark.parametrize("args", [
    ["127.0.0.1"],                                       # neither -g nor -s
    ["-g", "127.0.0.1"],                                 # no -l
    ["-g", "-l", "x"],                                   # no host
    ["-g", "-l", "x", "-e", "0", "127.0.0.1"],
    ["-g", "-l", "x", "-e", "-5", "127.0.0.1"],
    ["-g", "-l", "x", "-b", "1x", "127.0.0.1"],
    ["-g", "-l", "x", "-a", "300", "127.0.0.1"],
    ["-g", "-l", "x", "-a", "-129", "127.0.0.1"],
    ["-g", "-l", "x", "-r", "/a\r\nX: y", "127.0.0.1"],
])
def test_usage_errors(web, args):
    r = web.wget(*args)
    assert r.returncode == 243
    assert "Usage: wget" in err(r)


def test_large_offsets_are_64_bit(web, out):
    web.requests()
    r = web.wget("-g", "-r", "/plain", "-l", out, "-P", STUB_PORT, "-b", "5000000000",
                 "-e", "4000000000", "127.0.0.1")
    assert "\r\nRange: bytes=5000000000-8999999999\r\n" in web.requests()[0]
    assert r.returncode == 0 and out.read_bytes() == b""
    # A range that ends at the largest offset, from a server that ignores it.
    r = web.wget("-g", "-r", "/ignore-range", "-l", out, "-P", STUB_PORT,
                 "-b", "9223372036854775807", "-e", "1", "127.0.0.1")
    assert "\r\nRange: bytes=9223372036854775807-9223372036854775807\r\n" in web.requests()[0]
    assert (r.returncode, err(r)) == (0, "") and out.read_bytes() == b""


@host_only_tls
def test_overlong_tls_request_is_refused(web, out):
    r = web.wget("-g", "-a", "1", "-r", "/" + "p" * 5000, "-l", out, "www.kx.test")
    assert r.returncode == 243 and "wget: request too long" in err(r)
