#!/usr/bin/env bash
# Installs what building needs, then configures and builds the release
# programs build/terragram and build/terragram-explore (no test programs:
# scripts/test.sh builds those).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake --preset release -DTERRAGRAM_TESTS=OFF
cmake --build build --parallel "$(nproc)"
