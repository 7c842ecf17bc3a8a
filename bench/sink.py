#!/usr/bin/python3
"""A tiny HTTP/1.1 sink for the upload benchmark: reads every request body
to its end, throws it away and answers at once, so that what a run costs is
the client's own work. Answers what tolvo and curl send in the benchmark:

  GET  /v0/orgs                         one organisation, "org_1" (the API key's,
                                        asked once and then kept in config.json)
  POST /v0/orgs/org_1/files, PUT .../files/{id}   an upload's reply (the body's size)
  GET  .../files/{id}/xlsx/lint         no findings
  POST|PUT .../xlsx/lint                no findings (tolvo --stateless, curl -T)
  POST .../xlsx/exec                    a script run that printed nothing
  POST .../xlsx/calc                    the bytes of the file given with --calc
                                        (the calc reply benchmark), else no cells

With --rate N it reads request bodies at N bytes a second (a slow link:
the benchmark of an upload through a server that takes 1 MiB/s), with a
small receive buffer so that the kernel does not soak up the difference.

Usage: sink.py [--port N] [--calc FILE] [--rate BYTES_PER_S]   Prints the
port it listens on (loopback only), then serves until stdin closes or it is
killed.
"""

import argparse
import json
import socket
import sys
import threading
import time

BLOCK = 1 << 20

LINT = json.dumps({"diagnostics": [], "total": 0}).encode()
EXEC = json.dumps({"ok": True, "stdout": ""}).encode()
CALC = [json.dumps({"touched": {}, "changed": [], "errors": []}).encode()]
RATE = [0]  # body bytes a second; 0: as fast as they come
# Reads of a throttled body: small enough that the pace is even.
PACED_BLOCK = 64 * 1024


def upload_reply(size):
    return json.dumps({"id": "file_1", "object": "file", "filename": "big.xlsx", "bytes": size,
                       "revision_id": "rev_1", "status": "processed"}).encode()


ORGS = json.dumps({"data": [{"id": "org_1", "name": "Bench"}]}).encode()


def route(method, path, size):
    path = path.split("?", 1)[0]
    if (method, path) == ("GET", "/v0/orgs"):
        return 200, ORGS
    if path.endswith("/lint"):
        return 200, LINT
    if path.endswith("/exec"):
        return 200, EXEC
    if path.endswith("/xlsx/calc"):
        return 200, CALC[0]
    files = "/v0/orgs/org_1/files"
    if (method, path) == ("POST", files) or (method == "PUT" and path.startswith(files + "/")):
        return 200, upload_reply(size)
    return 404, json.dumps({"error": {"code": "not_found", "message": f"Route {method} {path} not found"}}).encode()


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.scratch = memoryview(bytearray(BLOCK))
        self.paced_bytes = 0  # body bytes read since paced_start
        self.paced_start = None

    def fill(self):
        n = self.sock.recv_into(self.scratch)
        if n == 0:
            raise EOFError
        self.buf += self.scratch[:n]

    def head(self):
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > 65536:
                raise EOFError
            self.fill()
        end = self.buf.index(b"\r\n\r\n")
        lines = bytes(self.buf[:end]).decode("latin-1").split("\r\n")
        del self.buf[:end + 4]
        method, path, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return method, path, headers

    def discard(self, n):
        """Reads and drops n body bytes; returns n."""
        left = n
        take = min(left, len(self.buf))
        del self.buf[:take]
        left -= take
        if RATE[0] and take:
            self.pace(take)  # read with the head, but body all the same
        while left > 0:
            got = self.sock.recv_into(self.scratch, min(left, PACED_BLOCK if RATE[0] else BLOCK))
            if got == 0:
                raise EOFError
            left -= got
            if RATE[0]:
                self.pace(got)
        return n

    def pace(self, got):
        """Sleeps until the body read so far is what RATE allows since its first byte."""
        now = time.monotonic()
        if self.paced_start is None:
            self.paced_start = now
        self.paced_bytes += got
        due = self.paced_start + self.paced_bytes / RATE[0]
        if due > now:
            time.sleep(due - now)

    def line(self):
        while b"\r\n" not in self.buf:
            self.fill()
        end = self.buf.index(b"\r\n")
        text = bytes(self.buf[:end])
        del self.buf[:end + 2]
        return text

    def body(self, headers):
        if headers.get("transfer-encoding", "").lower() == "chunked":
            size = 0
            while True:
                n = int(self.line().split(b";")[0], 16)
                if n == 0:
                    while self.line():
                        pass
                    return size
                size += self.discard(n)
                self.line()
        return self.discard(int(headers.get("content-length", "0")))

    def serve(self):
        try:
            while True:
                method, path, headers = self.head()
                if headers.get("expect", "").lower() == "100-continue":
                    self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                self.paced_bytes, self.paced_start = 0, None
                size = self.body(headers)
                status, reply = route(method, path, size)
                self.sock.sendall(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\n"
                                  b"Content-Length: %d\r\n\r\n" % (status, len(reply)) + reply)
        except (EOFError, ConnectionError, ValueError):
            pass
        finally:
            self.sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--calc", help="a file whose bytes answer every calc request")
    ap.add_argument("--rate", type=int, default=0, help="read request bodies at this many bytes a second")
    args = ap.parse_args()
    RATE[0] = args.rate
    if args.calc:
        with open(args.calc, "rb") as f:
            CALC[0] = f.read()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if args.rate:
        # Set before listening, so that accepted sockets start with it and the
        # window never grows past it: the sender feels the pace at once.
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    server.bind(("127.0.0.1", args.port))
    server.listen(64)
    print(server.getsockname()[1], flush=True)

    def accept():
        while True:
            sock, _ = server.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=Connection(sock).serve, daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()  # ends when the benchmark closes the pipe


if __name__ == "__main__":
    main()
