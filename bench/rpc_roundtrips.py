#!/usr/bin/env python3
"""Lock-step RPC round trips through `tolvo xlsx rpc` against a minimal C
relay (bench/rpc_c_relay.c: standard input -> WebSocket -> standard output,
nothing else), both driven the same way, on one emulator, in interleaved
rounds; and a minimal C client (the same program, round trips in a loop, no
pipes) as the floor of the emulator itself. Prints each round's rates, then
two rows of the bench table: tolvo vs the C relay (target: rate >= 1.0x)
and tolvo vs the C client.

usage: bench/rpc_roundtrips.py [--bin build/tolvo] [--mode files|stateless]
                               [-n 2000] [--rounds 5]

A relay is driven as an agent drives it: a line is written only once the
previous answer has been read. Only the round trips are timed (after one
untimed request, which opens the session). The C program is built here with
the system's cc.
"""

import argparse
import base64
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid
from pathlib import Path
from urllib.parse import urlsplit

from emu_process import start_emulator

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(HERE))
from table import row  # noqa: E402

REQUEST = b'{"id":"1","op":"listSheets","args":{}}\n'
XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
KEY, ORG = "test-key", "org_1"


def build_c_relay(work):
    exe = work / "rpc_c_relay"
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        sys.exit("bench: no C compiler (apt-get install gcc)")
    subprocess.run([cc, "-O2", "-o", str(exe), str(HERE / "rpc_c_relay.c")], check=True)
    return exe


def upload(api_url, data):
    """A files-backed session's file: (file id, revision id)."""
    boundary = uuid.uuid4().hex
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"report.xlsx\"\r\n"
            f"Content-Type: {XLSX}\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
    req = urllib.request.Request(f"{api_url}/v0/orgs/{ORG}/files", data=body, method="POST",
                                 headers={"Content-Type": f"multipart/form-data; boundary={boundary}",
                                          "Authorization": f"Bearer {KEY}"})
    reply = json.load(urllib.request.urlopen(req, timeout=30))
    return reply["id"], reply["revision_id"]


def c_args(args, urls, work):
    """The C program's arguments up to its mode: host, port, path, options."""
    api = urlsplit(urls["api_url"])
    data = (REPO / "examples" / "report.xlsx").read_bytes()
    if args.mode == "files":
        file_id, rev = upload(urls["api_url"], data)
        return [api.hostname, str(api.port), f"/v0/orgs/{ORG}/files/{file_id}/xlsx/ws?protocol=rpc&revision={rev}",
                "--protocol", f"bearer-{KEY}"]
    init = work / "init.json"
    init.write_text(json.dumps({"type": "init", "id": "tolvo-init-1", "content_type": XLSX,
                                "file": base64.b64encode(data).decode("ascii")}))
    return [api.hostname, str(api.port), "/v0/xlsx/ws", "--init", str(init)]


def drive(argv, env=None, cwd=None, n=2000):
    """Round trips per second through a relay process, lock-step."""
    # Buffered both ways (an unbuffered readline reads a byte at a time),
    # each line flushed as it is written.
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out = proc.stdout
    proc.stdin.write(REQUEST)
    proc.stdin.flush()
    out.readline()
    start = time.perf_counter()
    for _ in range(n):
        proc.stdin.write(REQUEST)
        proc.stdin.flush()
        if not out.readline():
            sys.exit(f"bench: {argv[0]} ended early")
    elapsed = time.perf_counter() - start
    proc.stdin.close()
    if proc.wait(timeout=30) != 0:
        sys.exit(f"bench: {argv[0]} failed")
    return n / elapsed


def tolvo_rate(args, urls, work):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(work), "TMPDIR": str(work),
           "TOLVO_CONFIG_DIR": str(work / "config"), "TOLVO_API_URL": urls["api_url"],
           "TOLVO_MANAGEMENT_API_URL": urls["management_url"]}
    if args.mode == "files":
        env["TOLVO_API_KEY"] = KEY
    book = work / "report.xlsx"
    shutil.copyfile(REPO / "examples" / "report.xlsx", book)
    return drive([args.bin, "xlsx", "rpc", str(book)], env=env, cwd=work, n=args.n)


def c_client_rate(exe, prefix, n):
    out = subprocess.run([str(exe), *prefix, "client", str(n), REQUEST.decode().strip()],
                         capture_output=True, text=True, check=True).stdout
    return float(out.rsplit(":", 1)[1].split()[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(REPO / "build" / "tolvo"))
    parser.add_argument("--mode", choices=("files", "stateless"), default="files")
    parser.add_argument("-n", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    args.bin = str(Path(args.bin).resolve())  # the relay runs in its own folder
    emu, urls = start_emulator()
    relay_ratios, client_ratios, rates = [], [], {"relay": [], "client": [], "tolvo": []}
    try:
        with tempfile.TemporaryDirectory(prefix="tolvo-bench-") as tmp:
            exe = build_c_relay(Path(tmp))
            for i in range(args.rounds):
                work = Path(tmp) / f"round-{i}"
                work.mkdir()
                prefix = c_args(args, urls, work)
                client = c_client_rate(exe, prefix, args.n)
                relay = drive([str(exe), *prefix, "relay"], n=args.n)
                mine = tolvo_rate(args, urls, work)
                for k, v in (("relay", relay), ("client", client), ("tolvo", mine)):
                    rates[k].append(v)
                relay_ratios.append(mine / relay)
                client_ratios.append(mine / client)
                print(f"round {i + 1}: C client {client:.0f}/s, C relay {relay:.0f}/s, tolvo {mine:.0f}/s, "
                      f"tolvo / C relay {mine / relay:.3f}", file=sys.stderr)
    finally:
        emu.terminate()
        emu.wait()
    med = {k: statistics.median(v) for k, v in rates.items()}
    print(f"{args.mode}: median ratio tolvo / C relay {statistics.median(relay_ratios):.3f}, "
          f"tolvo / C client {statistics.median(client_ratios):.3f} over {args.rounds} rounds of {args.n}",
          file=sys.stderr)
    # Times per round trip. The ratio column (tolvo's time over the peer's)
    # is the median of the per-round ratios: the peer's time is shown as
    # tolvo's median over that ratio. A rate of at least 1.0x the relay's is
    # a ratio of at most 1.00x.
    ours = 1 / med["tolvo"]
    print(row(f"RPC round trip via stdio ({args.mode})", ours, None, "minimal C relay",
              ours * statistics.median(relay_ratios), None, "rate >= 1.0x (<= 1.00x)"))
    print(row(f"RPC round trip ({args.mode}), relay vs direct", ours, None, "minimal C client",
              ours * statistics.median(client_ratios), None, "the emulator's floor"))

if __name__ == "__main__":
    main()
