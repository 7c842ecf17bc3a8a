#!/usr/bin/env python3
"""Lock-step RPC round trips through `tolvo xlsx rpc` against the minimal raw
WebSocket client (bench/rpc_raw_client.py), on one emulator, in interleaved
rounds: each round runs the raw client, then tolvo, with the same request
count. Prints each round's rates and the median of the per-round ratios
(tolvo / raw; the target is >= 0.8).

usage: bench/rpc_roundtrips.py [--bin build/tolvo] [--mode files|stateless]
                               [-n 2000] [--rounds 5]

tolvo is driven as an agent drives it: a line is written only once the
previous answer has been read. As for the raw client, only the round trips
are timed (after one untimed request, which opens the session).
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from emu_process import start_emulator

REPO = Path(__file__).resolve().parents[1]
REQUEST = b'{"id":"1","op":"listSheets","args":{}}\n'


def raw_rate(args, urls):
    out = subprocess.run([sys.executable, str(REPO / "bench" / "rpc_raw_client.py"), "--api-url", urls["api_url"],
                          "--mode", args.mode, "-n", str(args.n)] +
                         (["--api-key", "", "--org", ""] if args.mode == "stateless" else []),
                         capture_output=True, text=True, check=True).stdout
    return float(re.search(r"([0-9.]+) per second", out).group(1))


def tolvo_rate(args, urls, work):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(work), "TMPDIR": str(work),
           "TOLVO_CONFIG_DIR": str(work / "config"), "TOLVO_API_URL": urls["api_url"],
           "TOLVO_MANAGEMENT_API_URL": urls["management_url"]}
    if args.mode == "files":
        env["TOLVO_API_KEY"] = "test-key"
    book = work / "report.xlsx"
    shutil.copyfile(REPO / "examples" / "report.xlsx", book)
    # Buffered both ways (an unbuffered readline reads a byte at a time),
    # each line flushed as it is written.
    proc = subprocess.Popen([args.bin, "xlsx", "rpc", str(book)], env=env, cwd=work, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    out = proc.stdout
    proc.stdin.write(REQUEST)
    proc.stdin.flush()
    out.readline()
    start = time.perf_counter()
    for _ in range(args.n):
        proc.stdin.write(REQUEST)
        proc.stdin.flush()
        if not out.readline():
            sys.exit("bench: tolvo ended early")
    elapsed = time.perf_counter() - start
    proc.stdin.close()
    if proc.wait(timeout=30) != 0:
        sys.exit("bench: tolvo failed")
    return args.n / elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(REPO / "build" / "tolvo"))
    parser.add_argument("--mode", choices=("files", "stateless"), default="files")
    parser.add_argument("-n", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    emu, urls = start_emulator()
    ratios = []
    try:
        with tempfile.TemporaryDirectory(prefix="tolvo-bench-") as tmp:
            for i in range(args.rounds):
                raw = raw_rate(args, urls)
                work = Path(tmp) / f"round-{i}"
                work.mkdir()
                mine = tolvo_rate(args, urls, work)
                ratios.append(mine / raw)
                print(f"round {i + 1}: raw {raw:.0f}/s, tolvo {mine:.0f}/s, ratio {mine / raw:.3f}")
    finally:
        emu.terminate()
        emu.wait()
    print(f"{args.mode}: median ratio tolvo / raw over {args.rounds} rounds of {args.n}: "
          f"{statistics.median(ratios):.3f} (target >= 0.8)")


if __name__ == "__main__":
    main()
