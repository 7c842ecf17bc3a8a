#!/usr/bin/python3
"""A large JSON reply read and printed, side by side with Python's reader.

  calc reply, N cells   tolvo xlsx calc --stateless --verify --json F, the
                        service answering with N touched cells (about 60
                        bytes each, keys out of byte order: A10 before A2);
                        tolvo reads the reply, decodes every cell, and
                        prints the whole result as indented JSON
                   vs   python3 -c 'import json,sys; json.load(sys.stdin)'
                        reading the same body from a file (reading only)

The reply comes from bench/sink.py on loopback, so the tolvo side also pays
for the request and for receiving the body. A shared machine drifts, so
the two are interleaved: each round runs one of each, and what is reported
is the median time of each and the median of the per-round ratios.

Usage: bench/calc_reply.py [--tolvo build/tolvo] [--cells 1000000] [--rounds 5]
Needs /usr/bin/time (Debian's time).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from table import row, timed  # noqa: E402

COLUMNS = "ABCDEFGHIJ"


def calc_reply(cells):
    """A calc reply touching `cells` cells, row by row, every other one a formula."""
    touched = {}
    for i in range(cells):
        r, c = divmod(i, len(COLUMNS))
        address = f"Sheet1!{COLUMNS[c]}{r + 1}"
        touched[address] = {"value": str(i * 7 % 100003 / 8), "formula": f"=A{r + 1}*{c}" if i % 2 else None}
    return json.dumps({"touched": touched, "changed": [], "errors": []}).encode()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tolvo", default="build/tolvo")
    ap.add_argument("--cells", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    tolvo = str(Path(args.tolvo).resolve())
    if shutil.which("/usr/bin/time") is None:
        sys.exit("bench: /usr/bin/time is not installed")

    work = Path(tempfile.mkdtemp(prefix="tolvo-bench-"))
    sink = None
    try:
        body = work / "calc.json"
        body.write_bytes(calc_reply(args.cells))
        book = work / "book.xlsx"
        book.write_bytes(b"PK\x03\x04" + b"\0" * 60)
        sink = subprocess.Popen([sys.executable, str(HERE / "sink.py"), "--calc", str(body)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        base = f"http://127.0.0.1:{int(sink.stdout.readline())}"
        env = dict(os.environ, TOLVO_API_KEY="bench-key", TOLVO_API_URL=base,
                   TOLVO_MANAGEMENT_API_URL=base, TOLVO_CONFIG_DIR=str(work / "config"), TMPDIR=str(work))
        env.pop("TOLVO_ORG", None)
        ours = [tolvo, "xlsx", "calc", "--stateless", "--verify", "--json", str(book)]
        peer = [sys.executable, "-c", "import json,sys; json.load(sys.stdin)"]

        # The printed document must be the reply's cells, all of them.
        printed = subprocess.run(ours, env=env, stdin=subprocess.DEVNULL, capture_output=True)
        if printed.returncode != 0:
            sys.exit(f"bench: tolvo exited {printed.returncode}: {printed.stderr.decode(errors='replace')}")
        if len(json.loads(printed.stdout)["touched"]) != args.cells:
            sys.exit("bench: tolvo printed another number of cells than the reply held")

        times, peaks, ratios = ([], []), ([], []), []
        for n in range(args.rounds):
            t_ours, m_ours = timed(ours, env)
            with open(body, "rb") as f:
                t_peer, m_peer = timed(peer, stdin=f)
            for k, (t, m) in enumerate([(t_ours, m_ours), (t_peer, m_peer)]):
                times[k].append(t)
                peaks[k].append(m)
            ratios.append(t_ours / t_peer)
            print(f"round {n + 1}: tolvo {t_ours * 1000:.0f} ms, python json.load {t_peer * 1000:.0f} ms",
                  file=sys.stderr)
        ratio = statistics.median(ratios)
        print(f"calc reply of {body.stat().st_size / 1e6:.1f} MB: median per-round ratio {ratio:.2f}",
              file=sys.stderr)
        print(row(f"calc reply, {args.cells:,} cells, read and printed (--json)", statistics.median(times[0]),
                  max(peaks[0]), "python3 json.load, reading only", statistics.median(times[1]), max(peaks[1]),
                  "ratio <= 1"))
    finally:
        if sink is not None:
            sink.stdin.close()
            sink.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
