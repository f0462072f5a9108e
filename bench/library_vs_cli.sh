#!/usr/bin/env bash
# Whole runs of one map, in turns in one hyperfine run: the terragram
# program against the C example (examples/c/render_map.c) built on the
# build's libterragram.so, and, when given, another terragram binary (an
# older build) on the same map. Prints each median and its ratio to the
# program's.
#   bench/library_vs_cli.sh [BUILD_DIR [OLD_TERRAGRAM]]   (default build)
#   SIZE=8192 RUNS=9 bench/library_vs_cli.sh build /tmp/old/terragram
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
old=${2:-}
size=${SIZE:-4096}
runs=${RUNS:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cc -O2 -std=c11 -Wall -Iinclude examples/c/render_map.c -L"$build" -lterragram \
  -Wl,-rpath,"$build" -o "$work/render_map"

window="-2000 -2000 4000 $size"
commands=(-n program "$build/terragram -q 'm $work/cli.png $window'"
          -n c_api "$work/render_map 1 log $window > $work/c.png")
if [ -n "$old" ]; then
  commands+=(-n old_program "$(realpath "$old") -q 'm $work/old.png $window'")
fi
hyperfine --style none --warmup 1 --runs "$runs" --export-csv "$work/runs.csv" "${commands[@]}" >/dev/null
cmp "$work/cli.png" "$work/c.png" || { echo "the C example wrote another file" >&2; exit 1; }

# CSV columns: command,mean,stddev,median,user,system,min,max
base=$(awk -F, '$1=="program"{print $4}' "$work/runs.csv")
printf 'size %s, %s runs each, medians (wall, s) and ratio to the program:\n' "$size" "$runs"
awk -F, -v base="$base" 'NR > 1 {printf "  %-12s %8.3f  %5.3fx   cpu %.2f s\n", $1, $4, $4 / base, $5 + $6}' \
  "$work/runs.csv"
