"""The one table every benchmark reports in, for bench/run.py (`make bench`).

A benchmark measures tolvo and a peer side by side in the same run and
prints each result as a row of this table on standard output:

| measure | tolvo | peak MiB | peer | peer | peak MiB | ratio | target |

times are medians, ratio is tolvo's time over the peer's (or the median of
paired rounds' ratios), "-" where a figure was not measured. A line
"note: ..." on standard output is a remark the runner prints under the
table (a row skipped, and why). Everything else a benchmark prints is its
own detail and is not collected.

From Python: sys.path.insert(0, <bench dir>); from table import row.
"""

import subprocess
import tempfile
import time

HEADER = ("| measure | tolvo | peak MiB | peer | peer | peak MiB | ratio | target |\n"
          "|---|---|---|---|---|---|---|---|")
COLUMNS = 8


def fmt_ms(seconds):
    ms = seconds * 1000
    return f"{ms:.3f} ms" if ms < 1 else f"{ms:.2f} ms" if ms < 10 else f"{ms:.1f} ms"


def fmt_mib(mib):
    return "-" if mib is None else f"{mib:.1f}"


def row(measure, ours_s, ours_mib, peer, peer_s, peer_mib, target="", ratio=None):
    """One row; ours_s and peer_s in seconds, the peaks in MiB or None. ratio,
    when given (the median of paired rounds' ratios), replaces ours_s / peer_s."""
    if ratio is None:
        ratio = ours_s / peer_s
    return (f"| {measure} | {fmt_ms(ours_s)} | {fmt_mib(ours_mib)} | {peer} | {fmt_ms(peer_s)} | "
            f"{fmt_mib(peer_mib)} | {ratio:.2f}x | {target} |")


def rows_in(text):
    """The table rows (header and rule left out) and the notes in a benchmark's output."""
    rows, notes = [], []
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("note: "):
            notes.append(line[len("note: "):])
        elif line.startswith("|") and line.endswith("|") and line.count("|") == COLUMNS + 1:
            cells = [c.strip() for c in line.strip("|").split("|")]
            if cells[0] != "measure" and not set(cells[0]) <= set("-: "):
                rows.append(line)
    return rows, notes


def measured(argv, env=None, stdin=None):
    """(seconds, peak resident MiB or None, exit status, standard error) of one
    command. The peak comes from /usr/bin/time, a small parent: the peak that
    wait4 reports for a child of this Python process counts the Python
    process's own pages, copied into the child before its exec."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-q", "-f", "%M", "-o", report.name, *map(str, argv)], env=env,
                              stdin=stdin or subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        peak = report.read().split()
        return (elapsed, int(peak[-1]) / 1024 if peak else None, proc.returncode,
                proc.stderr.decode(errors="replace"))


def timed(argv, env=None, stdin=None):
    """(seconds, peak resident MiB) of one command, which must succeed."""
    elapsed, peak, status, err = measured(argv, env, stdin)
    if status != 0:
        raise SystemExit(f"bench: {' '.join(map(str, argv))} exited {status}: {err}")
    return elapsed, peak
