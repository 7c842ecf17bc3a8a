"""A loopback HTTP server that answers 200 with the start of a long body and
then stalls, for the tests that stop a transfer midway (Ctrl-C)."""

import contextlib
import socket
import threading


@contextlib.contextmanager
def stalling_server(path, content_type, first_bytes):
    """Yields the URL of path; each request gets a 200 announcing 100 MB of
    content_type, then first_bytes, then nothing more for 30 s."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    stop = threading.Event()

    def serve():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            with conn:
                try:
                    conn.recv(65536)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: " + content_type.encode() +
                                 b"\r\nContent-Length: 100000000\r\n\r\n" + first_bytes)
                except OSError:  # the client is gone already
                    continue
                stop.wait(30)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}{path}"
    finally:
        stop.set()
        thread.join(5)
        listener.close()
