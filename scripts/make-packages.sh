#!/usr/bin/env bash
# Builds the release programs (scripts/build.sh), then the Debian packages
# into build/packages/: terragram, and the library's packages once the build
# installs the library. cpack needs dpkg-dev and file to work out the
# packages' dependencies; they are installed here if missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install-packages.sh

./scripts/build.sh
install_packages dpkg-dev file
rm -f build/packages/*.deb
(cd build && cpack -G DEB)
ls build/packages/*.deb
