#!/usr/bin/env python3
"""A minimal WebSocket client for the workbook RPC endpoint: N lock-step
round trips of one cheap request on one session, and the rate. It is the
baseline `tolvo xlsx rpc` is measured against, on the same emulator.

usage: rpc_raw_client.py [--api-url URL] [--api-key KEY] [--org ORG]
                         [--mode stateless|files] [--workbook PATH]
                         [-n N] [--request JSON]

Without --api-url it starts an emulator of its own (python3 -m emulator) and
stops it at the end. files mode uploads the workbook first; stateless mode
sends it in the init message. Only the round trips are timed. Prints one
line: "raw client: N round trips in S s: R per second".
"""

import argparse
import asyncio
import base64
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import aiohttp

REPO = Path(__file__).resolve().parents[1]
XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"


def start_emulator():
    proc = subprocess.Popen([sys.executable, "-m", "emulator", "--api-port", "0",
                             "--management-port", "0"], cwd=REPO, stdout=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    first = proc.stdout.readline().decode()
    if not first.startswith("api_url="):
        proc.kill()
        sys.exit(f"bench: the emulator did not start ({first!r})")
    return proc, first.strip().split("=", 1)[1]


async def upload(http, api_url, prefix, key, data, name):
    form = aiohttp.FormData()
    form.add_field("file", data, filename=name, content_type=XLSX)
    async with http.post(f"{api_url}{prefix}/files", data=form,
                         headers={"Authorization": f"Bearer {key}"}) as resp:
        reply = await resp.json()
        if resp.status != 200:
            sys.exit(f"bench: upload refused: {resp.status} {reply}")
    return reply["id"], reply["revision_id"]


async def bench(args, api_url):
    prefix = f"/v0/orgs/{args.org}" if args.org else "/v0"
    ws_base = "ws" + api_url[len("http"):]
    data = Path(args.workbook).read_bytes()
    async with aiohttp.ClientSession() as http:
        if args.mode == "files":
            file_id, rev = await upload(http, api_url, prefix, args.api_key, data,
                                        os.path.basename(args.workbook))
            url = f"{ws_base}{prefix}/files/{file_id}/xlsx/ws?protocol=rpc&revision={rev}"
        else:
            url = f"{ws_base}{prefix}/xlsx/ws"
        protocols = [f"bearer-{args.api_key}"] if args.api_key else []
        async with http.ws_connect(url, protocols=protocols, max_msg_size=64 << 20) as ws:
            if args.mode == "stateless":
                await ws.send_str(json.dumps({"type": "init", "id": "tolvo-init-1", "content_type": XLSX,
                                              "file": base64.b64encode(data).decode("ascii")}))
                init = json.loads(await ws.receive_str())
                if not init.get("ok"):
                    sys.exit(f"bench: init refused: {init}")
            # One round trip outside the timing: a files-backed session loads
            # its workbook at the first request.
            await ws.send_str(args.request)
            await ws.receive_str()
            start = time.perf_counter()
            for _ in range(args.n):
                await ws.send_str(args.request)
                reply = await ws.receive_str()
            elapsed = time.perf_counter() - start
    if not json.loads(reply).get("ok"):
        sys.exit(f"bench: the request failed: {reply}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--api-url")
    parser.add_argument("--api-key", default="test-key")
    parser.add_argument("--org", default="org_1")
    parser.add_argument("--mode", choices=("stateless", "files"), default="files")
    parser.add_argument("--workbook", default=str(REPO / "examples" / "report.xlsx"))
    parser.add_argument("-n", type=int, default=2000)
    parser.add_argument("--request", default='{"id":"1","op":"listSheets","args":{}}')
    args = parser.parse_args()
    proc = None
    api_url = args.api_url
    if api_url is None:
        proc, api_url = start_emulator()
    try:
        elapsed = asyncio.run(bench(args, api_url.rstrip("/")))
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait()
    print(f"raw client: {args.n} round trips in {elapsed:.3f} s: {args.n / elapsed:.0f} per second")


if __name__ == "__main__":
    main()
