#!/usr/bin/env bash
# Whole map runs (window -2000 -2000 4000) timed with hyperfine: the default
# settings (SIMD kernels, all hardware threads) against the plain path
# (TERRAGRAM_SIMD=scalar TERRAGRAM_THREADS=1). Prints medians and ratios,
# then each stage's share of the timing lines for one run of each.
#   bench/map_runs.sh [binary]        (default build/terragram)
#   SIZES="1024 4096" RUNS=5 bench/map_runs.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/terragram}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
plain="TERRAGRAM_SIMD=scalar TERRAGRAM_THREADS=1"
stages=(setup window noise grids polar relevel spiral plateau quantise write)

printf '%-6s %12s %12s %8s\n' size 'plain (s)' 'default (s)' ratio
for size in ${SIZES:-1024 4096 8192}; do
  runs=${RUNS:-$([ "$size" -ge 8192 ] && echo 3 || echo 5)}
  line="m $work/map.png -2000 -2000 4000 $size"
  hyperfine --style none --runs "$runs" --export-csv "$work/$size.csv" \
    -n plain "env $plain $bin '$line'" -n default "$bin '$line'" >/dev/null 2>&1
  # CSV columns: command,mean,stddev,median,user,system,min,max
  p=$(awk -F, '$1=="plain"{print $4}' "$work/$size.csv")
  d=$(awk -F, '$1=="default"{print $4}' "$work/$size.csv")
  printf '%-6s %12.3f %12.3f %7.1fx\n' "$size" "$p" "$d" "$(echo "$p / $d" | bc -l)"
  for settings in plain default; do
    if [ "$settings" = plain ]; then env $plain "$bin" "$line" 2>"$work/t" >/dev/null
    else "$bin" "$line" 2>"$work/t" >/dev/null; fi
    tail -n 10 "$work/t" | paste -sd' ' | awk -v s="$settings" -v names="${stages[*]}" '
      { split(names, n, " "); total = 0; for (i = 1; i <= 10; i++) total += $i
        printf "       %-8s stage shares:", s
        for (i = 1; i <= 10; i++) printf " %s %.0f%%", n[i], 100 * $i / (total ? total : 1)
        printf " (lines sum to %d ms)\n", total }'
  done
done
