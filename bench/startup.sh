#!/usr/bin/env bash
# Start-up cost: `tolvo --help` against /bin/true, side by side in one run.
# Needs hyperfine (apt-get install hyperfine). Usage: bench/startup.sh [path/to/tolvo]
set -euo pipefail
bin=${1:-build/tolvo}
command -v hyperfine >/dev/null || { echo "bench: hyperfine is not installed (apt-get install hyperfine)" >&2; exit 1; }
hyperfine -N --warmup 50 --runs 1000 --export-json /tmp/tolvo-startup.json \
  "/bin/true --help" "$bin --help" >&2
/usr/bin/python3 - <<'PY'
import json
r = json.load(open("/tmp/tolvo-startup.json"))["results"]
base, tolvo = (x["median"] * 1000 for x in r)
print(f"median: /bin/true {base:.2f} ms, tolvo --help {tolvo:.2f} ms, difference {tolvo - base:.2f} ms")
PY
