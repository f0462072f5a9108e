#!/usr/bin/env bash
# The noise kernel benchmarks (NoiseField) of two builds, run in turns, old
# then new, ROUNDS times (default 7), so that both meet the same load on a
# shared machine. Prints, per benchmark, the median Mevals/s of each build,
# their ratio and the median of the ratios of the runs taken side by side.
#   bench/noise_compare.sh OLD_BENCH NEW_BENCH [ROUNDS] [FILTER]
# e.g. a build of an older commit in another worktree against this one:
#   bench/noise_compare.sh ../old/build-bench/bench/terragram_bench \
#       build-bench/bench/terragram_bench 7
set -euo pipefail
old=$1
new=$2
rounds=${3:-7}
filter=${4:-NoiseField}
for ((round = 1; round <= rounds; round++)); do
  for side in old new; do
    bin=${!side}
    # CSV: the benchmark's name first, the Mevals/s counter last.
    "$bin" --benchmark_filter="$filter" --benchmark_min_time=0.2 --benchmark_format=csv \
      2>/dev/null | awk -F, -v side="$side" -v round="$round" \
      'NR > 1 { gsub(/"/, "", $1); print side, round, $1, $NF }'
  done
done | awk '
  function median(list, n,    i, j, t, a) {
    split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) {
      t = a[j]; a[j] = a[j - 1]; a[j - 1] = t
    }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { value[$1, $2, $3] = $4; if (!($3 in seen)) { seen[$3] = 1; order[++names] = $3 }
    if ($2 > last) last = $2 }
  END {
    printf "%-30s %10s %10s %7s %11s\n", "benchmark", "old", "new", "ratio", "pair ratio"
    for (k = 1; k <= names; k++) {
      name = order[k]; o = ""; w = ""; r = ""; n = 0
      for (round = 1; round <= last; round++) {
        if (!(("old", round, name) in value) || !(("new", round, name) in value)) continue
        o = o " " value["old", round, name]; w = w " " value["new", round, name]
        r = r " " value["new", round, name] / value["old", round, name]; n++
      }
      if (n == 0) continue
      mo = median(o, n); mn = median(w, n)
      printf "%-30s %10.1f %10.1f %7.2f %11.2f\n", name, mo, mn, mn / mo, median(r, n)
    }
  }'
