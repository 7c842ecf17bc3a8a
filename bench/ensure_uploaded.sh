#!/usr/bin/env bash
# The cache check of an unchanged 25 MB file (`tolvo-driver files ensure`:
# one streamed SHA-256 pass, no request) against `sha256sum` of the same file
# and a driver start that does no work, side by side in one hyperfine run.
# The service URL points at a closed port, so a request would fail the run.
# Needs hyperfine. Usage: bench/ensure_uploaded.sh [path/to/tolvo-driver]
set -euo pipefail
driver=$(realpath "${1:-build/tolvo-driver}")
command -v hyperfine >/dev/null || { echo "bench: hyperfine is not installed (apt-get install hyperfine)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
file="$work/big.xlsx"
base="http://127.0.0.1:9"
head -c 25000000 /dev/urandom >"$file"
export TMPDIR="$work/tmp"

# A cache that already holds the file's current content.
/usr/bin/python3 - "$file" "$base" "$TMPDIR/tolvo/cache.json" <<'PY'
import hashlib, json, os, sys
path, base, out = sys.argv[1:]
with open(path, "rb") as f:
    digest = hashlib.sha256(f.read()).hexdigest()
os.makedirs(os.path.dirname(out), exist_ok=True)
entry = {"file_id": "file_1", "revision_id": "rev_1", "content_hash": "sha256:" + digest,
         "bytes": os.path.getsize(path), "filename": os.path.basename(path)}
with open(out, "w") as f:
    json.dump({"v": 3, "entries": {f"{os.path.realpath(path)}@{base}@": entry}}, f)
PY
"$driver" files ensure --key k "$base" "$file" | grep -q '"rev_1"' ||
  { echo "bench: the cached entry was not used" >&2; exit 1; }

hyperfine -N --warmup 5 --runs 40 --export-json "$work/result.json" \
  "sha256sum $file" \
  "$driver files ensure --key k $base $file" \
  "$driver files noop" >&2
/usr/bin/python3 - "$work/result.json" <<'PY'
import json, sys
sha, ensure, start = (r["median"] * 1000 for r in json.load(open(sys.argv[1]))["results"])
print(f"median: sha256sum {sha:.1f} ms, ensure {ensure:.1f} ms, driver start {start:.1f} ms")
print(f"ensure / sha256sum = {ensure / sha:.3f}; "
      f"(ensure - start) / sha256sum = {(ensure - start) / sha:.3f} (target <= 1.05)")
PY
