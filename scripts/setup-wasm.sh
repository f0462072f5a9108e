#!/usr/bin/env bash
# Installs what the WebAssembly build (scripts/build-wasm.sh) needs:
# Debian's Emscripten (with node-acorn for its optimiser) and Highway's
# headers, and puts the sources of Debian's zlib and libpng, which the
# engine's PNG writer links, into build-wasm/deps/. The sources come from
# Debian's archive through apt, with a list of source repositories of its
# own (build-wasm/deps/apt/), so the machine's apt set-up is left as it is.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/install-packages.sh"

install_packages emscripten node-acorn libhwy-dev libpng++-dev dpkg-dev bzip2 xz-utils

deps="$here/../build-wasm/deps"
if [ -f "$deps/zlib/zlib.h" ] && [ -f "$deps/libpng/png.h" ]; then
  exit 0
fi
echo "setup: fetching the sources of Debian's zlib and libpng into build-wasm/deps" >&2
apt="$deps/apt"
rm -rf "$deps"
mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/sources.list.d" "$deps/download"
codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
# deb-src lines for the repositories the machine's own lists use.
uris="$(grep -rhoE '^(URIs:|deb) +https?://[^ ]+/debian/?' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null \
  | awk '{print $2}' | sort -u || true)"
: > "$apt/sources.list"
for uri in ${uris:-http://deb.debian.org/debian}; do
  echo "deb-src $uri $codename main" >> "$apt/sources.list"
  echo "deb-src $uri $codename-updates main" >> "$apt/sources.list"
done
opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
      -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache::Archives=$apt/archives"
      -o "APT::Sandbox::User=root" -qq)
apt-get "${opts[@]}" update
(cd "$deps/download" && apt-get "${opts[@]}" source zlib libpng1.6 >/dev/null)
mv "$deps"/download/zlib-*/ "$deps/zlib"
mv "$deps"/download/libpng1.6-*/ "$deps/libpng"
rm -rf "$deps/download" "$apt"
