#!/usr/bin/env bash
# Installs the Debian packages that building and running terragram need,
# skipping the ones already present. Works as root or through sudo.
# scripts/setup-tests.sh adds what the tests, benchmarks and fuzzing need.
set -euo pipefail
here="$(dirname "$0")"
. "$here/install-packages.sh"

install_packages \
  cmake g++ make pkg-config \
  libpng-dev libpng++-dev zlib1g-dev \
  libhwy-dev libedit-dev \
  libboost-dev libdeflate-dev libjs-leaflet libsqlite3-dev \
  libtiff-dev libopenexr-dev \
  pybind11-dev python3-dev python3-numpy
