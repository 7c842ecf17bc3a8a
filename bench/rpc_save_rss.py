#!/usr/bin/env python3
"""Peak memory of `tolvo xlsx rpc` when a stateless save is answered by one
large message: the emulator's answer to the save carries a workbook of
about 24 MiB in base64 (a 32 MiB message), which the relay decodes and writes
over the local file. Prints the peak RSS, the message size and their ratio
(the target is <= 3), with the peak of a session whose save answer is small
beside it as the baseline.

usage: bench/rpc_save_rss.py [--bin build/tolvo] [--mib 32]
(needs /usr/bin/time)
"""

import argparse
import base64
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request
import zipfile
from pathlib import Path

from emu_process import start_emulator

REPO = Path(__file__).resolve().parents[1]


def control(urls, path, payload):
    req = urllib.request.Request(urls["api_url"] + path, data=json.dumps(payload).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=120).read()


def run_save(args, urls, work, answer):
    """Peak RSS in bytes of one session: a save answered by `answer` (None: the emulator's own)."""
    control(urls, "/_emu/reset", {})
    if answer is not None:
        control(urls, "/_emu/rpc", {"actions": [{"reply": answer}]})
    book = work / "book.xlsx"
    shutil.copyfile(REPO / "examples" / "report.xlsx", book)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(work), "TMPDIR": str(work),
           "TOLVO_CONFIG_DIR": str(work / "config"), "TOLVO_API_URL": urls["api_url"],
           "TOLVO_MANAGEMENT_API_URL": urls["management_url"]}
    # Measured by /usr/bin/time, a small process: a child forked from this
    # one would count the answer held here in its peak until its exec.
    report = work / "time.txt"
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(report), args.bin, "xlsx", "rpc", str(book)],
                          env=env, cwd=work, input=b'{"id":"s","op":"save"}\n', stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    if proc.returncode != 0:
        sys.exit(f"bench: tolvo failed: {proc.stderr.decode()}")
    return int(report.read_text().split()[-1]) * 1024, book.stat().st_size


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(REPO / "build" / "tolvo"))
    parser.add_argument("--mib", type=int, default=32)
    args = parser.parse_args()
    args.bin = str(Path(args.bin).resolve())  # the session runs in its own folder
    target = args.mib << 20
    # A whole zip archive (the write-back checks that much of a workbook):
    # one stored member of random bytes makes up the size.
    raw_size = (target - 200) // 4 * 3
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types/>')
        z.writestr("xl/media/blob.bin", os.urandom(raw_size - 400))
    workbook = buf.getvalue()
    answer = json.dumps({"id": "s", "ok": True, "type": "result", "result": {"saved": True},
                         "meta": {"file": base64.b64encode(workbook).decode(), "content_type":
                                  "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
                        separators=(",", ":"))
    emu, urls = start_emulator()
    try:
        with tempfile.TemporaryDirectory(prefix="tolvo-bench-") as tmp:
            small, _ = run_save(args, urls, Path(tmp), None)
            big, written = run_save(args, urls, Path(tmp), answer)
    finally:
        emu.terminate()
        emu.wait()
    if written != len(workbook):
        sys.exit(f"bench: the workbook written has {written} bytes, not {len(workbook)}")
    mib = 1 << 20
    print(f"save answered by a {len(answer) / mib:.1f} MiB message ({len(workbook) / mib:.1f} MiB workbook): "
          f"peak RSS {big / mib:.1f} MiB = {big / len(answer):.2f}x the message (target <= 3); "
          f"a small save's peak: {small / mib:.1f} MiB")


if __name__ == "__main__":
    main()
