"""A WebSocket server on raw sockets that misbehaves on purpose (floods of
control frames, endless fragments, messages nobody asked for, a close that
never comes), for the relay's hostile-peer tests. The well-behaved servers
(the emulator, ws_echo_server.py) cannot send such frames.

    with hostile_server(script) as server:
        server.url          # http://127.0.0.1:PORT, the API URL to point at
        server.peers        # every Peer served so far

script(peer) runs on its own thread for each connection, after the upgrade.
"""

import base64
import contextlib
import hashlib
import socket
import struct
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TEXT, BINARY, CONTINUATION, CLOSE, PING, PONG = 0x1, 0x2, 0x0, 0x8, 0x9, 0xA


def frame(opcode, payload=b"", fin=True):
    """A server frame (unmasked)."""
    if isinstance(payload, str):
        payload = payload.encode()
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 1 << 16:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


class Peer:
    def __init__(self, conn, credential, rest):
        self.conn = conn
        self.credential = credential  # what the client offered after "bearer-"
        self.buf = rest
        self.received = []            # (opcode, payload) of every client frame read
        self.gone = False             # the client ended the connection

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise ConnectionError("client gone")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read(self):
        """The client's next frame, unmasked: (opcode, payload)."""
        b0, b1 = self._need(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._need(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._need(8))[0]
        key = self._need(4) if b1 & 0x80 else b"\0\0\0\0"
        data = bytes(c ^ key[i % 4] for i, c in enumerate(self._need(n)))
        self.received.append((b0 & 0x0F, data))
        return b0 & 0x0F, data

    def read_message(self):
        """The payload of the client's next text message (control frames skipped)."""
        while True:
            op, data = self.read()
            if op == TEXT:
                return data.decode()
            if op == CLOSE:
                raise ConnectionError("client closed")

    def send(self, data):
        self.conn.sendall(data)

    def flood(self, chunk):
        """Sends chunk over and over until the client goes away."""
        try:
            while True:
                self.conn.sendall(chunk)
        except OSError:
            self.gone = True


def _upgrade(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        head += chunk
    head, _, rest = head.partition(b"\r\n\r\n")
    headers = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower()] = value.strip()
    accept = base64.b64encode(hashlib.sha1(headers[b"sec-websocket-key"] + GUID).digest())
    answer = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Accept: " + accept + b"\r\n")
    protocol = headers.get(b"sec-websocket-protocol", b"")
    if protocol:
        answer += b"Sec-WebSocket-Protocol: " + protocol + b"\r\n"
    conn.sendall(answer + b"\r\n")
    credential = protocol.decode()[len("bearer-"):] if protocol.startswith(b"bearer-") else ""
    return Peer(conn, credential, rest)


class _Server:
    def __init__(self, url):
        self.url = url
        self.peers = []


@contextlib.contextmanager
def hostile_server(script):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(0.2)
    server = _Server(f"http://127.0.0.1:{listener.getsockname()[1]}")
    stop = threading.Event()
    threads = []

    def serve_one(conn):
        with conn:
            try:
                peer = _upgrade(conn)
                if peer is None:
                    return
                server.peers.append(peer)
                script(peer)
            except OSError:
                pass

    def accept():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            t = threading.Thread(target=serve_one, args=(conn,), daemon=True)
            t.start()
            threads.append(t)

    acceptor = threading.Thread(target=accept, daemon=True)
    acceptor.start()
    try:
        yield server
    finally:
        stop.set()
        acceptor.join(5)
        listener.close()
        for t in threads:
            t.join(5)
