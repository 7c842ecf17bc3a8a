#!/usr/bin/python3
"""An upload through a slow link: a 25 MB workbook sent to a server that
reads request bodies at 1 MiB/s.

  upload through 1 MiB/s, 25 MB   tolvo xlsx lint --stateless F against
                                  bench/sink.py --rate 1048576 (loopback)
                             vs   the ideal: the file's size over the rate

The upload keeps moving the whole time, so it must finish however long it
takes as a whole; what is reported is its time over the ideal. One run takes
about 24 s, so the default is a single round; --rounds gives more, and the
median time and median ratio are reported.

Usage: bench/slow_upload.py [--tolvo build/tolvo] [--size-mb 25] [--rate 1048576] [--rounds 1]
Needs /usr/bin/time (Debian's time).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from table import measured as timed, row  # noqa: E402
from uploads import make_file  # noqa: E402

MB = 1000 * 1000


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tolvo", default="build/tolvo")
    ap.add_argument("--size-mb", type=int, default=25)
    ap.add_argument("--rate", type=int, default=1 << 20, help="bytes a second the server reads")
    ap.add_argument("--rounds", type=int, default=1)
    args = ap.parse_args()
    tolvo = str(Path(args.tolvo).resolve())
    if shutil.which("/usr/bin/time") is None:
        sys.exit("bench: /usr/bin/time is not installed")

    work = Path(tempfile.mkdtemp(prefix="tolvo-bench-"))
    sink = None
    try:
        book = work / "big.xlsx"
        make_file(book, args.size_mb * MB)
        sink = subprocess.Popen([sys.executable, str(HERE / "sink.py"), "--rate", str(args.rate)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        base = f"http://127.0.0.1:{int(sink.stdout.readline())}"
        env = dict(os.environ, TOLVO_API_KEY="bench-key", TOLVO_API_URL=base,
                   TOLVO_MANAGEMENT_API_URL=base, TOLVO_CONFIG_DIR=str(work / "config"), TMPDIR=str(work))
        for name in ("TOLVO_ORG", "TOLVO_TEST_DEADLINE_MS"):
            env.pop(name, None)
        ideal = args.size_mb * MB / args.rate
        label = f"{args.size_mb} MB at {args.rate / (1 << 20):g} MiB/s"

        times, peaks = [], []
        for n in range(args.rounds):
            t, peak, status, err = timed([tolvo, "xlsx", "lint", "--stateless", str(book)], env)
            if status != 0:
                # The row's whole point: say loudly that it did not complete.
                print(f"bench: upload of {label} failed after {t:.1f} s (exit status {status}): {err.strip()}",
                      file=sys.stderr)
                print(f"note: upload through a slow link ({label}) did not complete: failed after {t:.1f} s")
                return 1
            times.append(t)
            peaks.append(peak)
            print(f"round {n + 1}: tolvo {t:.2f} s, ideal {ideal:.2f} s", file=sys.stderr)
        ours = statistics.median(times)
        peak = max((p for p in peaks if p is not None), default=None)
        print(row(f"upload through a slow server, {label}, --stateless", ours, peak,
                  "ideal: size / rate", ideal, None, "completes; ratio <= 1.1"))
    finally:
        if sink is not None:
            sink.stdin.close()
            try:
                sink.wait(timeout=5)
            except subprocess.TimeoutExpired:
                sink.kill()
                sink.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
