#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and
# fuzzing terragram needs, skipping the ones already present.
# Works as root or through sudo.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libpng-dev libpng++-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libhwy-dev
  pngcheck
  clang libclang-rt-14-dev
  libedit-dev groff-base
  time hyperfine bc
  libmicrohttpd-dev libdeflate-dev libjs-leaflet wrk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi

echo "setup: installing ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
