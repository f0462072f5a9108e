#!/usr/bin/env bash
# Pyramid figures, in one run (not a test):
#  1. throughput: tiles/s per core of `terragram-export pyramid` at 1 and
#     all threads (median of 3 runs each), against the explorer's cold tile
#     cost from the Google Benchmark program;
#  2. z0-10 of the README's sample window: tiles, distinct tiles (the
#     deduplication ratio), PMTiles and MBTiles sizes;
#  3. peak memory (maximum resident set) of a pyramid writer holding the
#     directory of >= 1 million tiles: merge of a stand-in part of zooms
#     0-14 (1.4 million tiles, no rendering), and of a rendered pyramid for
#     comparison.
#   bench/pyramid_runs.sh [BUILD_DIR]     (a bench build: cmake --preset bench)
set -euo pipefail
build=${1:-build-bench}
export_bin=$build/terragram-export
bench_bin=$build/bench/terragram_bench
part_bin=$build/bench/pyramid_synthetic_part
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
threads=$(nproc)
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $threads threads"

header() {  # numAddressedTiles numTileContents of a .pmtiles file
  python3 -c '
import struct, sys
h = open(sys.argv[1], "rb").read(127)
print(*struct.unpack_from("<QQQ", h, 72)[0:3:2])' "$1"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "== 1. throughput, zooms 0-8 of -2000 -2000 4000"
for t in 1 "$threads"; do
  times=()
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    "$export_bin" pyramid "$work/t.pmtiles" -2000 -2000 4000 --zooms 0-8 --threads "$t"
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc -l)")
  done
  read -r tiles _ < <(header "$work/t.pmtiles")
  med=$(printf '%s\n' "${times[@]}" | median)
  echo "threads $t: $tiles tiles, median $med s, $(echo "$tiles / $med" | bc -l | xargs printf '%.0f') tiles/s," \
       "$(echo "$tiles / $med / $t" | bc -l | xargs printf '%.0f') tiles/s per core"
done
"$bench_bin" --benchmark_filter='ExploreColdTile/256/4/|PyramidTile' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "median|Benchmark"

echo "== 2. zooms 0-10 of -2000 -2000 4000"
"$export_bin" pyramid "$work/z10.pmtiles" -2000 -2000 4000 --zooms 0-10
"$export_bin" pyramid "$work/z10.mbtiles" -2000 -2000 4000 --zooms 0-10
read -r tiles contents < <(header "$work/z10.pmtiles")
echo "$tiles tiles, $contents distinct ($(echo "$tiles / $contents" | bc -l | xargs printf '%.3f') tiles per stored tile)"
echo "PMTiles $(stat -c %s "$work/z10.pmtiles") bytes, MBTiles $(stat -c %s "$work/z10.mbtiles") bytes"

echo "== 3. peak memory"
"$part_bin" "$work/part.pmtiles" -2000 -2000 4000 0 14
/usr/bin/time -f "merge of the stand-in part: %M KiB maximum resident, %e s" \
  "$export_bin" merge "$work/merged.pmtiles" "$work/part.pmtiles"
/usr/bin/time -f "rendered pyramid, zooms 0-8: %M KiB maximum resident, %e s" \
  "$export_bin" pyramid "$work/t.pmtiles" -2000 -2000 4000 --zooms 0-8
