#!/usr/bin/env bash
# Regenerates the README's picture of the explorer, docs/explore.png: the
# browser test, run against the release build, photographs the page once it
# has loaded the README's sample window.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup-tests.sh
cmake --preset release >/dev/null
cmake --build build --parallel "$(nproc)" --target terragram terragram-explore
node tests/browser/viewer_in_browser.js --explore build/terragram-explore --terragram build/terragram \
  --screenshot docs/explore.png
echo "wrote docs/explore.png"
