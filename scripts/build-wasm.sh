#!/usr/bin/env bash
# Builds the engine in WebAssembly and the JavaScript package into
# build-wasm/package/ (scripts/setup-wasm.sh installs what it needs).
# Usage: scripts/build-wasm.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${1:-$(nproc)}"
# Emscripten's optimiser runs on the machine's Node.js and needs Debian's
# acorn (node-acorn), which a Node.js of another origin does not look for.
export NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}"
emcmake cmake -S . -B build-wasm -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-wasm --parallel "$jobs"
