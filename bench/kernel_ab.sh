#!/usr/bin/env bash
# The noise kernel of two source trees (two worktrees, say: an older commit
# and this one), compared in one process: each tree's kernel is built into
# a shared library with the project's flags, and a harness calls the two in
# turns and times every call in CPU time (bench/kernel_ab/harness.cpp).
# Separate runs of two benchmarks meet a shared machine's changing speed at
# different times and can disagree by 5 % or more; calls a few milliseconds
# apart meet it alike, so this measures differences of 1 %.
#   bench/kernel_ab.sh OLD_TREE NEW_TREE [SECONDS] [TARGET ...]
# e.g. bench/kernel_ab.sh ../before . 10 AVX2 SSE4
# Prints one line per target: old/new time (above 1: new is faster), the
# median and quartiles of that ratio over windows of calls, and the rates.
# The two must give the same bits, unless KERNEL_AB_BITS=different says that
# they differ on purpose (as for bench/hash_bound.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
old=$(cd "${1:?usage: kernel_ab.sh OLD_TREE NEW_TREE [SECONDS] [TARGET ...]}" && pwd)
new=$(cd "${2:?usage: kernel_ab.sh OLD_TREE NEW_TREE [SECONDS] [TARGET ...]}" && pwd)
seconds=${3:-10}
shift $(($# < 3 ? $# : 3))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(AVX3_DL AVX3 AVX2 SSE4 SSSE3)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The release build's flags for the kernel (see the top CMakeLists.txt).
flags=(-O3 -DNDEBUG -std=c++20 -ffp-contract=off -fno-fast-math -fPIC)
read -r -a hwy <<<"$(pkg-config --cflags --libs libhwy)"
for side in old new; do
  tree=${!side}
  g++ "${flags[@]}" -shared -iquote "$tree/src" -o "$work/$side.so" \
    "$tree/src/noise/noise_simd.cpp" "$tree/src/noise/SimplexNoise.cpp" \
    "$here/kernel_ab/kernel_entry.cpp" "${hwy[@]}"
done
g++ -O2 -std=c++20 -o "$work/harness" "$here/kernel_ab/harness.cpp" -ldl
for target in "${targets[@]}"; do
  "$work/harness" "$work/old.so" "$work/new.so" "$target" "$seconds" \
    ${KERNEL_AB_BITS:+"$KERNEL_AB_BITS-bits"}
done
