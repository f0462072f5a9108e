#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and
# fuzzing terragram needs, skipping the ones already present.
# Works as root or through sudo.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libpng-dev libpng++-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libhwy-dev
  pngcheck
  clang libclang-rt-14-dev
  libedit-dev groff-base
  time hyperfine bc linux-perf
  libmicrohttpd-dev libdeflate-dev wrk
  chromium libjs-leaflet
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The browser tests run on Node.js and npm: the machine's own, or Debian's.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    sudo=()
  else
    sudo=(sudo)
  fi
  echo "setup: installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests' node modules, exactly as locked; reinstalled only when
# the lock file changes.
browser_tests="$(dirname "$0")/../tests/browser"
if ! cmp -s "$browser_tests/package-lock.json" "$browser_tests/node_modules/.installed-lock.json"; then
  echo "setup: installing the browser tests' node modules" >&2
  (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$browser_tests/package-lock.json" "$browser_tests/node_modules/.installed-lock.json"
fi
