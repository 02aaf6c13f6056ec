"""A scripted HTTP server for replies real servers will not give on demand.

Usage: http_stub.py LOGDIR PORT [PORT...] [--tls CERT KEY] [--tls13-only]
Listens on [::]:PORT (IPv4 too).  Every request head is appended to
LOGDIR/requests.log, separated by a line "=====".  The path picks the
reply (see ROUTES).
"""
import hashlib
import os
import socket
import ssl
import struct
import sys
import threading
import time

LOGDIR = sys.argv[1]
args = sys.argv[2:]
TLS = None
if "--tls" in args:
    i = args.index("--tls")
    TLS = (args[i + 1], args[i + 2])
    args = args[:i] + args[i + 3:]
TLS13_ONLY = "--tls13-only" in args
args = [a for a in args if a != "--tls13-only"]
PORTS = [int(a) for a in args]
BODY = bytes(range(256)) * 8          # 2048 bytes, known to the tests
LOCK = threading.Lock()


def log(head):
    with LOCK, open(os.path.join(LOGDIR, "requests.log"), "ab") as f:
        f.write(head + b"=====\n")


def reply(conn, status, headers=(), body=b""):
    text = f"HTTP/1.1 {status}\r\n" + "".join(f"{h}\r\n" for h in headers) + "\r\n"
    conn.sendall(text.encode("latin-1") + body)


def full(conn, body=BODY, extra=()):
    reply(conn, "200 OK", [f"Content-Length: {len(body)}", *extra], body)


def md5(data):
    return hashlib.md5(data if isinstance(data, bytes) else data.encode()).hexdigest()


def digest_fields(value):
    out = {}
    for part in value[len("Digest "):].split(", "):
        k, _, v = part.partition("=")
        out[k] = v.strip('"')
    return out


def check_digest(req, method, path, user, password, realm, nonce, sess, body=None):
    """The client's response computed here from RFC 2617's definitions;
    with `body`, for qop auth-int over that entity body."""
    auth = req["headers"].get("authorization")
    if not auth or not auth.startswith("Digest "):
        return False
    f = digest_fields(auth)
    ha1 = md5(f"{user}:{realm}:{password}")
    if sess:
        raw = hashlib.md5(f"{user}:{realm}:{password}".encode()).digest()
        ha1 = md5(raw + f":{nonce}:{f['cnonce']}".encode())
    ha2 = md5(f"{method}:{path}" if body is None else f"{method}:{path}:{md5(body)}")
    want = md5(f"{ha1}:{nonce}:{f['nc']}:{f['cnonce']}:{f['qop']}:{ha2}")
    with open(os.path.join(LOGDIR, "digest.log"), "a") as d:
        d.write(f"{auth}\nexpected={want}\n")
    return f.get("response") == want and f.get("uri") == path and len(f["cnonce"]) == 32


def route(conn, req):
    path = req["path"]
    h = req["headers"]
    if path == "/plain":
        full(conn)
    elif path == "/status100":
        reply(conn, "100 Continue", ["X-Info: interim"])
        full(conn)
    elif path == "/206":
        reply(conn, "206 Partial Content", [f"Content-Length: {len(BODY)}"], BODY)
    elif path == "/loop302":
        reply(conn, "302 Found", ["Content-Length: 0"])
    elif path == "/chunked":
        pieces = [BODY[:1000], BODY[1000:1001], BODY[1001:]]
        data = b"".join(b"%x;ext=1\r\n" % len(p) + p + b"\r\n" for p in pieces)
        reply(conn, "200 OK", ["Transfer-Encoding: Chunked"],
              data + b"0\r\nX-Trailer: yes\r\n\r\n")
    elif path == "/nolength":
        reply(conn, "200 OK", [], BODY)
    elif path == "/hangup":
        pass                            # closed without a reply
    elif path == "/abrupt":
        # No length, and over TLS a close without the closing alert.
        reply(conn, "200 OK", [], BODY)
        conn.close()
    elif path == "/short":
        reply(conn, "200 OK", [f"Content-Length: {len(BODY) + 100}"], BODY)
    elif path == "/reset":
        # Part of the body, then a reset instead of an orderly close.
        reply(conn, "200 OK", [f"Content-Length: {len(BODY) + 100}"], BODY)
        time.sleep(0.2)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif path == "/longheader":
        full(conn, extra=["X-Long: " + "a" * 5000])
    elif path == "/stall":
        reply(conn, "200 OK", [f"Content-Length: {len(BODY)}"], BODY[:10])
        time.sleep(60)
    elif path == "/badheader":
        reply(conn, "200 OK", ["Content-Length: 5", "Broken header"], b"hello")
    elif path == "/bigcl":
        reply(conn, "200 OK", ["Content-Length: 99999999999999999999"], b"x")
    elif path == "/hugecl":
        reply(conn, "200 OK", ["Content-Length: 5000000000"], BODY)
    elif path == "/clblank":
        reply(conn, "200 OK", ["Content-Length: 5 "], b"hello")
    elif path == "/teother":
        reply(conn, "200 OK", ["Transfer-Encoding: gzip"], b"")
    elif path == "/cl-longer-first":
        reply(conn, "200 OK", ["Content-Length: 2000", "Content-Length: 1000"], BODY[:1000])
    elif path == "/cl-shorter-last":
        reply(conn, "200 OK", ["Content-Length: 1000", "Content-Length: 500"], BODY[:1000])
    elif path == "/cl-twice":
        full(conn, extra=[f"Content-Length: {len(BODY)}"])
    elif path == "/escheader":
        reply(conn, "200 OK", ["Content-Length: 5", "X\x1b]0;owned\x07\x1b[2J broken"], b"hello")
    elif path == "/escerror":
        reply(conn, "599 odd\x07\x9b1m", ["Content-Length: 0"])
    elif path == "/escencoding":
        reply(conn, "200 OK", ["Transfer-Encoding: x\x1b[8m"], b"")
    elif path == "/escredirect":
        reply(conn, "302 Found", ["Location: gopher://\x1b[2J", "Content-Length: 0"])
    elif path == "/blanks":
        reply(conn, "302 Found", ["Location: /case/1 with spaces", "Content-Length: 0"])
    elif path == "/blanks-absolute":
        port = conn.getsockname()[1]
        reply(conn, "302 Found", [f"Location: http://127.0.0.1:{port}/case/2\tand\x7f%41\xe9?q r",
                                  "Content-Length: 0"])
    elif path == "/teapot":
        reply(conn, "418 I'm a teapot\x1b[31m", ["Content-Length: 0"])
    elif path == "/ignore-range":
        full(conn)
    elif path == "/ignore-range-nolength":
        reply(conn, "200 OK", [], BODY)
    elif path == "/loc2xx":
        full(conn, extra=["Location: http://elsewhere.kx.test/x", "X-After: must-not-land"])
    elif path.startswith("/to/"):
        # /to/<absolute URL>: a 302 there.
        reply(conn, "302 Found", [f"Location: {path[4:]}", "Content-Length: 0"])
    elif path.startswith("/basic-then/"):
        # Authenticated first, then sent on to the URL after the prefix.
        if h.get("authorization") == "Basic dXNlcjpzZWNyZXQ=":
            reply(conn, "302 Found", [f"Location: {path[12:]}", "Content-Length: 0"])
        else:
            reply(conn, "401 Unauthorized", ['WWW-Authenticate: Basic realm="stub"',
                                             "Content-Length: 0"])
    elif path.startswith("/hops/"):
        # /hops/N: N redirects in a row before the body.
        n = int(path[6:])
        if n:
            reply(conn, "302 Found", [f"Location: /hops/{n - 1}", "Content-Length: 0"])
        else:
            full(conn)
    elif path == "/relative":
        reply(conn, "301 Moved", ["Location: /plain", "Content-Length: 0"])
    elif path == "/basic":
        if h.get("authorization") == "Basic dXNlcjpzZWNyZXQ=":      # user:secret
            full(conn)
        else:
            reply(conn, "401 Unauthorized", ['WWW-Authenticate: basic realm="stub"',
                                             "Content-Length: 0"])
    elif path in ("/digest-sess", "/digest-list"):
        sess = path == "/digest-sess"
        nonce = "abc123nonce"
        if check_digest(req, req["method"], path, "user", "secret", "stub realm", nonce, sess):
            full(conn)
        else:
            alg = "MD5-sess" if sess else "MD5"
            reply(conn, "401 Unauthorized",
                  [f'WWW-Authenticate: Digest realm="stub realm", nonce="{nonce}", '
                   f'qop="auth,auth-int", algorithm={alg}, opaque="opq", stale=false',
                   "Content-Length: 0"])
    elif path == "/digest-int":
        nonce = "intnonce"
        if check_digest(req, req["method"], path, "user", "secret", "stub realm", nonce, False,
                        body=req["body"]):
            full(conn)
        else:
            reply(conn, "401 Unauthorized",
                  [f'WWW-Authenticate: Digest realm="stub realm", nonce="{nonce}", qop="auth-int"',
                   "Content-Length: 0"])
    elif path == "/upload-ok":
        reply(conn, "200 OK", ["Content-Length: 3"], b"ok\n")
    else:
        reply(conn, "404 Not Found", ["Content-Length: 0"])


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, path, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    log(head + b"\r\n\r\n")
    if rest:
        with LOCK, open(os.path.join(LOGDIR, "body.bin"), "wb") as f:
            f.write(rest)
    return {"method": method, "path": path, "headers": headers, "body": rest}


def serve(conn):
    try:
        if TLS:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*TLS)
            if TLS13_ONLY:
                ctx.minimum_version = ssl.TLSVersion.TLSv1_3
            conn = ctx.wrap_socket(conn, server_side=True)
        req = read_request(conn)
        if req:
            route(conn, req)
        if TLS:
            try:
                conn = conn.unwrap()
            except (OSError, ValueError):
                pass
    except OSError:
        pass
    finally:
        conn.close()


def listen(port):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", port))
    s.listen(64)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


for p in PORTS[1:]:
    threading.Thread(target=listen, args=(p,), daemon=True).start()
listen(PORTS[0])
