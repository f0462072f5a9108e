#!/usr/bin/env bash
# Installs everything the tests, benchmarks and fuzzing need on top of what
# building needs (scripts/setup.sh): test libraries, the browser and the
# browser tests' node modules, load and measuring tools.
set -euo pipefail
here="$(dirname "$0")"
"$here/setup.sh"
. "$here/install-packages.sh"

install_packages \
  libgtest-dev libgmock-dev libbenchmark-dev \
  pngcheck groff-base python3 gdal-bin \
  dpkg-dev lintian man-db file \
  clang libclang-rt-14-dev \
  time hyperfine bc linux-perf wrk \
  chromium \
  python3-pytest python3-pil python3-dask python3-distributed python3-zarr \
  python3-xarray python3-matplotlib \
  slurm-wlm munge python3-yaml \
  nginx-light

# The WebAssembly build and the JavaScript package's tests: Emscripten,
# and the sources of zlib and libpng for it.
"$here/setup-wasm.sh"

# The browser tests run on Node.js and npm: the machine's own, or Debian's.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  install_packages nodejs npm
fi

# The browser tests' node modules, exactly as locked; reinstalled only when
# the lock file changes.
browser_tests="$here/../tests/browser"
if ! cmp -s "$browser_tests/package-lock.json" "$browser_tests/node_modules/.installed-lock.json"; then
  echo "setup: installing the browser tests' node modules" >&2
  (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$browser_tests/package-lock.json" "$browser_tests/node_modules/.installed-lock.json"
fi
