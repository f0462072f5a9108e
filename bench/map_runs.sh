#!/usr/bin/env bash
# Whole map runs (window -2000 -2000 4000) timed with hyperfine: the default
# settings (SIMD kernels, all hardware threads) against the plain path
# (TERRAGRAM_SIMD=scalar TERRAGRAM_THREADS=1). Prints medians and ratios,
# then each stage's share of the timing lines for one run of each; then how
# the CPU time of one run with TERRAGRAM_THREADS=8 splits over its threads
# and over the kinds of work (perf, task-clock samples every millisecond;
# the caller thread, which hands rows over and writes the file, is
# counted apart); then the wall time and peak memory of one default run of
# each large size (PNG to /dev/null).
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
[ -z "$sizes" ] || printf '%-6s %12s %12s %8s %16s\n' size 'plain (s)' 'default (s)' ratio 'CPU plain/dflt'
for size in $sizes; do
  runs=${RUNS:-$([ "$size" -ge 8192 ] && echo 3 || echo 5)}
  line="m $work/map.png -2000 -2000 4000 $size"
  hyperfine --style none --runs "$runs" --export-csv "$work/$size.csv" \
    -n plain "env $plain $bin '$line'" -n default "$bin '$line'" >/dev/null 2>&1
  # CSV columns: command,mean,stddev,median,user,system,min,max
  p=$(awk -F, '$1=="plain"{print $4}' "$work/$size.csv")
  d=$(awk -F, '$1=="default"{print $4}' "$work/$size.csv")
  # CPU time (user + system, means): unlike the wall time, not stretched
  # by other load on the machine.
  pc=$(awk -F, '$1=="plain"{print $5 + $6}' "$work/$size.csv")
  dc=$(awk -F, '$1=="default"{print $5 + $6}' "$work/$size.csv")
  printf '%-6s %12.3f %12.3f %7.1fx %7.2f / %-6.2f\n' "$size" "$p" "$d" "$(echo "$p / $d" | bc -l)" "$pc" "$dc"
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
  # One sample per millisecond of CPU time: "tid ip symbol (object)". The
  # lowest thread id is the caller; on the others the samples are sorted by
  # what the code is: zlib, the noise kernels, the shaping stages, the
  # operating system, the rest.
  perf script -i "$work/perf.data" -F tid,ip,sym,dso 2>/dev/null | awk -v size="$size" '
    { tid[NR] = $1; text[NR] = $0; if (first == "" || $1 + 0 < first + 0) first = $1 }
    END {
      for (i = 1; i <= NR; i++) {
        per[tid[i]]++; $0 = text[i]; c = "other"
        if (tid[i] == first) c = "caller"
        else if ($0 ~ /libz\.so/) c = "compression"
        else if ($0 ~ /Octave|Noise|Simplex/) c = "noise"
        else if ($0 ~ /Polar|Relevel|Spiral|Plateau|Quantise/) c = "shaping"
        else if ($0 ~ /kernel/) c = "system"
        stage[c]++
      }
      printf "%-6s TERRAGRAM_THREADS=8, share of the CPU time per thread: caller %.1f%%,", size, 100 * per[first] / NR
      max = 0
      for (t in per) { if (t != first) printf " %.1f", 100 * per[t] / NR; if (per[t] > max) max = per[t] }
      printf " (largest %.1f%%)\n", 100 * max / NR
      printf "%-6s CPU seconds:", size
      split("noise shaping compression system other caller", order, " ")
      for (k = 1; k <= 6; k++) printf " %s %.3f", order[k], stage[order[k]] / 1000
      printf " (total %.3f)\n", NR / 1000 }'
done

for size in ${LARGE-}; do
  /usr/bin/time -f '%e %M' -o "$work/time" "$bin" "m - -2000 -2000 4000 $size" >/dev/null 2>&1
  read -r wall rss <"$work/time"
  printf '%-6s default: %.1f s wall, peak RSS %d MB\n' "$size" "$wall" $((rss / 1024))
done
