#!/usr/bin/env bash
# Start-up cost: `tolvo --help` against /bin/true, side by side in one run,
# and the peak memory of each (/usr/bin/time). Prints a row of the bench
# table (bench/table.py).
# Needs hyperfine (apt-get install hyperfine). Usage: bench/startup.sh [path/to/tolvo]
set -euo pipefail
bin=${1:-build/tolvo}
here=$(dirname "$(realpath "$0")")
command -v hyperfine >/dev/null || { echo "bench: hyperfine is not installed (apt-get install hyperfine)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
# No network: nothing here may reach the service, and a command that asks it
# (--version does) must not time a DNS query. Without the right to make a
# namespace, an address nothing listens on.
export TOLVO_API_URL=http://127.0.0.1:9 TOLVO_MANAGEMENT_API_URL=http://127.0.0.1:9
offline=()
if unshare -n true 2>/dev/null; then offline=(unshare -n); fi
"${offline[@]}" hyperfine -N --warmup 50 --runs 1000 --export-json "$work/startup.json" \
  "/bin/true --help" "$bin --help" >&2
peak() { "${offline[@]}" /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
/usr/bin/python3 - "$here" "$work/startup.json" "$(peak /bin/true --help)" "$(peak "$bin" --help)" <<'PY'
import json, sys
sys.path.insert(0, sys.argv[1])
from table import row
base, tolvo = (x["median"] for x in json.load(open(sys.argv[2]))["results"])
print(f"median: /bin/true {base * 1000:.2f} ms, tolvo --help {tolvo * 1000:.2f} ms, "
      f"difference {(tolvo - base) * 1000:.2f} ms", file=sys.stderr)
print(row("start-up (--help)", tolvo, int(sys.argv[4]) / 1024, "/bin/true", base, int(sys.argv[3]) / 1024))
PY
