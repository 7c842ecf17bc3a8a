#!/usr/bin/env bash
# The render diff on two 4000x4000 PNGs that differ in one block of cells
# (`tolvo-driver diff`: read and decode both, diff, encode, write the
# highlighted image) against its floor, bench/spng_floor.c: libspng alone
# decoding both files whole and encoding the same diff image, comparing
# nothing. Interleaved rounds, each timing both and measuring each child's
# own peak memory (/usr/bin/time); the ratio is the median of the rounds' ratios.
# Prints a row of the bench table (bench/table.py) and the load average.
# Needs a C compiler and libspng-dev (both project dependencies) and /usr/bin/time.
# Usage: bench/diff.sh [path/to/tolvo-driver] [image side in pixels] [rounds]
set -euo pipefail
driver=$(realpath "${1:-build/tolvo-driver}")
size=${2:-4000}
rounds=${3:-15}
here=$(dirname "$(realpath "$0")")

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046
cc -O2 "$here/spng_floor.c" $(pkg-config --cflags --libs spng) -lz -o "$work/spng_floor"
/usr/bin/python3 "$here/make_diff_pair.py" "$work/before.png" "$work/after.png" "$size"

ours=$("$driver" diff "$work/before.png" "$work/after.png" "$work/ours.png" | sed -n 's/^diff: \([0-9]*\) pixels.*/\1/p')
echo "changed pixels: $ours of $((size * size))" >&2
# ImageMagick, when present, must find the same pixels.
if command -v compare >/dev/null; then
  theirs=$(compare -metric AE "$work/before.png" "$work/after.png" "$work/theirs.png" 2>&1 || true)
  [ "$ours" = "$theirs" ] || { echo "bench: changed pixels differ: tolvo $ours, compare $theirs" >&2; exit 1; }
fi
# The floor encodes the very image tolvo wrote: the same pixels, the same bytes out.
"$work/spng_floor" --raw "$work/ours.png" "$work/diff.raw"
"$work/spng_floor" "$work/before.png" "$work/after.png" "$work/diff.raw" "$work/floor.png"
cmp -s "$work/ours.png" "$work/floor.png" || { echo "bench: the floor's image is not tolvo's" >&2; exit 1; }

/usr/bin/python3 - "$here" "$work" "$driver" "$size" "$rounds" <<'PY'
import os, statistics, sys
sys.path.insert(0, sys.argv[1])
from table import row, timed
work, driver, size, rounds = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
b, a = f"{work}/before.png", f"{work}/after.png"
commands = {
    "tolvo": [driver, "diff", b, a, f"{work}/ours.png"],
    "floor": [f"{work}/spng_floor", b, a, f"{work}/diff.raw", f"{work}/floor.png"],
}

def run(argv):
    """Wall time and the child's own peak RSS in KiB (table.timed)."""
    elapsed, mib = timed(argv)
    return elapsed, round(mib * 1024)

load_before = os.getloadavg()
for name in commands:  # warm-up: page cache, libraries
    run(commands[name])
times, peaks, ratios = {n: [] for n in commands}, {n: [] for n in commands}, []
for i in range(rounds):
    order = list(commands) if i % 2 == 0 else list(reversed(commands))
    got = {n: run(commands[n]) for n in order}
    for n, (t, kb) in got.items():
        times[n].append(t)
        peaks[n].append(kb)
    ratios.append(got["tolvo"][0] / got["floor"][0])
load_after = os.getloadavg()
ours, floor = statistics.median(times["tolvo"]), statistics.median(times["floor"])
ratio = statistics.median(ratios)
ours_mib, floor_mib = max(peaks["tolvo"]) / 1024, max(peaks["floor"]) / 1024
print(f"{rounds} rounds: tolvo diff {ours * 1000:.0f} ms, floor {floor * 1000:.0f} ms (medians); "
      f"median of round ratios {ratio:.2f} (min {min(ratios):.2f}, max {max(ratios):.2f}); "
      f"peak memory tolvo {ours_mib:.1f} MiB, floor {floor_mib:.1f} MiB", file=sys.stderr)
print(row(f"{size}x{size} image diff", ours, ours_mib, "libspng decode+encode floor", floor, floor_mib,
          "<= 0.90x, <= 32 MiB", ratio=ratio))
print(f"note: {size}x{size} image diff: load average {load_before[0]:.2f} before the rounds, "
      f"{load_after[0]:.2f} after (1-minute)")
PY
