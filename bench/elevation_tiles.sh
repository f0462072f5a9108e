#!/usr/bin/env bash
# Elevation tiles against palette tiles, in one run (not a test), over
# zooms 0-8 of the README's sample window (-2000 -2000 4000, 360 tiles):
#  1. archive sizes: the palette and the elevation PMTiles of this build
#     (and the elevation archive of an older build, when given);
#  2. the pyramid's wall and CPU time on one thread (hyperfine, 7 runs);
#  3. the explorer's CPU per cold /dem tile: the 289 elevation tiles of
#     explorer zoom 8 over the window, each fetched once from a server on
#     loopback with one rendering thread (3 rounds; CPU from /proc).
#   bench/elevation_tiles.sh BUILD_DIR [OLD_BUILD_DIR]
set -euo pipefail
build=$1
old=${2:-}
work=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill "$server"; rm -rf "$work"' EXIT
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) threads, load $(cut -d' ' -f1-3 /proc/loadavg)"
pyramid() {  # BUILD OUT [--dem]
  echo "$1/terragram-export pyramid $2 -2000 -2000 4000 --zooms 0-8 --threads 1 ${3:-}"
}

echo "== 1. sizes"
$(pyramid "$build" "$work/palette.pmtiles")
$(pyramid "$build" "$work/dem.pmtiles" --dem)
palette=$(stat -c %s "$work/palette.pmtiles")
dem=$(stat -c %s "$work/dem.pmtiles")
echo "palette $palette bytes, elevation $dem bytes, $(echo "$dem / $palette" | bc -l | xargs printf '%.2f') times"
if [ -n "$old" ]; then
  $(pyramid "$old" "$work/dem-old.pmtiles" --dem)
  echo "elevation, older build: $(stat -c %s "$work/dem-old.pmtiles") bytes"
fi

echo "== 2. time, one thread"
runs=(-n palette "$(pyramid "$build" "$work/p.pmtiles")" -n elevation "$(pyramid "$build" "$work/d.pmtiles" --dem)")
[ -n "$old" ] && runs+=(-n "elevation, older build" "$(pyramid "$old" "$work/o.pmtiles" --dem)")
hyperfine -N --warmup 1 --runs 7 --export-json "$work/times.json" "${runs[@]}" >/dev/null
python3 - "$work/times.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f'{r["command"]}: median wall {r["median"]:.2f} s, mean CPU {r["user"] + r["system"]:.2f} s')
PY

echo "== 3. the explorer's CPU per cold /dem tile"
cost() {  # EXPLORE
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$1" --port "$port" --threads 1 --cache-mb 256 >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/config.json" && break; sleep 0.1; done
  local before after bytes=0 x y
  before=$(awk '{print $14 + $15}' "/proc/$server/stat")
  for x in $(seq -8 8); do for y in $(seq -8 8); do
    bytes=$((bytes + $(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port/dem/log/8/$x/$y.png")))
  done; done
  after=$(awk '{print $14 + $15}' "/proc/$server/stat")
  kill "$server"; wait "$server" 2>/dev/null || true; server=
  echo "$1: 289 tiles, $((bytes / 289)) bytes a tile," \
    "$(echo "($after - $before) * 1000 / $(getconf CLK_TCK) / 289" | bc -l | xargs printf '%.1f') ms CPU a tile"
}
for _ in 1 2 3; do
  cost "$build/terragram-explore"
  [ -z "$old" ] || cost "$old/terragram-explore"
done
