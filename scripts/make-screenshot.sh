#!/usr/bin/env bash
# Regenerates the README's pictures of the explorer: the browser test, run
# against the release build, photographs the page once it has loaded the
# README's sample window (docs/explore.png) and once its 3D view has drawn
# the terrain (docs/explore-3d.png).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup-tests.sh
cmake --preset release >/dev/null
cmake --build build --parallel "$(nproc)" --target terragram terragram-explore
node tests/browser/viewer_in_browser.js --explore build/terragram-explore --terragram build/terragram \
  --screenshot docs/explore.png --screenshot-3d docs/explore-3d.png
echo "wrote docs/explore.png and docs/explore-3d.png"
