#!/usr/bin/env bash
# Regenerates the README's pictures of the explorer: the browser test, run
# against the release build, photographs the page once it has loaded the
# README's sample window (docs/explore.png), once with hillshade at zoom 9
# (docs/explore-hillshade.png) and once its 3D view has drawn the terrain
# at zoom 9 (docs/explore-3d.png).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup-tests.sh
cmake --preset release >/dev/null
cmake --build build --parallel "$(nproc)" --target terragram terragram-explore
shots=$(mktemp -d)
trap 'rm -rf "$shots"' EXIT
node tests/browser/viewer_in_browser.js --explore build/terragram-explore --terragram build/terragram \
  --screenshot docs/explore.png --shots "$shots"
cp "$shots/3d-zoom9.png" docs/explore-3d.png
cp "$shots/hillshade-zoom9.png" docs/explore-hillshade.png
echo "wrote docs/explore.png, docs/explore-3d.png and docs/explore-hillshade.png"
