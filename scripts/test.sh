#!/usr/bin/env bash
# Installs whatever is missing, builds the release build (build/), the
# sanitizer build (build-asan/, AddressSanitizer + UndefinedBehaviorSanitizer)
# and the WebAssembly build with the JavaScript package (build-wasm/), and
# runs every test in the first two. Fails on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup-tests.sh
jobs="$(nproc)"
cmake --preset release -DTERRAGRAM_TESTS=ON
cmake --preset dev
cmake --build build --parallel "$jobs"
cmake --build build-asan --parallel "$jobs"
./scripts/build-wasm.sh "$jobs"
ctest --test-dir build --output-on-failure --no-tests=error --parallel "$jobs"
ctest --test-dir build-asan --output-on-failure --no-tests=error --parallel "$jobs"
