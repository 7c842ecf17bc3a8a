"""python3 -m emulator --api-port 0 --management-port 0 [--host H]
                      [--tls-cert F --tls-key K] [--verbose]

Prints "api_url=..." and "management_url=..." once both ports listen, then
serves until SIGTERM or SIGINT.
"""

import argparse
import asyncio
import logging
import signal
import socket
import ssl
import sys

from aiohttp import web

from . import exec as exec_, files, health, management, pptx, read, render, rpc, sheets, workbook
from .control import make_app
from .state import State

# One module per endpoint family; new families are added to these lists.
API_FAMILIES = [health, files, workbook, exec_, render, read, pptx, sheets, rpc]
MANAGEMENT_FAMILIES = [management]


def _listen(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    return sock


def _url(scheme, host, sock):
    port = sock.getsockname()[1]
    shown = f"[{host}]" if ":" in host else host
    return f"{scheme}://{shown}:{port}"


async def serve(args):
    ssl_ctx = None
    if args.tls_cert:
        ssl_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_ctx.load_cert_chain(args.tls_cert, args.tls_key)
    scheme = "https" if ssl_ctx else "http"

    state = State()
    apps = [
        ("api_url", args.api_port, make_app(state, "api", API_FAMILIES)),
        ("management_url", args.management_port,
         make_app(state, "management", MANAGEMENT_FAMILIES)),
    ]
    runners, lines = [], []
    for name, port, app in apps:
        runner = web.AppRunner(app, access_log=logging.getLogger("aiohttp.access")
                               if args.verbose else None)
        await runner.setup()
        sock = _listen(args.host, port)
        # A short shutdown grace: delayed replies must not hold up the exit.
        await web.SockSite(runner, sock, ssl_context=ssl_ctx, shutdown_timeout=0.5).start()
        runners.append(runner)
        lines.append(f"{name}={_url(scheme, args.host, sock)}")
    sys.stdout.write("\n".join(lines) + "\n")
    sys.stdout.flush()

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for runner in runners:
        await runner.cleanup()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m emulator")
    parser.add_argument("--api-port", type=int, default=0)
    parser.add_argument("--management-port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    # Warnings and handler tracebacks always reach stderr; access lines only
    # with --verbose.
    logging.basicConfig(stream=sys.stderr, level=logging.INFO if args.verbose else logging.WARNING)
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
