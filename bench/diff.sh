#!/usr/bin/env bash
# The render diff on two 4000x4000 PNGs that differ in one block of cells
# (`tolvo-driver diff`: read and decode both, diff, encode, write the
# highlighted image) against ImageMagick `compare -metric AE`, which also
# decodes both, counts the differing pixels and writes a difference image;
# side by side in one hyperfine run, then the peak memory of each.
# Needs hyperfine and ImageMagick (apt-get install hyperfine imagemagick;
# neither is a project dependency).
# Usage: bench/diff.sh [path/to/tolvo-driver] [image side in pixels]
set -euo pipefail
driver=$(realpath "${1:-build/tolvo-driver}")
size=${2:-4000}
here=$(dirname "$(realpath "$0")")
for tool in hyperfine compare; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is not installed (apt-get install hyperfine imagemagick)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/make_diff_pair.py" "$work/before.png" "$work/after.png" "$size"

# Both must find the same pixels before their times mean anything.
ours=$("$driver" diff "$work/before.png" "$work/after.png" "$work/ours.png" | sed -n 's/^diff: \([0-9]*\) pixels.*/\1/p')
theirs=$(compare -metric AE "$work/before.png" "$work/after.png" "$work/theirs.png" 2>&1 || true)
[ "$ours" = "$theirs" ] || { echo "bench: changed pixels differ: tolvo $ours, compare $theirs" >&2; exit 1; }
echo "changed pixels: $ours of $((size * size))"

# compare exits 1 when the images differ: -i keeps that from ending the run.
hyperfine -N -i --warmup 2 --runs 10 --export-json "$work/result.json" \
  "compare -metric AE $work/before.png $work/after.png $work/theirs.png" \
  "$driver diff $work/before.png $work/after.png $work/ours.png" >&2

peak() { { /usr/bin/time -v "$@" 2>&1 >/dev/null || true; } | sed -n 's/.*Maximum resident set size (kbytes): //p'; }
theirs_kb=$(peak compare -metric AE "$work/before.png" "$work/after.png" "$work/theirs.png")
ours_kb=$(peak "$driver" diff "$work/before.png" "$work/after.png" "$work/ours.png")

/usr/bin/python3 - "$work/result.json" "$theirs_kb" "$ours_kb" <<'PY'
import json, sys
theirs, ours = (r["median"] * 1000 for r in json.load(open(sys.argv[1]))["results"])
theirs_kb, ours_kb = int(sys.argv[2]), int(sys.argv[3])
print(f"median: compare {theirs:.0f} ms, tolvo diff {ours:.0f} ms; "
      f"compare / tolvo = {theirs / ours:.2f} (target >= 2)")
print(f"peak memory: compare {theirs_kb / 1024:.0f} MiB, tolvo diff {ours_kb / 1024:.0f} MiB")
PY
