"""The WebSocket layer (tolvo-driver ws) against a second, independent
server implementation (the `websockets` package, ws_echo_server.py): the
handshake as sent, messages of every shape, pings, closes, limits, TLS
checks, proxies, the dial's time limit and Ctrl-C."""

import json
import os
import select
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import PYTHON, START_LIMIT
from processes import bound, read_until, wait_for

HERE = Path(__file__).resolve().parent


class EchoServer:
    def __init__(self, *args):
        self.proc = subprocess.Popen([PYTHON, str(HERE / "ws_echo_server.py"), *map(str, args)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)
        fd = self.proc.stdout.fileno()
        line = b""
        deadline = time.monotonic() + START_LIMIT
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([fd], [], [], 0.2)[0]:
                chunk = os.read(fd, 100)
                if not chunk:
                    break
                line += chunk
        if not line.startswith(b"port="):
            self.stop()
            raise RuntimeError(f"echo server did not start: {line!r}")
        self.port = int(line.split(b"=")[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


@pytest.fixture(scope="module")
def echo():
    s = EchoServer()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def echo_tls(tls_files):
    s = EchoServer("--tls-cert", tls_files.cert, "--tls-key", tls_files.key)
    yield s
    s.stop()


def driver_env(**extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    env.update({k: str(v) for k, v in extra.items()})
    return env


def drive(driver_bin, url, commands, *flags, env=None, timeout=30):
    """The driver's output lines for these commands."""
    proc = subprocess.run([driver_bin, "ws", *map(str, flags), url], input="".join(c + "\n" for c in commands),
                          capture_output=True, text=True, env=env or driver_env(), timeout=timeout)
    return proc.returncode, proc.stdout.splitlines(), proc.stderr


@pytest.mark.parametrize("tls", [False, True], ids=["ws", "wss"])
def test_messages_of_every_shape(driver_bin, echo, echo_tls, tls_files, tls):
    server = echo_tls if tls else echo
    url = f"{'wss' if tls else 'ws'}://127.0.0.1:{server.port}/v0/xlsx/ws?revision=rev_1&protocol=rpc"
    env = driver_env(SSL_CERT_FILE=tls_files.ca) if tls else None
    big = 5 << 20
    steps = [
        ("send echo hello", "sent"), ("read", "message MessageText 5 hello"),
        ("send echo caf\u00e9 \u20ac", "sent"), ("read", "message MessageText 9 caf\u00e9 \u20ac"),
        ("send binary", "sent"), ("read", "message MessageBinary 8 \\x00\\x01binary"),
        ("send frag one two three", "sent"), ("read", "message MessageText 11 onetwothree"),
        ("send ping", "sent"), ("read", "message MessageText 13 pong received"),
        (f"send big {big}", "sent"), ("read", f"message MessageText {big} " + "x" * 200),
        (f"sendsize {big}", "sent"), ("read", f"message MessageText {big} " + "a" * 200),
        ("sendhex 61ff", "error: text message is not valid UTF-8"),
        ("send echo still fine", "sent"), ("read", "message MessageText 10 still fine"),
        ("send close 4404 file gone", "sent"),
        ("read", "error: connection closed by the server (status 4404: file gone) (close status 4404)"),
        ("close", "closed, peer status 4404"),
    ]
    rc, out, err = drive(driver_bin, url, [c for c, _ in steps], "--subprotocol", "bearer-secret-key",
                         "--header", "User-Agent:tolvo-cli/9.9", env=env)
    assert (rc, err) == (0, "")
    assert out == ["open"] + [want for _, want in steps]


def test_handshake_as_sent(driver_bin, echo):
    rc, out, _ = drive(driver_bin, f"ws://127.0.0.1:{echo.port}/v0/orgs/o/xlsx/ws?a=1&b=%20", ["send handshake", "readfull"],
                       "--subprotocol", "bearer-k1", "--header", "User-Agent:tolvo-cli/1.0")
    assert rc == 0
    seen = json.loads(out[2].split(" ", 3)[3])
    names = [k.lower() for k, _ in seen["headers"]]
    headers = {k.lower(): v for k, v in seen["headers"]}
    assert seen["path"] == "/v0/orgs/o/xlsx/ws?a=1&b=%20"
    assert seen["subprotocol"] == "bearer-k1"
    assert headers["host"] == f"127.0.0.1:{echo.port}"
    assert headers["sec-websocket-protocol"] == "bearer-k1"
    assert headers["user-agent"] == "tolvo-cli/1.0"
    assert headers["sec-websocket-version"] == "13"
    # Nothing else authenticates, nothing is compressed.
    for absent in ("authorization", "cookie", "sec-websocket-extensions"):
        assert absent not in names
    # Without a credential no subprotocol is offered.
    rc, out, _ = drive(driver_bin, f"ws://127.0.0.1:{echo.port}/", ["send handshake", "readfull"])
    seen = json.loads(out[2].split(" ", 3)[3])
    assert seen["subprotocol"] is None
    assert "sec-websocket-protocol" not in [k.lower() for k, _ in seen["headers"]]


def test_read_limit_and_closing(driver_bin, echo):
    rc, out, _ = drive(driver_bin, f"ws://127.0.0.1:{echo.port}/",
                       ["send big 1000", "read", "send big 1001", "read", "send echo x"], "--read-limit", "1000")
    assert out[1:] == ["sent", "message MessageText 1000 " + "x" * 200, "sent",
                       "error: message larger than 1000 bytes", "error: connection closed"]
    # The server ends the TCP connection without a close frame.
    rc, out, _ = drive(driver_bin, f"ws://127.0.0.1:{echo.port}/", ["send hangup", "read"])
    assert out[1:] == ["sent", "error: connection closed by the server without a close frame"]
    # A normal close is answered by the server.
    rc, out, _ = drive(driver_bin, f"ws://127.0.0.1:{echo.port}/", ["close"])
    assert out[1:] == ["closed, peer status 1000"]


@pytest.fixture(scope="module")
def other_name_cert(tls_files, tmp_path_factory):
    """A certificate from the test CA for another host name."""
    d = tmp_path_factory.mktemp("other-name")
    ca_dir = Path(tls_files.ca).parent

    def openssl(*args):
        subprocess.run(["openssl", *map(str, args)], cwd=d, check=True, capture_output=True)

    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "k.pem",
            "-out", "r.csr", "-subj", "/CN=other.invalid")
    (d / "ext.cnf").write_text("subjectAltName=DNS:other.invalid\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "r.csr", "-CA", ca_dir / "ca.pem", "-CAkey", ca_dir / "ca.key",
            "-CAcreateserial", "-out", "c.pem", "-days", "2", "-extfile", "ext.cnf")
    return d / "c.pem", d / "k.pem"


def silent_listener():
    """A TCP server that accepts and never answers: (socket, port)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    return s, s.getsockname()[1]


def test_dial_failures(driver_bin, echo, echo_tls, tls_files, other_name_cert, unused_port):
    wrong_name = EchoServer("--tls-cert", other_name_cert[0], "--tls-key", other_name_cert[1])
    picky = EchoServer("--protocol", "not-offered")
    silent, silent_port = silent_listener()
    trusted = {"SSL_CERT_FILE": tls_files.ca}
    try:
        cases = [
            ("refused", f"ws://127.0.0.1:{unused_port}/", {}, [],
             f"dial error: connection refused (127.0.0.1:{unused_port})"),
            ("unknown CA", f"wss://127.0.0.1:{echo_tls.port}/", {"SSL_CERT_FILE": "/dev/null"}, [],
             "dial error: TLS failure"),
            ("certificate for another name", f"wss://127.0.0.1:{wrong_name.port}/", trusted, [],
             "dial error: TLS failure"),
            ("plain server, wss", f"wss://127.0.0.1:{echo.port}/", trusted, [], "dial error: TLS failure"),
            ("subprotocol not offered", f"ws://127.0.0.1:{picky.port}/", {}, [],
             "dial error: bad handshake: the server chose a subprotocol that was not offered"),
            ("line break in a header", f"ws://127.0.0.1:{echo.port}/", {}, ["--header", "X-Key:abc\rdef"],
             'dial error: invalid header field "X-Key"'),
            ("line break in the subprotocol", f"ws://127.0.0.1:{echo.port}/", {},
             ["--subprotocol", "bearer-abc\ndef"], 'dial error: invalid header field "Sec-WebSocket-Protocol"'),
            ("silent server", f"ws://127.0.0.1:{silent_port}/", {}, ["--timeout-ms", "700"],
             f"dial error: request timed out after 700ms (127.0.0.1:{silent_port})"),
            ("other scheme", f"http://127.0.0.1:{echo.port}/", {}, [], 'dial error: invalid URL: unsupported scheme "http"'),
        ]
        for name, url, env, flags, want in cases:
            start = time.monotonic()
            rc, out, _ = drive(driver_bin, url, [], *flags, env=driver_env(**env))
            assert rc == 1, name
            assert out[0].startswith(want), (name, out)
            assert "abc" not in out[0], name
            assert time.monotonic() - start < bound(5), name
        # With the CA trusted, localhost passes the host name check too.
        rc, out, _ = drive(driver_bin, f"wss://localhost:{echo_tls.port}/", ["send echo ok", "read"],
                           env=driver_env(**trusted))
        assert out == ["open", "sent", "message MessageText 2 ok"]
    finally:
        wrong_name.stop()
        picky.stop()
        silent.close()


def test_ctrl_c_ends_a_wait_for_a_message(driver_bin, echo):
    proc = subprocess.Popen([driver_bin, "ws", f"ws://127.0.0.1:{echo.port}/"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=driver_env())
    try:
        proc.stdin.write(b"send silent\nread\n")
        proc.stdin.flush()
        # Once the message is out the read is next (a Ctrl-C that comes first
        # is kept for it).
        out = read_until(proc.stdout, b"sent\n", "the message to go out")
        proc.send_signal(signal.SIGINT)
        start = time.monotonic()
        out += proc.communicate(input=b"close\n", timeout=10)[0]
        took = time.monotonic() - start
    finally:
        proc.kill()
    # The close after Ctrl-C still goes out, but nothing waits for the answer.
    assert out.decode().splitlines() == ["open", "sent", "error: interrupted", "closed, peer status none"]
    assert took < bound(1.5)


def test_ctrl_c_ends_the_dial(driver_bin):
    silent, port = silent_listener()
    try:
        proc = subprocess.Popen([driver_bin, "ws", f"ws://127.0.0.1:{port}/"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=driver_env())
        # The connection waits in the listener's queue: the dial is waiting
        # for the handshake's answer.
        wait_for(lambda: select.select([silent], [], [], 0)[0], "the dial to connect")
        proc.send_signal(signal.SIGINT)
        start = time.monotonic()
        out, _ = proc.communicate(timeout=10)
        took = time.monotonic() - start
    finally:
        proc.kill()
        silent.close()
    assert (proc.returncode, out.decode()) == (1, "dial error: interrupted\n")
    assert took < bound(1)


class ConnectProxy(threading.Thread):
    """An HTTP proxy that serves CONNECT only, and records the targets."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.targets = []

    def run(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(4096)
            if not chunk:
                return
            head += chunk
        line = head.split(b"\r\n")[0].decode()
        method, target, _ = line.split(" ")
        self.targets.append((method, target))
        if method != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            client.close()
            return
        host, port = target.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pump(a, b):
            try:
                while True:
                    data = a.recv(65536)
                    if not data:
                        break
                    b.sendall(data)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
        pump(client, upstream)

    def stop(self):
        self.sock.close()


@pytest.mark.parametrize("tls", [False, True], ids=["ws", "wss"])
def test_proxies_carry_the_connection_through_a_tunnel(driver_bin, echo, echo_tls, tls_files, tls):
    proxy = ConnectProxy()
    proxy.start()
    try:
        server = echo_tls if tls else echo
        scheme = "wss" if tls else "ws"
        env = driver_env(http_proxy=f"http://127.0.0.1:{proxy.port}", https_proxy=f"http://127.0.0.1:{proxy.port}",
                         SSL_CERT_FILE=tls_files.ca)
        rc, out, _ = drive(driver_bin, f"{scheme}://127.0.0.1:{server.port}/x", ["send echo via proxy", "read"],
                           env=env)
        assert out == ["open", "sent", "message MessageText 9 via proxy"]
        assert proxy.targets == [("CONNECT", f"127.0.0.1:{server.port}")]
    finally:
        proxy.stop()
