#!/usr/bin/env bash
# Builds the shell's fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer incl. float-cast-overflow) and runs it.
#
#   fuzz/run.sh [seconds] [libFuzzer flags...]
#
# seconds defaults to 60; e.g. `fuzz/run.sh 600 -fork=2` uses two processes.
# The seed corpus fuzz/corpus is only read; inputs the fuzzer finds go to
# fuzz/corpus-work (not tracked). A crash leaves crash-<hash> in the current
# directory; replay it with `build-fuzz/fuzz/dispatch_fuzzer crash-<hash>`.
# Files the commands write go to /tmp/terragram-fuzz-XXXXXX, removed at a
# normal end; an interrupted run (Ctrl-C) leaves that directory behind.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
build=${TERRAGRAM_FUZZ_BUILD:-$root/build-fuzz}

"$root/scripts/setup-tests.sh"
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERRAGRAM_FUZZ=ON -DTERRAGRAM_SANITIZE=ON \
  -DTERRAGRAM_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target dispatch_fuzzer

mkdir -p "$root/fuzz/corpus-work"
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
exec "$build/fuzz/dispatch_fuzzer" -max_total_time="$seconds" -max_len=1024 \
  -dict="$root/fuzz/dispatch.dict" -print_final_stats=1 "$@" \
  "$root/fuzz/corpus-work" "$root/fuzz/corpus"
