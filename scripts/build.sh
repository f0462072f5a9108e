#!/usr/bin/env bash
# Installs whatever is missing, then configures and builds the release
# binary build/terragram.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake --preset release
cmake --build build --parallel "$(nproc)"
