"""A WebSocket server built on the `websockets` package, a second
implementation beside the emulator's, for the client's protocol tests.

    python3 ws_echo_server.py [--tls-cert C --tls-key K] [--protocol P]

Prints "port=N" once listening on 127.0.0.1. Each text message is a command:
  echo TEXT       answers TEXT
  big N           answers a text message of N bytes ("x" repeated)
  binary          answers a binary message
  frag A B C      answers one text message sent as fragments A, B, C
  ping            pings the client, waits for its pong, answers "pong received"
  close CODE R    closes with status CODE and reason R
  hangup          ends the TCP connection without a close frame
  silent          answers nothing
  handshake       answers the request's headers and the chosen subprotocol as JSON
anything else is echoed as it came. A subprotocol offered is echoed back,
unless --protocol names another one to answer with.
"""

import argparse
import asyncio
import json
import ssl
import sys

import websockets
import websockets.legacy.server as legacy


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--protocol")
    args = ap.parse_args()

    class Protocol(legacy.WebSocketServerProtocol):
        def process_subprotocol(self, headers, available):
            offered = headers.get_all("Sec-WebSocket-Protocol")
            if args.protocol:
                return args.protocol
            return offered[0] if offered else None

    async def handler(ws, path=None):
        async for message in ws:
            if isinstance(message, bytes):
                await ws.send(message)
                continue
            word, _, rest = message.partition(" ")
            if word == "echo":
                await ws.send(rest)
            elif word == "big":
                await ws.send("x" * int(rest))
            elif word == "binary":
                await ws.send(b"\x00\x01binary")
            elif word == "frag":
                await ws.send(rest.split(" "))
            elif word == "ping":
                waiter = await ws.ping(b"are you there")
                await asyncio.wait_for(waiter, 5)
                await ws.send("pong received")
            elif word == "close":
                code, _, reason = rest.partition(" ")
                await ws.close(int(code), reason)
                return
            elif word == "silent":
                continue
            elif word == "hangup":
                ws.transport.abort()
                return
            elif word == "handshake":
                await ws.send(json.dumps({
                    "headers": [[k, v] for k, v in ws.request_headers.raw_items()],
                    "path": ws.path,
                    "subprotocol": ws.subprotocol,
                }))
            else:
                await ws.send(message)

    async def serve():
        ctx = None
        if args.tls_cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args.tls_cert, args.tls_key)
        async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, max_size=None,
                                    create_protocol=Protocol, compression=None) as server:
            port = server.sockets[0].getsockname()[1]
            print(f"port={port}", flush=True)
            await asyncio.Future()

    try:
        asyncio.run(serve())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
