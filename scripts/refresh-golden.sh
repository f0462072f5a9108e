#!/usr/bin/env bash
# Re-renders the reviewed maps listed in tests/golden/maps.txt and rewrites
# their digests. Look at the images it leaves in build/golden/ (numbered in
# list order) before committing the new digests.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build build -j2 --target e2e_tests
rm -rf build/golden && mkdir -p build/golden
TERRAGRAM_REFRESH_GOLDEN="$PWD/build/golden" build/tests/e2e_tests --gtest_filter='GoldenMaps.*'
git --no-pager diff --stat -- tests/golden/maps.txt
