#!/usr/bin/env bash
# The noise kernel's speed in WebAssembly, in Node.js, against the native
# kernel's paths (the scalar reference and each SIMD target the processor
# runs), on one core, in turns within one run: bench/wasm/noise_speed.cpp
# built natively against the release build's library and for WebAssembly
# by scripts/build-wasm.sh. Prints each round, then the median of the
# rounds for every path, in million make_point evaluations per second.
#
# Usage: bench/wasm_noise.sh [ROUNDS [SECONDS [CPU [BUILD]]]]
#   ROUNDS   rounds of every path (default 5); SECONDS per path and round
#   (default 2); CPU the core to run on (default 0); BUILD the native
#   release build (default build/, which must hold libterragram.a).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-5}"
seconds="${2:-2}"
cpu="${3:-0}"
build="${4:-build}"
wasm=build-wasm/bench/noise_speed.cjs
[ -f "$build/libterragram.a" ] || { echo "wasm_noise: no $build/libterragram.a: build the release build" >&2; exit 1; }
[ -f "$wasm" ] || { echo "wasm_noise: no $wasm: run scripts/build-wasm.sh" >&2; exit 1; }
native="$(mktemp -d)/noise_speed"
trap 'rm -rf "$(dirname "$native")"' EXIT
g++ -std=c++20 -O2 -ffp-contract=off -Isrc -Iinclude bench/wasm/noise_speed.cpp \
  "$build/libterragram.a" $(pkg-config --libs libhwy) -pthread -o "$native"

echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'); core $cpu; node $(node --version)"
results="$(mktemp)"
for round in $(seq "$rounds"); do
  taskset -c "$cpu" "$native" "$seconds" | sed 's/^/native /' | tee -a "$results"
  taskset -c "$cpu" node "$wasm" "$seconds" | sed 's/^/wasm /' | tee -a "$results"
done
echo "median of $rounds rounds, Mevals/s:"
awk '{ key = $1 " " $2; values[key] = values[key] " " $3; if (!(key in seen)) { seen[key] = 1; order[++n] = key } }
     END { for (i = 1; i <= n; i++) {
             m = split(substr(values[order[i]], 2), v, " ")
             for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++) if (v[b] < v[a]) { t = v[a]; v[a] = v[b]; v[b] = t }
             printf "  %-16s %8.1f\n", order[i], (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2 } }' "$results"
rm -f "$results"
