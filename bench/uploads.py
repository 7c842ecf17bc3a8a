#!/usr/bin/python3
"""Uploads and the revision cache, side by side with their peers.

Every command runs against bench/sink.py, a loopback server that reads the
body and answers at once, so that the client's own cost is what is timed:

  first upload (files-backed)   tolvo xlsx lint F, empty cache   vs  curl -F file=@F  (same endpoint)
  stateless upload              tolvo xlsx lint --stateless F   vs  curl -T F        (same endpoint)
  cached check                  tolvo xlsx lint F, F cached     vs  curl GET of the lint (same endpoint):
                                an unchanged file is not read, so the ratio must not grow with F
  stateless script run          tolvo xlsx exec --stateless F   vs  curl -F file=@F -F exec=...  (same endpoint)
  cache size                    the cached check of a small file with 10,000 entries in cache.json
                                vs the same with only its own entry; and the first run over a
                                cache.json an older version grew to 100,000 entries (a fresh copy
                                before every run, which trims it) vs the first run over one of 1

A shared machine drifts, so the commands are interleaved: each round runs
one of each, and what is reported is the median of the per-round ratios.
Peak memory is the child's maximum resident set, from wait4 in /usr/bin/time.

Usage: bench/uploads.py [--tolvo build/tolvo] [--rounds 11] [--sizes 1,25,100] [--check-sizes 25,100]
Needs curl and /usr/bin/time (Debian's time).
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
MB = 1000 * 1000


def run(argv, env=None):
    """(seconds, peak resident MiB) of one command; fails the benchmark on a non-zero exit.

    The command runs under /usr/bin/time, which reports its peak from wait4:
    a child forked from this interpreter would count the interpreter's own
    pages in its peak. Both sides of a comparison pay the same small start."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-q", "-f", "%M", "-o", report.name, *argv], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit(f"bench: {' '.join(map(str, argv))} exited {proc.returncode}: "
                     f"{proc.stderr.decode(errors='replace')}")
        return elapsed, int(report.read().split()[-1]) / 1024


def make_file(path, size):
    """A workbook-shaped file (zip signature, then noise) of size bytes."""
    with open(path, "wb") as f:
        f.write(b"PK\x03\x04")
        left = size - 4
        while left > 0:
            n = min(left, 1 << 24)
            f.write(os.urandom(n))
            left -= n


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return "sha256:" + h.hexdigest()


def write_cache(cache_dir, path, base, others, stamped=True):
    """cache.json holding path's current content and `others` more entries.
    stamped=False writes the entries as a version before use stamps did."""
    cache_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
    now = int(time.time())
    entries = {}
    for i in range(others):
        e = {"file_id": f"file_{i}", "revision_id": f"rev_{i}",
             "content_hash": "sha256:" + hashlib.sha256(str(i).encode()).hexdigest(),
             "bytes": 1000 + i, "filename": f"book-{i:06d}.xlsx"}
        if stamped:
            e["last_used"] = now - 1 - i
        entries[f"{path.parent}/archive/book-{i:06d}.xlsx@{base}@org_1"] = e
    own = {"file_id": "file_1", "revision_id": "rev_1", "content_hash": sha256(path),
           "bytes": path.stat().st_size, "filename": path.name}
    if stamped:
        own["last_used"] = now
    entries[f"{path}@{base}@org_1"] = own
    text = json.dumps({"v": 3, "entries": dict(sorted(entries.items()))}, indent=2)
    (cache_dir / "cache.json").write_text(text)


class Row:
    def __init__(self, name, ours, peer, peer_name, before=None, target=None, peer_before=None):
        self.name, self.ours, self.peer, self.peer_name = name, ours, peer, peer_name
        self.before = before  # untimed step before each timed tolvo run
        self.peer_before = peer_before  # the same before each timed peer run
        # (kind, limit): "ratio" <= limit, "throughput" >= limit, "delta_ms" <= limit,
        # "delta_ms_mib": (ms, MiB), both over the peer's
        self.target = target
        self.times = ([], [])
        self.mem = ([], [])


def fmt_ms(s):
    return f"{s * 1000:.1f} ms"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tolvo", default="build/tolvo")
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--sizes", default="1,25,100", help="file sizes in MB")
    ap.add_argument("--check-sizes", default="25,100", help="file sizes in MB of the cached check")
    args = ap.parse_args()
    tolvo = str(Path(args.tolvo).resolve())
    for tool in ("curl", "/usr/bin/time"):
        if shutil.which(tool) is None:
            sys.exit(f"bench: {tool} is not installed")

    load_start = " ".join(f"{x:.2f}" for x in os.getloadavg())
    work = Path(tempfile.mkdtemp(prefix="tolvo-bench-"))
    sink = subprocess.Popen([sys.executable, str(HERE / "sink.py")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(sink.stdout.readline())
        base = f"http://127.0.0.1:{port}"
        env = dict(os.environ, TOLVO_API_KEY="bench-key", TOLVO_API_URL=base,
                   TOLVO_MANAGEMENT_API_URL=base, TOLVO_CONFIG_DIR=str(work / "config"))
        env.pop("TOLVO_STATELESS", None)
        env.pop("TOLVO_ORG", None)

        # The API key's organisation, asked once and kept in config.json.
        small = work / "small.xlsx"
        make_file(small, 64 * 1000)
        run([tolvo, "xlsx", "lint", str(small)], dict(env, TMPDIR=str(work / "tmp-prime")))

        def env_with_tmp(tmp):
            return dict(env, TMPDIR=str(tmp))

        rows = []
        sizes = [int(s) for s in args.sizes.split(",") if s]
        for size in sizes:
            f = work / f"big{size}.xlsx"
            make_file(f, size * MB)
            upload_tmp = work / f"tmp-upload-{size}"
            upload_tmp.mkdir()
            fresh = upload_tmp / "tolvo" / "cache.json"
            rows.append(Row(f"first upload, files-backed, {size} MB",
                            [tolvo, "xlsx", "lint", str(f)],
                            ["curl", "-sS", "-f", "-o", "/dev/null", "-F", f"file=@{f}", f"{base}/v0/orgs/org_1/files"],
                            "curl -F", before=lambda p=fresh: p.unlink(missing_ok=True),
                            target=("throughput", 0.9) if size >= 25 else None))
            rows[-1].env = env_with_tmp(upload_tmp)
            rows.append(Row(f"stateless upload, {size} MB",
                            [tolvo, "xlsx", "lint", "--stateless", str(f)],
                            ["curl", "-sS", "-f", "-o", "/dev/null", "-T", str(f), f"{base}/v0/orgs/org_1/xlsx/lint"],
                            "curl -T"))
            rows[-1].env = env_with_tmp(upload_tmp)
            rows.append(Row(f"stateless script run, {size} MB",
                            [tolvo, "xlsx", "exec", "--stateless", str(f), "--code", "return 1"],
                            ["curl", "-sS", "-f", "-o", "/dev/null", "-F", f"file=@{f}",
                             "-F", 'exec={"code":"return 1"}', f"{base}/v0/orgs/org_1/xlsx/exec"],
                            "curl -F"))
            rows[-1].env = env_with_tmp(upload_tmp)

        # An unchanged cached file against the one request it costs: cached
        # by a first upload, which records what identifies the file (once its
        # times are clear of the racy window), so the timed runs do not read
        # it, whatever its size.
        for size in [int(s) for s in args.check_sizes.split(",") if s]:
            f = work / f"big{size}.xlsx"
            if not f.exists():
                make_file(f, size * MB)
            cached_tmp = work / f"tmp-cached-{size}"
            time.sleep(0.2)
            run([tolvo, "xlsx", "lint", str(f)], env_with_tmp(cached_tmp))
            entry = next(iter(json.loads((cached_tmp / "tolvo" / "cache.json").read_text())["entries"].values()))
            if "inode" not in entry:
                sys.exit(f"bench: the first upload of {f} recorded no identity")
            rows.append(Row(f"cached check, {size} MB", [tolvo, "xlsx", "lint", str(f)],
                            ["curl", "-sS", "-f", "-o", "/dev/null",
                             f"{base}/v0/orgs/org_1/files/file_1/xlsx/lint?revision=rev_1"],
                            "curl GET (same endpoint)", target=("ratio", 1.1)))
            rows[-1].env = env_with_tmp(cached_tmp)

        # The cache's own cost: a small file, so that little else is timed.
        empty_tmp = work / "tmp-cache-0"
        write_cache(empty_tmp / "tolvo", small, base, 0)
        row = Row("cached check, cache.json of 10,000 entries", [tolvo, "xlsx", "lint", str(small)],
                  [tolvo, "xlsx", "lint", str(small)], "same, cache of 1 entry", target=("delta_ms", 1))
        tmp = work / "tmp-cache-10000"
        write_cache(tmp / "tolvo", small, base, 9999)
        row.env, row.peer_env = env_with_tmp(tmp), env_with_tmp(empty_tmp)
        rows.append(row)

        # The first run over a file an older version grew unbounded (no use
        # stamps, no identities) trims it: each timed run gets a fresh copy,
        # as does its peer, the first run over such a file of 1 entry.
        masters = {}
        for others in (99999, 0):
            staging = work / f"staging-{others + 1}"
            write_cache(staging, small, base, others, stamped=False)
            masters[others] = staging / "cache.json"
        big_tmp, one_tmp = work / "tmp-first-100000", work / "tmp-first-1"
        for d in (big_tmp, one_tmp):
            (d / "tolvo").mkdir(mode=0o700, parents=True)

        def fresh(master, tmp):
            def copy():
                dest = tmp / "tolvo" / "cache.json"
                shutil.copyfile(master, dest)
                # On disk before the timed run, which must not wait behind
                # the write-back of the benchmark's own copy.
                fd = os.open(dest, os.O_RDONLY)
                try:
                    os.fsync(fd)
                finally:
                    os.close(fd)
            return copy

        row = Row("first run over cache.json of 100,000 entries (trims it)", [tolvo, "xlsx", "lint", str(small)],
                  [tolvo, "xlsx", "lint", str(small)], "same, first run over 1 entry",
                  before=fresh(masters[99999], big_tmp), peer_before=fresh(masters[0], one_tmp),
                  target=("delta_ms_mib", (50, 24)))
        row.env, row.peer_env = env_with_tmp(big_tmp), env_with_tmp(one_tmp)
        rows.append(row)
        print(f"first run: cache.json of {masters[99999].stat().st_size / MB:.1f} MB", file=sys.stderr)

        for r in rows:  # warm-up: page cache, first connection
            for _ in range(2):
                if r.before:
                    r.before()
                run(r.ours, getattr(r, "env", env))
                if r.peer_before:
                    r.peer_before()
                run(r.peer, getattr(r, "peer_env", env))

        for round_no in range(args.rounds):
            for r in rows:
                # Alternate which goes first, so neither always follows the other.
                order = [0, 1] if round_no % 2 == 0 else [1, 0]
                for which in order:
                    if which == 0:
                        if r.before:
                            r.before()
                        t, m = run(r.ours, getattr(r, "env", env))
                    else:
                        if r.peer_before:
                            r.peer_before()
                        t, m = run(r.peer, getattr(r, "peer_env", env))
                    r.times[which].append(t)
                    r.mem[which].append(m)

        load = " ".join(f"{x:.2f}" for x in os.getloadavg())
        print(f"{args.rounds} rounds, medians; ratio = median of the per-round ratios tolvo / peer; "
              f"load average at the end {load}\n")
        print(f"note: load average {load_start} at the start, {load} at the end")
        print("| measure | tolvo | peak MiB | peer | peer | peak MiB | ratio | target |")
        print("|---|---|---|---|---|---|---|---|")
        for r in rows:
            ours, peer = (statistics.median(t) for t in r.times)
            ratio = statistics.median(a / b for a, b in zip(*r.times))
            delta = statistics.median(a - b for a, b in zip(*r.times))
            mem_ours, mem_peer = (max(m) for m in r.mem)
            target = ""
            if r.target:
                kind, limit = r.target
                if kind == "ratio":
                    target = f"<= {limit}x: {'met' if ratio <= limit else 'MISSED'}"
                elif kind == "throughput":
                    throughput = 1 / ratio
                    target = (f"throughput {throughput:.2f}x of curl (>= {limit}); memory +"
                              f"{mem_ours - mem_peer:.1f} MiB (<= 16): "
                              f"{'met' if throughput >= limit and mem_ours - mem_peer <= 16 else 'MISSED'}")
                elif kind == "delta_ms":
                    target = f"+{delta * 1000:.1f} ms (<= {limit} ms): {'met' if delta * 1000 <= limit else 'MISSED'}"
                elif kind == "delta_ms_mib":
                    ms, mib = limit
                    more = mem_ours - mem_peer
                    met = delta * 1000 <= ms and more <= mib
                    target = (f"+{delta * 1000:.1f} ms (<= {ms}), +{more:.1f} MiB (<= {mib}): "
                              f"{'met' if met else 'MISSED'}")
            print(f"| {r.name} | {fmt_ms(ours)} | {mem_ours:.1f} | {r.peer_name} | {fmt_ms(peer)} | "
                  f"{mem_peer:.1f} | {ratio:.2f}x | {target} |")
    finally:
        sink.stdin.close()
        try:
            sink.wait(timeout=5)
        except subprocess.TimeoutExpired:
            sink.kill()
            sink.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
