"""Servers for the transfer client tests, all inside one kx.Sandbox: dnsmasq
on the loopback addresses, lighttpd (plain and HTTPS, IPv4 and IPv6) with a
CA made at test time, the scripted HTTP server, and a stand-in "upg"."""
import os
import pathlib
import subprocess
import sys
import time

import kx

HERE = pathlib.Path(__file__).resolve().parent

# Names the loopback DNS server answers.
HOSTS = {
    "www.kx.test": ("127.0.0.1", "::1"),
    "v4.kx.test": ("127.0.0.1", None),
    "v6.kx.test": (None, "::1"),
    "other.kx.test": ("127.0.0.2", None),
}
STUB_PORT, STUB_TLS_PORT, STUB_OTHER_PORT, STUB_TLS13_PORT = 8081, 8443, 8082, 8444
HEAD_MAGIC = b"KXFW"
BODY_LEN = 2048      # the scripted server's body


def make_certificates(d):
    """A CA and a server certificate for www/v4.kx.test, 127.0.0.1 and ::1."""
    def ssl(*a):
        subprocess.run(["openssl", *a], cwd=d, check=True, capture_output=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=kx test CA")
    ssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=www.kx.test")
    (d / "ext.cnf").write_text(
        "subjectAltName=DNS:www.kx.test,DNS:v4.kx.test,DNS:v6.kx.test,IP:127.0.0.1,IP:::1\n")
    ssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    # A self-made CA nobody trusts, for the refusal test.
    ssl("req", "-x509", *ec, "-keyout", "rogue.key", "-out", "rogue.pem", "-days", "2",
        "-subj", "/CN=www.kx.test", "-addext", "subjectAltName=DNS:www.kx.test,IP:127.0.0.1")


UPLOAD_CGI = """import os, sys
n = int(os.environ.get("CONTENT_LENGTH", "0"))
data = sys.stdin.buffer.read(n)
open(os.environ["KX_UPLOAD"], "wb").write(data)
with open(os.environ["KX_UPLOAD"] + ".env", "w") as f:
    f.write(os.environ.get("CONTENT_TYPE", "") + "\\n" + str(n) + "\\n")
sys.stdout.write("Status: 200\\r\\nContent-Type: text/plain\\r\\n\\r\\nstored\\n")
"""


def lighttpd_conf(d, doc):
    tls = (f'ssl.engine = "enable"\n  ssl.pemfile = "{d}/server.pem"\n'
           f'  ssl.privkey = "{d}/server.key"\n')
    return f"""
server.document-root = "{doc}"
server.port = 80
server.bind = "127.0.0.1"
server.errorlog = "{d}/lighttpd.err"
server.modules = ("mod_openssl", "mod_auth", "mod_authn_file", "mod_cgi", "mod_redirect", "mod_setenv")
mimetype.assign = ("" => "application/octet-stream")
$SERVER["socket"] == "[::1]:80" {{ }}
$SERVER["socket"] == "127.0.0.1:443" {{
  {tls}}}
$SERVER["socket"] == "[::1]:443" {{
  {tls}}}
auth.backend = "plain"
auth.backend.plain.userfile = "{d}/users"
auth.require = ( "/basic/" => ( "method" => "basic", "realm" => "kx", "require" => "valid-user" ),
                 "/digest/" => ( "method" => "digest", "realm" => "kx", "require" => "valid-user" ),
                 "/cgi/auth/" => ( "method" => "digest", "realm" => "kx", "require" => "valid-user" ) )
cgi.assign = ( ".cgi" => "/usr/bin/python3" )
setenv.add-environment = ( "KX_UPLOAD" => "{d}/upload.bin" )
url.redirect = ( "^/old/(.*)$" => "/$1",
                 "^/away/(.*)$" => "http://v4.kx.test/$1" )
"""


def make_upg(d):
    """A stand-in "upg" in d/upgbin: accepts a head that begins with the
    magic and logs its arguments and the head's size to d/upg.log.
    Returns a PATH value that finds it first."""
    bin_dir = pathlib.Path(d) / "upgbin"
    bin_dir.mkdir(exist_ok=True)
    upg = bin_dir / "upg"
    upg.write_text(f"""#!/bin/sh
echo "$@" >> {d}/upg.log
while [ $# -gt 0 ]; do [ "$1" = -f ] && f=$2; shift; done
wc -c < "$f" >> {d}/upg.log
[ "$(head -c 4 "$f")" = "{HEAD_MAGIC.decode()}" ]
""")
    upg.chmod(0o755)
    return f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}"


def start_dnsmasq(sb, d):
    """dnsmasq on 127.0.0.1 and ::1 port 53 with the HOSTS records."""
    conf = ["no-resolv", "no-hosts", "bind-interfaces", "listen-address=127.0.0.1",
            "listen-address=::1", "user=root", "pid-file=", "port=53"]
    for name, (v4, v6) in HOSTS.items():
        conf.append("host-record=" + ",".join([name] + [a for a in (v4, v6) if a]))
    (pathlib.Path(d) / "dnsmasq.conf").write_text("\n".join(conf) + "\n")
    sb.popen(["dnsmasq", f"--conf-file={d}/dnsmasq.conf", "-k", "--log-facility=-"])


class WebEnv:
    def __init__(self, bindir, tmp):
        self.dir = pathlib.Path(tmp)
        self.doc = self.dir / "doc"
        for sub in ("basic", "digest", "cgi/auth"):
            (self.doc / sub).mkdir(parents=True, exist_ok=True)
        self.small = os.urandom(3000)
        self.large = os.urandom(3 * 1024 * 1024 + 17)
        for where in ("", "basic/", "digest/"):
            (self.doc / f"{where}small.bin").write_bytes(self.small)
        (self.doc / "large.bin").write_bytes(self.large)
        self.image = HEAD_MAGIC + os.urandom(5000)
        (self.doc / "image.bin").write_bytes(self.image)
        (self.doc / "bad-image.bin").write_bytes(b"JUNK" + os.urandom(5000))
        (self.doc / "tiny-image.bin").write_bytes(b"JUNK" + os.urandom(500))
        for cgi in ("cgi/upload.cgi", "cgi/auth/upload.cgi"):
            (self.doc / cgi).write_text(UPLOAD_CGI)
        (self.dir / "users").write_text("user:secret\n")
        (self.dir / "stublog").mkdir(exist_ok=True)
        make_certificates(self.dir)
        self.ca = str(self.dir / "ca.pem")
        self._upg()
        self.sb = kx.Sandbox(bindir)
        try:
            self._start()
        except BaseException:
            self.sb.close()
            raise

    def _upg(self):
        self.path_env = make_upg(self.dir)

    def _start(self):
        start_dnsmasq(self.sb, self.dir)
        (self.dir / "lighttpd.conf").write_text(lighttpd_conf(self.dir, self.doc))
        self.sb.popen(["lighttpd", "-D", "-f", str(self.dir / "lighttpd.conf")])
        stub = [sys.executable, str(HERE / "http_stub.py"), str(self.dir / "stublog")]
        self.sb.popen(stub + [str(STUB_PORT), str(STUB_OTHER_PORT)])
        self.sb.popen(stub + [str(STUB_TLS_PORT), "--tls", str(self.dir / "server.pem"),
                              str(self.dir / "server.key")])
        self.sb.popen(stub + [str(STUB_TLS13_PORT), "--tls", str(self.dir / "server.pem"),
                              str(self.dir / "server.key"), "--tls13-only"])
        for port in (53, 80, 443, STUB_PORT, STUB_TLS_PORT, STUB_OTHER_PORT, STUB_TLS13_PORT):
            if not self.sb.wait_port(port, "udp" if port == 53 else "tcp"):
                err = (self.dir / "lighttpd.err").read_text() if (self.dir / "lighttpd.err").exists() else ""
                raise RuntimeError(f"server on port {port} did not start {err}")

    def env(self, **extra):
        e = dict(os.environ, PATH=self.path_env)
        e.pop("SSL_CERT_DIR", None)
        e.update(extra)
        return e

    def wget(self, *args, env=None, timeout=60, **kw):
        return self.sb.kx("wget", *args, env=env or self.env(SSL_CERT_FILE=self.ca),
                          timeout=timeout, **kw)

    def requests(self):
        """The request heads the scripted server saw, oldest first; cleared."""
        log = self.dir / "stublog" / "requests.log"
        if not log.exists():
            return []
        data = log.read_bytes().decode("latin-1")
        log.unlink()
        return [r for r in data.split("=====\n") if r]

    def close(self):
        self.sb.close()


def timed(fn):
    start = time.monotonic()
    result = fn()
    return result, time.monotonic() - start
