#!/usr/bin/env bash
# Whole map runs (window -2000 -2000 4000) timed with hyperfine: the default
# settings (SIMD kernels, all hardware threads) against the plain path
# (TERRAGRAM_SIMD=scalar TERRAGRAM_THREADS=1). Prints medians and ratios,
# then each stage's share of the timing lines for one run of each; then how
# the CPU time of one run with TERRAGRAM_THREADS=8 splits over its threads
# (perf, task-clock samples every millisecond; the caller thread, which
# hands rows over and writes the file, is marked); then the wall time and
# peak memory of one default run of each large size (PNG to /dev/null).
#   bench/map_runs.sh [binary]        (default build/terragram)
#   SIZES="1024 4096" RUNS=5 THREAD_SIZES=4096 LARGE="16384 65535" bench/map_runs.sh
# Empty SIZES, THREAD_SIZES or LARGE skip that part. perf needs
# kernel.perf_event_paranoid <= 2 (Debian's default), as root or not.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/terragram}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
plain="TERRAGRAM_SIMD=scalar TERRAGRAM_THREADS=1"
stages=(setup window noise grids polar relevel spiral plateau quantise write)

sizes=${SIZES-1024 4096 8192}
[ -z "$sizes" ] || printf '%-6s %12s %12s %8s\n' size 'plain (s)' 'default (s)' ratio
for size in $sizes; do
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

for size in ${THREAD_SIZES-4096}; do
  perf record -q -e task-clock -c 1000000 -o "$work/perf.data" -- \
    env TERRAGRAM_THREADS=8 "$bin" "m $work/map.png -2000 -2000 4000 $size" >/dev/null 2>&1
  # One line per thread: "share% tid:comm"; the lowest id is the caller.
  perf report -i "$work/perf.data" -s pid --stdio 2>/dev/null | awk -v size="$size" '
    $1 ~ /%$/ { split($2, id, ":"); share[id[1]] = $1; n++ }
    END {
      printf "%-6s TERRAGRAM_THREADS=8, share of the run'"'"'s CPU time per thread:", size
      first = ""; for (t in share) if (first == "" || t + 0 < first + 0) first = t
      max = 0
      for (t in share) { v = share[t]; sub(/%/, "", v); if (v + 0 > max) max = v + 0 }
      printf " caller %s,", share[first]
      for (t in share) if (t != first) printf " %s", share[t]
      printf " (%d threads, largest %.1f%%)\n", n, max }'
done

for size in ${LARGE-}; do
  /usr/bin/time -f '%e %M' -o "$work/time" "$bin" "m - -2000 -2000 4000 $size" >/dev/null 2>&1
  read -r wall rss <"$work/time"
  printf '%-6s default: %.1f s wall, peak RSS %d MB\n' "$size" "$wall" $((rss / 1024))
done
