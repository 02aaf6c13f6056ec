"""A scripted FTP server for replies real servers will not give on demand.

Usage: ftp_stub.py LOGDIR PORT
Listens on [::]:PORT (IPv4 too).  The user name picks the behaviour:
  plain      ordinary replies
  multiline  multi-line greeting, USER and SIZE replies
  longline   a USER reply line of 518 characters, "230 " from the 510th on
  oddpasv    PASV without parentheses naming another address; EPSV with text around
  stall      stops answering after TYPE I
  abor426    ABOR answered with 426, then 226
  abor226    ABOR answered with 226 alone
  slow       RETR sends 100 bytes, the rest once LOGDIR/slow-go exists (20 s at most)
  noquit     closes at QUIT without a reply
  huge       SIZE says 6000000000, RETR sends 50 bytes
  oversize   SIZE says 100, RETR sends the whole file
  hangup     closes the connection after TYPE I
  nulsize    SIZE answered with a NUL before the line end, then a second reply
Every command line is appended to LOGDIR/ftp.log, the client's address on
each control and data connection to LOGDIR/peers.log.  Files: "data.bin"
(FILE below, 2000 bytes); anything else is missing.  Uploads go to
LOGDIR/stored.bin, except to "refused".
"""
import os
import socket
import sys
import threading
import time

LOGDIR = sys.argv[1]
PORT = int(sys.argv[2])
FILE = bytes((i * 7) % 251 for i in range(2000))
LOCK = threading.Lock()


def log(line, name="ftp.log"):
    with LOCK, open(os.path.join(LOGDIR, name), "a") as f:
        f.write(line + "\n")


class Session:
    def __init__(self, conn, v6):
        self.conn = conn
        self.f = conn.makefile("rb")
        self.user = "plain"
        self.listener = None
        self.offset = 0
        self.v6 = v6

    def send(self, text):
        self.conn.sendall(text.encode() + b"\r\n")

    def open_listener(self):
        family = socket.AF_INET6 if self.v6 else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.bind(("::1" if self.v6 else "127.0.0.1", 0))
        s.listen(1)
        self.listener = s
        return s.getsockname()[1]

    def data(self):
        self.listener.settimeout(10)
        d, peer = self.listener.accept()
        self.listener.close()
        log(f"data {peer[0]}", "peers.log")
        return d

    def run(self):
        if self.user == "plain":
            pass
        self.send("220-Welcome to the stub\r\n220-second line\r\n220 ready")
        while True:
            line = self.f.readline()
            if not line:
                return
            line = line.decode("latin-1").rstrip("\r\n")
            log(line)
            cmd, _, arg = line.partition(" ")
            cmd = cmd.upper()
            if self.user in ("stall", "hangup") and cmd not in ("USER", "PASS", "OPTS", "TYPE"):
                if self.user == "stall":
                    time.sleep(60)
                return
            if cmd == "USER":
                self.user = arg
                if arg == "multiline":
                    self.send("331-Password required\r\n331-for multiline\r\n331 go on")
                elif arg == "longline":
                    self.send("331-" + "x" * 505 + "230 cut\r\n331 go on")
                else:
                    self.send("331 Password required")
            elif cmd == "PASS":
                self.send("230 Logged in" if arg == "secret" else "530 Login incorrect")
            elif cmd == "OPTS":
                self.send("200 UTF8 on")
            elif cmd == "TYPE":
                self.send("200 Binary")
            elif cmd == "CWD":
                self.send("250 ok")
            elif cmd == "PASV":
                p = self.open_listener()
                if self.user == "oddpasv":
                    self.send(f"227 =10,9,9,9,{p >> 8},{p & 255}")
                else:
                    self.send(f"227 Entering Passive Mode (127,0,0,1,{p >> 8},{p & 255}).")
            elif cmd == "EPSV":
                p = self.open_listener()
                if self.user == "oddpasv":
                    self.send(f"229 Extended mode on, port (|||{p}|) as asked")
                else:
                    self.send(f"229 Entering Extended Passive Mode (|||{p}|)")
            elif cmd == "SIZE":
                if arg != "data.bin":
                    self.send("550 No such file")
                elif self.user == "huge":
                    self.send("213 6000000000")
                elif self.user == "oversize":
                    self.send("213 100")
                elif self.user == "nulsize":
                    self.send("213 3000\0")
                    self.send("213 2000")
                elif self.user == "multiline":
                    self.send(f"213-Size follows\r\n213 {len(FILE)}")
                else:
                    self.send(f"213 {len(FILE)}")
            elif cmd == "REST":
                self.offset = int(arg)
                self.send(f"350 Restarting at {arg}")
            elif cmd == "RETR":
                self.send("150 Opening data connection")
                d = self.data()
                try:
                    if self.user == "huge":
                        d.sendall(FILE[:50])
                    elif self.user == "slow":
                        d.sendall(FILE[self.offset:self.offset + 100])
                        go, until = os.path.join(LOGDIR, "slow-go"), time.time() + 20
                        while not os.path.exists(go) and time.time() < until:
                            time.sleep(0.02)
                        d.sendall(FILE[self.offset + 100:])
                    else:
                        d.sendall(FILE[self.offset:])
                except OSError:
                    pass
                d.close()
                if self.user not in ("abor426", "abor226"):
                    self.send("226 Transfer complete")
            elif cmd == "ABOR":
                if self.user == "abor426":
                    self.send("426 Transfer aborted\r\n226 ABOR successful")
                else:
                    self.send("226 ABOR successful")
            elif cmd == "ALLO":
                self.send("202 ALLO not needed")
            elif cmd == "STOR" and arg == "refused":
                self.send("553 Could not create file")
            elif cmd == "STOR":
                self.send("150 Ok to send data")
                d = self.data()
                data = b""
                while True:
                    chunk = d.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                d.close()
                with open(os.path.join(LOGDIR, "stored.bin"), "wb") as f:
                    f.write(data)
                self.send("226 Stored")
            elif cmd == "QUIT":
                if self.user != "noquit":
                    self.send("221 Bye")
                return
            else:
                self.send("502 Not implemented")


def serve(conn, v6):
    try:
        Session(conn, v6).run()
    except OSError:
        pass
    finally:
        conn.close()


s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", PORT))
s.listen(16)
while True:
    c, peer = s.accept()
    v6 = not peer[0].startswith("::ffff:")
    log(f"control {peer[0].removeprefix('::ffff:')}", "peers.log")
    threading.Thread(target=serve, args=(c, v6), daemon=True).start()
