#!/usr/bin/env bash
# How fast the noise kernel would be if its corner hash cost nothing: this
# tree's kernel against a copy whose hash is one add and one xor (wrong
# gradients, so only for measuring; bench/kernel_ab/free_hash.patch), which
# tells how much of the kernel's time the hash takes and so how far any
# hash could take it. The x86 targets run as bench/kernel_ab.sh runs them,
# in turns in one process; WASM builds both for WebAssembly (the tree's
# build-wasm/ must exist: scripts/build-wasm.sh) and runs them in Node.js in
# turns on one core, 5 rounds of 2 seconds each (SECONDS is for the others).
#   bench/hash_bound.sh [SECONDS] [TARGET ...]     (default: 6 AVX3_DL AVX2)
# e.g. bench/hash_bound.sh 6 AVX3_DL AVX2 WASM
# Each line's old/new ratio is this kernel's time over the free hash's: the
# speed-up the hash leaves room for.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-6}
shift $(($# < 1 ? $# : 1))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(AVX3_DL AVX2)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The source tree as it stands, without its build folders, and the patch.
mkdir "$work/free"
tar -C "$root" --exclude='./build*' --exclude='./.git' --exclude='node_modules' -cf - . |
  tar -C "$work/free" -xf -
patch -s -d "$work/free" -p1 <"$root/bench/kernel_ab/free_hash.patch"

native=()
for target in "${targets[@]}"; do
  [ "$target" = WASM ] || native+=("$target")
done
if [ ${#native[@]} -gt 0 ]; then
  KERNEL_AB_BITS=different "$root/bench/kernel_ab.sh" "$root" "$work/free" "$seconds" "${native[@]}"
fi

if [ ${#native[@]} -lt ${#targets[@]} ]; then
  [ -f "$root/build-wasm/bench/noise_speed.cjs" ] ||
    { echo "hash_bound: no build-wasm/bench/noise_speed.cjs: run scripts/build-wasm.sh" >&2; exit 1; }
  export NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}"
  cmake --build "$root/build-wasm" --target noise_speed --parallel "$(nproc)" >/dev/null
  emcmake cmake -S "$work/free" -B "$work/free-wasm" -DCMAKE_BUILD_TYPE=Release \
    -DTERRAGRAM_WASM_DEPS="$root/build-wasm/deps" >/dev/null
  cmake --build "$work/free-wasm" --target noise_speed --parallel "$(nproc)" >/dev/null
  for _ in 1 2 3 4 5; do
    for side in old new; do
      if [ $side = old ]; then cjs="$root/build-wasm/bench/noise_speed.cjs"
      else cjs="$work/free-wasm/bench/noise_speed.cjs"; fi
      taskset -c 0 node "$cjs" 2 | awk -v side=$side '$1 == "WASM" { print side, $2 }'
    done
  done | awk '{ v[$1] = v[$1] " " $2 }
    END { for (s in v) { n = split(substr(v[s], 2), a, " ")
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
            m[s] = a[(n + 1) / 2] }
          printf "WASM   old/new %.3f  (medians of %d rounds of 2 s in turns)  M evals per second: old %.1f new %.1f\n",
                 m["new"] / m["old"], n, m["old"], m["new"] }'
fi
