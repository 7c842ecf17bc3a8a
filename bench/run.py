#!/usr/bin/python3
"""`make bench`: every benchmark in bench/, then one table of their rows.

Each benchmark times tolvo and its peer side by side in the same run and
prints its results as rows of the shared table (bench/table.py); this runner
collects them and prints the table once, the notes under it. Their own
details and progress go to standard error as they run. A benchmark that
lands later plugs in with one line in BENCHES; one whose output is not yet
in table rows gets an adapter (see ADAPTERS).

usage: bench/run.py [--tolvo build/tolvo] [--driver build/tolvo-driver] [NAME ...]
       (NAME: run only these benchmarks, by file name)
"""

import argparse
import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from table import HEADER, rows_in  # noqa: E402

# One line per benchmark: its file in bench/ and its arguments ({tolvo},
# {driver}: the built programs). A missing file is skipped with a note.
BENCHES = [
    ("startup.sh", "{tolvo}"),                     # start-up vs /bin/true
    # 25 MB upload vs curl -F; cached check of 25 and 100 MB vs curl GET; cache.json of 10,000 and 100,000 entries
    ("uploads.py", "--tolvo {tolvo} --sizes 25 --check-sizes 25,100"),
    ("rpc_roundtrips.py", "--bin {tolvo}"),        # RPC round trips vs a minimal C relay and C client
    ("rpc_save_rss.py", "--bin {tolvo}"),          # peak memory of a large RPC save
    ("diff.sh", "{driver}"),                       # 4000x4000 diff vs the libspng decode+encode floor
    ("read_download.sh", "{tolvo}"),               # read of a 25 MB URL vs curl -o + read
    ("calc_reply.py", "--tolvo {tolvo}"),          # 1,000,000-cell calc reply read and printed vs python json.load
    ("agents.py", "--tolvo {tolvo}"),              # 16 agents x 50 files-backed lints on one cache vs a lone lint
    ("slow_upload.py", "--tolvo {tolvo}"),         # 25 MB upload to a server reading 1 MiB/s vs size / rate (~24 s)
]

# Tools the benchmarks share, and the Debian package of each.
TOOLS = {"hyperfine": "hyperfine", "/usr/bin/time": "time", "curl": "curl", "openssl": "openssl"}


def last_line_note(out):
    lines = [line for line in out.splitlines() if line.strip()]
    return [], lines[-1:]


# Benchmarks whose output is not (yet) rows of the table: out -> (rows, notes).
ADAPTERS = {"rpc_save_rss.py": last_line_note}


def install_missing_tools():
    missing = sorted({pkg for tool, pkg in TOOLS.items() if shutil.which(tool) is None})
    if not missing:
        return
    if os.geteuid() != 0 or shutil.which("apt-get") is None:
        print(f"bench: missing {' '.join(missing)}; the benchmarks that need them will fail", file=sys.stderr)
        return
    print(f"bench: installing {' '.join(missing)}", file=sys.stderr)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    install = ["apt-get", "install", "-y", "-q", "--no-install-recommends", *missing]
    if subprocess.run(install, env=env, stdout=sys.stderr).returncode != 0:
        subprocess.run(["apt-get", "update", "-q"], env=env, stdout=sys.stderr)
        subprocess.run(install, env=env, stdout=sys.stderr)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tolvo", default="build/tolvo")
    ap.add_argument("--driver", default="build/tolvo-driver")
    ap.add_argument("only", nargs="*")
    args = ap.parse_args()
    programs = {"tolvo": str(Path(args.tolvo).resolve()), "driver": str(Path(args.driver).resolve())}
    for name, path in programs.items():
        if not os.access(path, os.X_OK):
            sys.exit(f"bench: {path} is not built")
    install_missing_tools()

    rows, notes = [], []
    for script, arguments in BENCHES:
        if args.only and script not in args.only:
            continue
        path = HERE / script
        if not path.exists():
            notes.append(f"{script}: not in bench/ yet, no row")
            continue
        argv = [str(path), *shlex.split(arguments.format(**programs))]
        if script.endswith(".py"):
            argv.insert(0, sys.executable)
        print(f"bench: {script}", file=sys.stderr)
        # From the repository, where the scripts find the emulator.
        proc = subprocess.run(argv, cwd=HERE.parent, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              text=True)
        print(proc.stdout, end="", file=sys.stderr)
        found, remarks = rows_in(proc.stdout)
        if script in ADAPTERS:
            more, more_remarks = ADAPTERS[script](proc.stdout)
            found, remarks = found + more, remarks + more_remarks
        notes += [f"{script}: {r}" for r in remarks]
        if proc.returncode != 0:
            notes.append(f"{script}: failed (exit status {proc.returncode}); see its output above")
        elif not found and not remarks:
            notes.append(f"{script}: printed no row")
        rows += found

    print(HEADER)
    for r in rows:
        print(r)
    if notes:
        print()
        for n in notes:
            print(f"- {n}")
    return 0 if rows else 1


if __name__ == "__main__":
    sys.exit(main())
