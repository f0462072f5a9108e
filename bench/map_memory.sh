#!/usr/bin/env bash
# Peak resident memory of whole map runs, window -2000 -2000 4000.
#   bench/map_memory.sh [binary]      (default build/terragram)
#   SIZES="4096 8192 16384" bench/map_memory.sh
#   SETTINGS=default SIZES=8192 bench/map_memory.sh    (only the default settings)
# Needs GNU time (/usr/bin/time, Debian package `time`).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/terragram}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-8s %-44s %s\n' size settings 'peak RSS (MB)'
for size in ${SIZES:-4096 8192}; do
  for settings in ${SETTINGS:-"TERRAGRAM_SIMD=scalar TERRAGRAM_THREADS=1" default}; do
    envs=()
    [ "$settings" != default ] && read -r -a envs <<<"$settings"
    env "${envs[@]}" /usr/bin/time -f '%M' -o "$work/rss" \
      "$bin" "m $work/map.png -2000 -2000 4000 $size" 2>/dev/null
    printf '%-8s %-44s %d\n' "$size" "$settings" $(( $(tail -n 1 "$work/rss") / 1024 ))
  done
done
