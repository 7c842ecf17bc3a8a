#!/usr/bin/env bash
# The render diff on two 4000x4000 PNGs that differ in one block of cells
# (`tolvo-driver diff`: read and decode both, diff, encode, write the
# highlighted image) against ImageMagick `compare -metric AE`, which also
# decodes both, counts the differing pixels and writes a difference image;
# side by side in one hyperfine run, then the peak memory of each. Prints a
# row of the bench table (bench/table.py).
# Needs hyperfine and ImageMagick, neither a project dependency: ImageMagick
# is installed here when missing and apt-get can (as root); otherwise the
# row is skipped with a note.
# Usage: bench/diff.sh [path/to/tolvo-driver] [image side in pixels]
set -euo pipefail
driver=$(realpath "${1:-build/tolvo-driver}")
size=${2:-4000}
here=$(dirname "$(realpath "$0")")
command -v hyperfine >/dev/null || { echo "bench: hyperfine is not installed (apt-get install hyperfine)" >&2; exit 1; }
if ! command -v compare >/dev/null && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "bench: installing imagemagick for the diff comparison" >&2
  install=(apt-get install -y -q --no-install-recommends imagemagick)
  DEBIAN_FRONTEND=noninteractive "${install[@]}" >&2 ||
    { apt-get update -q >&2 && DEBIAN_FRONTEND=noninteractive "${install[@]}" >&2; } || true
fi
if ! command -v compare >/dev/null; then
  echo "note: ${size}x${size} diff skipped: ImageMagick's compare is not installed (apt-get install imagemagick)"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/make_diff_pair.py" "$work/before.png" "$work/after.png" "$size"

# Both must find the same pixels before their times mean anything.
ours=$("$driver" diff "$work/before.png" "$work/after.png" "$work/ours.png" | sed -n 's/^diff: \([0-9]*\) pixels.*/\1/p')
theirs=$(compare -metric AE "$work/before.png" "$work/after.png" "$work/theirs.png" 2>&1 || true)
[ "$ours" = "$theirs" ] || { echo "bench: changed pixels differ: tolvo $ours, compare $theirs" >&2; exit 1; }
echo "changed pixels: $ours of $((size * size))" >&2

# compare exits 1 when the images differ: -i keeps that from ending the run.
hyperfine -N -i --warmup 2 --runs 10 --export-json "$work/result.json" \
  "compare -metric AE $work/before.png $work/after.png $work/theirs.png" \
  "$driver diff $work/before.png $work/after.png $work/ours.png" >&2

peak() { { /usr/bin/time -v "$@" 2>&1 >/dev/null || true; } | sed -n 's/.*Maximum resident set size (kbytes): //p'; }
theirs_kb=$(peak compare -metric AE "$work/before.png" "$work/after.png" "$work/theirs.png")
ours_kb=$(peak "$driver" diff "$work/before.png" "$work/after.png" "$work/ours.png")

/usr/bin/python3 - "$here" "$work/result.json" "$theirs_kb" "$ours_kb" "$size" <<'PY'
import json, sys
sys.path.insert(0, sys.argv[1])
from table import row
theirs, ours = (r["median"] for r in json.load(open(sys.argv[2]))["results"])
theirs_kb, ours_kb, size = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
print(f"median: compare {theirs * 1000:.0f} ms, tolvo diff {ours * 1000:.0f} ms; "
      f"compare / tolvo = {theirs / ours:.2f} (target >= 2)", file=sys.stderr)
print(f"peak memory: compare {theirs_kb / 1024:.0f} MiB, tolvo diff {ours_kb / 1024:.0f} MiB", file=sys.stderr)
print(row(f"{size}x{size} image diff", ours, ours_kb / 1024, "compare -metric AE", theirs, theirs_kb / 1024,
          "<= 0.50x"))
PY
