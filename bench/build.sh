#!/usr/bin/env bash
# Build cost of a checkout: a clean build (ccache off) and the rebuild after a
# version bump, each with its wall and CPU time and the number of compiled
# files. Compare two checkouts by running this on each, interleaved, e.g.
#   for i in 1 2; do bench/build.sh ../old; bench/build.sh .; done
# Usage: bench/build.sh [source-dir] [jobs] [target]   (target: e.g. tolvo; default all)
set -euo pipefail
src=$(cd "${1:-.}" && pwd)
jobs=${2:-2}
target=(); [ -n "${3:-}" ] && target=(--target "$3")
dir=$(mktemp -d /tmp/tolvo-buildbench.XXXXXX)
trap 'rm -rf "$dir"' EXIT
export CCACHE_DISABLE=1
cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
measure() {  # label, then the command
  local label=$1; shift
  local t0 t1 out
  t0=$(date +%s.%N)
  out=$( { /usr/bin/time -f "cpu %U %S" "$@" ; } 2>&1 )
  t1=$(date +%s.%N)
  local compiled cpu
  compiled=$(grep -c "Building CXX" <<<"$out" || true)
  cpu=$(grep -o "^cpu .*" <<<"$out" | awk '{printf "%.1f", $2 + $3}')
  printf '%s: %s: wall %.1f s, cpu %s s, %d files compiled\n' "$src" "$label" "$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b - a}')" "$cpu" "$compiled"
}
measure "clean build ${3:-all}" cmake --build "$dir" -j "$jobs" "${target[@]}"
cmake -S "$src" -B "$dir" -DTOLVO_VERSION=99.0.0 >/dev/null
measure "after a version bump" cmake --build "$dir" -j "$jobs" "${target[@]}"
