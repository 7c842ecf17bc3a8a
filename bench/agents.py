#!/usr/bin/python3
"""Sixteen agents at once on one revision cache.

  16 agents, 50 commands each   16 processes started together, each running
                                tolvo xlsx lint F (files-backed) 50 times in a
                                row, every time on a workbook of its own, all
                                against one cache folder (one TMPDIR) and one
                                bench/sink.py on loopback
                           vs   the same command run alone, with nothing else
                                running, on the same cache

Every command uploads a file the cache has not seen and records it in
cache.json, so each of the 800 commands adds an entry, written while the
others write theirs. Afterwards every one must be in cache.json with its
content's hash: a lost entry fails the benchmark, named with what became of
it (no entry, another content, or written to the user's cache folder, which
here is one of the run's own, instead of the shared one).

A shared machine drifts, so each round measures both: half the lone runs
before the agents start, half after they end (the cache then fuller than
any agent saw it), into a fresh cache each round. Reported are the median
command time under load and alone, and the median of the per-round ratios.
Command times are wall clock. With more agents than cores, a command's wall
clock also counts its waits for a core, which no cache can avoid (16 agents
on 2 cores: 8x at the least), so a second row shares the cores out: the
whole run's span times the cores in use over the number of commands, the
core time one command took under load, against the same lone time. The CPU
time per command (user + system, from wait4) goes to standard error.

Usage: bench/agents.py [--tolvo build/tolvo] [--agents 16] [--commands 50] [--lone 20] [--rounds 3]
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from table import row  # noqa: E402

BOOK_BYTES = 4096


def run_commands(tolvo, books, env=None):
    """[(wall s, cpu s)] of tolvo xlsx lint on each book in turn; exits on a failure."""
    out = []
    for book in books:
        start = time.perf_counter()
        proc = subprocess.Popen([tolvo, "xlsx", "lint", book], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        proc.stderr.close()
        if proc.returncode != 0:
            sys.exit(f"bench: tolvo xlsx lint {book} exited {proc.returncode}: {err.decode(errors='replace')}")
        out.append((wall, usage.ru_utime + usage.ru_stime))
    return out


def agent(tolvo, books):
    """One agent (a child process): says it is ready, waits for the start line, runs, and prints
    its times as JSON, with the moments it began and ended (system-wide monotonic clock)."""
    print("ready", flush=True)
    sys.stdin.readline()
    began = time.monotonic()
    times = run_commands(tolvo, books)
    print(json.dumps({"times": times, "began": began, "ended": time.monotonic()}), flush=True)


def make_books(folder, count):
    """count workbook-shaped files of BOOK_BYTES bytes, each its own content: [(path, sha256)]."""
    folder.mkdir(parents=True)
    books = []
    for i in range(count):
        path = folder / f"book{i:02d}.xlsx"
        data = b"PK\x03\x04" + os.urandom(BOOK_BYTES - 4)
        path.write_bytes(data)
        books.append((str(path), "sha256:" + hashlib.sha256(data).hexdigest()))
    return books


def missing_entries(cache_json, base, books):
    """[(path, what)] of the books whose entry is not in cache.json, or holds another content."""
    entries = json.loads(Path(cache_json).read_text()).get("entries") or {}
    gone = []
    for path, digest in books:
        entry = entries.get(f"{path}@{base}@org_1")
        if entry is None:
            gone.append((path, "no entry"))
        elif entry.get("content_hash") != digest:
            gone.append((path, f"another content: {entry.get('content_hash')}"))
    return gone


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tolvo", default="build/tolvo")
    ap.add_argument("--agents", type=int, default=16)
    ap.add_argument("--commands", type=int, default=50, help="commands per agent")
    ap.add_argument("--lone", type=int, default=20, help="lone commands per round, half before, half after")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--agent", nargs="+", help=argparse.SUPPRESS)  # internal: run as one agent on these books
    args = ap.parse_args()
    tolvo = str(Path(args.tolvo).resolve())
    if args.agent:
        agent(tolvo, args.agent)
        return 0

    work = Path(tempfile.mkdtemp(prefix="tolvo-bench-"))
    sink = subprocess.Popen([sys.executable, str(HERE / "sink.py")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        base = f"http://127.0.0.1:{int(sink.stdout.readline())}"
        env = dict(os.environ, TOLVO_API_KEY="bench-key", TOLVO_API_URL=base,
                   TOLVO_MANAGEMENT_API_URL=base, TOLVO_CONFIG_DIR=str(work / "config"))
        for name in ("TOLVO_STATELESS", "TOLVO_ORG"):
            env.pop(name, None)
        # The API key's organisation, asked once and kept in config.json; and
        # a first connection and page cache for the program.
        prime = work / "prime"
        run_commands(tolvo, [p for p, _ in make_books(prime / "books", 3)],
                     dict(env, TMPDIR=str(prime), XDG_CACHE_HOME=str(prime / "user-cache")))

        loaded, lone, cpu_loaded, cpu_lone, ratios, shared, shared_ratios = [], [], [], [], [], [], []
        cores_used = min(os.cpu_count() or 1, args.agents)
        lost = 0
        for r in range(args.rounds):
            tmp = work / f"round{r}"
            cache_json = tmp / "tolvo" / "cache.json"
            # The one cache of this round, for every process below. The user's
            # cache folder too is one of the run's own: a command that finds
            # the shared folder unusable falls back to it, and what lands
            # there must neither touch the user's cache nor count as kept.
            round_env = dict(env, TMPDIR=str(tmp), XDG_CACHE_HOME=str(tmp / "user-cache"))
            lone_books = make_books(tmp / "lone", args.lone)
            agent_books = [make_books(tmp / f"agent{a:02d}", args.commands) for a in range(args.agents)]
            half = args.lone // 2

            before = run_commands(tolvo, [p for p, _ in lone_books[:half]], round_env)
            agents = [subprocess.Popen([sys.executable, __file__, "--tolvo", tolvo, "--agent",
                                        *[p for p, _ in books]], env=round_env, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True) for books in agent_books]
            for a in agents:  # interpreters started, so that the span counts only the commands
                if a.stdout.readline() != "ready\n":
                    sys.exit("bench: an agent did not start")
            for a in agents:  # all at once: each waits for this line
                a.stdin.write("go\n")
                a.stdin.flush()
            times, began, ended = [], [], []
            for a in agents:
                out, _ = a.communicate()
                if a.returncode != 0:
                    sys.exit(f"bench: an agent failed (exit status {a.returncode})")
                report = json.loads(out)
                times += report["times"]
                began.append(report["began"])
                ended.append(report["ended"])
            span = max(ended) - min(began)
            after = run_commands(tolvo, [p for p, _ in lone_books[half:]], round_env)

            every = dict(b for books in agent_books for b in books) | dict(lone_books)
            gone = missing_entries(cache_json, base, every.items())
            fallback = tmp / "user-cache" / "tolvo" / "cache.json"
            if gone and fallback.exists():
                lost_books = [(path, every[path]) for path, _ in gone]
                strayed = {path for path, _ in gone} - {path for path, _ in missing_entries(fallback, base, lost_books)}
                gone = [(path, "in the user's cache folder instead" if path in strayed else what)
                        for path, what in gone]
            lost += len(gone)
            alone = before + after
            w_loaded, w_lone = (statistics.median(t[0] for t in ts) for ts in (times, alone))
            c_loaded, c_lone = (statistics.median(t[1] for t in ts) for ts in (times, alone))
            loaded.append(w_loaded)
            lone.append(w_lone)
            cpu_loaded.append(c_loaded)
            cpu_lone.append(c_lone)
            ratios.append(w_loaded / w_lone)
            shared.append(span * cores_used / len(times))
            shared_ratios.append(shared[-1] / w_lone)
            print(f"round {r + 1}: {len(times)} commands by {args.agents} agents in {span:.1f} s; median "
                  f"{w_loaded * 1000:.1f} ms (cpu {c_loaded * 1000:.1f} ms) vs lone {w_lone * 1000:.1f} ms "
                  f"(cpu {c_lone * 1000:.1f} ms); cores shared out {shared[-1] * 1000:.1f} ms; entries lost: {len(gone)}",
                  file=sys.stderr)
            for path, what in gone[:5]:
                print(f"bench: lost from cache.json: {path} ({what})", file=sys.stderr)

        cores = os.cpu_count()
        print(f"{args.rounds} rounds on {cores} cores; load average {os.getloadavg()[0]:.2f}; median CPU time per "
              f"command {statistics.median(cpu_loaded) * 1000:.1f} ms loaded vs {statistics.median(cpu_lone) * 1000:.1f}"
              f" ms alone", file=sys.stderr)
        total = args.rounds * (args.agents * args.commands + args.lone)
        if lost:
            print(f"note: {args.agents} agents at once: {lost} of {total} cache entries LOST")
            # The folders and cache.json stay for a look at what happened.
            print(f"bench: {lost} of {total} cache entries lost; kept {work} to look into", file=sys.stderr)
            work = None
            return 1
        ratio = statistics.median(ratios)
        print(row(f"{args.agents} agents at once, {args.commands} files-backed lints each, one cache "
                  f"(no entry lost of {total}; {cores} cores)", statistics.median(loaded), None,
                  "same command alone", statistics.median(lone), None,
                  f"ratio <= 1.2 (per-round median {ratio:.2f}x)"))
        print(row(f"same, cores shared out: span x {cores_used} cores / {args.agents * args.commands} commands",
                  statistics.median(shared), None, "same command alone", statistics.median(lone), None,
                  f"ratio <= 1.2 (per-round median {statistics.median(shared_ratios):.2f}x)"))
    finally:
        sink.stdin.close()
        try:
            sink.wait(timeout=5)
        except subprocess.TimeoutExpired:
            sink.kill()
            sink.wait()
        if work is not None:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
