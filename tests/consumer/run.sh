#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds tests/consumer there in
# a fresh folder outside the source tree, and checks that the C and C++
# programs (the C one also linked statically), and the shell example, write
# the map command's file byte for byte; also that the shared library exports
# the public interface only and needs only libpng, zlib and Highway, and
# that pkg-config --cflags gives only the include folder.
#   tests/consumer/run.sh SOURCE_DIR BUILD_DIR TERRAGRAM_BINARY [EXTRA_FLAGS]
# EXTRA_FLAGS go to the consumer's compilers and linker (the sanitizer
# build's flags, so that its library can be used).
set -euo pipefail
src=$1 build=$2 cli=$3 flags=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name terragram.pc)
[ -n "$pc" ] || { echo "terragram.pc not installed"; exit 1; }
so=$(find "$prefix" -name 'libterragram.so.0')
[ -n "$so" ] || { echo "libterragram.so.0 not installed"; exit 1; }
[ -n "$(find "$prefix" -name libterragram.a)" ] || { echo "libterragram.a not installed"; exit 1; }
[ -f "$prefix/include/terragram/terragram.h" ] || { echo "terragram.h not installed"; exit 1; }

# SONAME, and nothing exported but the public interface (the version
# script's node, TERRAGRAM_0, is an absolute symbol, not code).
readelf -d "$so" | grep -q 'Library soname: \[libterragram.so.0\]' || { echo "no SONAME"; exit 1; }
stray=$(nm -D --defined-only "$so" | awk '$2 != "A" {print $3}' | c++filt |
        grep -v -e '^terragram_' -e '^terragram::' -e '^typeinfo for terragram::' \
                -e '^typeinfo name for terragram::' -e '^vtable for terragram::' || true)
if [ -n "$stray" ]; then echo "exported beyond the public interface:"; echo "$stray" | head -20; exit 1; fi

# The library needs what its headers promise and no more: none of the
# programs' format or archive libraries. (Highway comes as libhwy and, in
# some builds, libhwy_contrib; the sanitizer build adds its runtimes.)
allowed='libpng16|libz|libhwy|libhwy_contrib|libstdc\+\+|libm|libgcc_s|libc|ld-linux-x86-64'
[ -z "$flags" ] || allowed="$allowed|libasan|libubsan"
extra=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
        grep -v -E "^($allowed)\.so" || true)
if [ -n "$extra" ]; then echo "libterragram.so.0 needs more than libpng, zlib and Highway:"; echo "$extra"; exit 1; fi
# pkg-config --cflags: the include folder alone.
cflags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags terragram)
if ! [[ $cflags =~ ^-I[^[:space:]]+/include[[:space:]]*$ ]]; then
  echo "pkg-config --cflags terragram gives more than the include folder: $cflags"; exit 1
fi

mkdir -p "$work/project/examples"
cp "$src/tests/consumer/CMakeLists.txt" "$work/project/"
cp -r "$src/examples/c" "$src/examples/cpp" "$src/examples/shell" "$work/project/examples/"
export PKG_CONFIG_PATH=$(dirname "$pc")
cmake -S "$work/project" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/build" >/dev/null

cd "$work"
fail=0
while read -r palette spiral word xmin ymin width size; do
  "$cli" "$word cli.png $xmin $ymin $width $size" 2>/dev/null
  "$work/build/render_map_c" "$palette" "$spiral" "$xmin" "$ymin" "$width" "$size" > c.png
  "$work/build/render_map_c_static" "$palette" "$spiral" "$xmin" "$ymin" "$width" "$size" > static.png
  "$work/build/terrain_cpp" "$palette" "$spiral" "$xmin" "$ymin" "$width" "$size" cpp.png >/dev/null
  LD_LIBRARY_PATH=$(dirname "$so") CFLAGS="$flags" LDFLAGS="$flags" sh "$work/project/examples/shell/render.sh" \
    "$palette" "$spiral" "$xmin" "$ymin" "$width" "$size" > shell.png
  for out in c.png static.png cpp.png shell.png; do
    if ! cmp -s cli.png "$out"; then echo "$out differs from the map command's for '$word ... $size'"; fail=1; fi
  done
done <<'TABLE'
1 log m -2000 -2000 4000 300
3 lin m3a -123.5 777 2500 129
0 log m0 0 0 10 1
TABLE
exit $fail
