#!/usr/bin/env bash
# Load test of terragram-explore on loopback with wrk: random tiles for a
# fixed time at a fixed number of connections, first cold (every tile new),
# then cached (256 tiles requested before). Prints tiles/s, median and p99
# latency, errors, the server's CPU time per tile (which a busy machine
# does not inflate the way it inflates wall times), its resident memory
# every SAMPLE seconds and its peak.
#
#   bench/explore_load.sh [binary]        (default build/terragram-explore)
#   DURATION=20 CONNECTIONS=64 CACHE_MB=64 THREADS=2 bench/explore_load.sh
#   DURATION=300 MODES=mixed CACHE_MB=32 bench/explore_load.sh   (the soak:
#       half the requests cached tiles, half new ones, for 5 minutes)
#
# Exits 1 when a run had an error or a non-2xx answer, or when the peak
# memory exceeds the cache bound plus MARGIN_MB (default 64).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/terragram-explore}
duration=${DURATION:-20}
connections=${CONNECTIONS:-64}
cache_mb=${CACHE_MB:-64}
margin_mb=${MARGIN_MB:-64}
threads=${THREADS:-$(nproc)}
modes=${MODES:-cold cached}
sample=${SAMPLE:-30}
script=bench/explore_load.lua

work=$(mktemp -d)
server=
sampler=
cleanup() {
  if [ -n "$sampler" ]; then kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true; fi
  if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then kill -TERM "$server"; wait "$server" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$bin" --port 0 --threads "$threads" --cache-mb "$cache_mb" >"$work/url" 2>"$work/log" &
server=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(head -n 1 "$work/url")
[ -n "$url" ] || { echo "the server did not start:" >&2; cat "$work/log" >&2; exit 1; }

# The server's CPU time (user + system) in microseconds.
cpu_us() {
  awk -v hz="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000000 / hz)}' "/proc/$server/stat"
}

run() {  # mode
  local before after
  before=$(cpu_us)
  timeout $((duration + 30)) wrk -t 2 -c "$connections" -d "${duration}s" --timeout 10s \
    -s "$script" "$url" -- "$1" | grep '^RESULT' | sed "s/^RESULT/$1/" | tr '\n' ' '
  after=$(cpu_us)
  echo "cpu_us=$((after - before))"
}

# Resident memory (MB) every $sample seconds while the runs go.
(
  while kill -0 "$server" 2>/dev/null; do
    awk '/^VmRSS/ {printf "%d ", $2 / 1024}' "/proc/$server/status" 2>/dev/null >>"$work/rss" || true
    sleep "$sample"
  done
) &
sampler=$!

failed=0
results=()
for mode in $modes; do
  if [ "$mode" != cold ]; then
    # Warm the 256 cached tiles, then measure.
    for i in $(seq 0 255); do
      curl -fs -o /dev/null "${url}tiles/1/log/10/$((i % 16 - 8))/$((i / 16 - 8)).png"
    done
  fi
  results+=("$(run "$mode")")
done
peak_kb=$(awk '/^VmHWM/ {print $2}' "/proc/$server/status")
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
sampler=
kill -TERM "$server"
status=0
wait "$server" || status=$?
server=

echo "terragram-explore, ${duration}s per run, $connections connections, $threads rendering threads, --cache-mb $cache_mb"
echo "(server CPU per tile: the server's user + system time over the run / tiles served)"
printf '%-7s %10s %10s %10s %8s %8s %16s\n' mode tiles/s p50_ms p99_ms errors non2xx 'server_cpu_us/tile'
for line in "${results[@]}"; do
  read -r mode rest <<<"$line"
  eval "$rest"  # requests= seconds= rate= p50_ms= p99_ms= errors= non2xx= cpu_us=
  printf '%-7s %10s %10s %10s %8s %8s %16s\n' "$mode" "$rate" "$p50_ms" "$p99_ms" "$errors" "$non2xx" \
    "$((cpu_us / (requests > 0 ? requests : 1)))"
  [ "$errors" -eq 0 ] && [ "$non2xx" -eq 0 ] || failed=1
done
peak_mb=$((peak_kb / 1024))
echo "RSS every ${sample}s (MB): $(cat "$work/rss")"
echo "peak RSS: ${peak_mb} MB (bound: --cache-mb $cache_mb + ${margin_mb} MB)"
[ "$peak_mb" -le $((cache_mb + margin_mb)) ] || failed=1
echo "server exit status: $status"
[ "$status" -eq 0 ] || failed=1
tail -n 1 "$work/log"
exit "$failed"
