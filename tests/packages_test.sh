#!/usr/bin/env bash
# Builds the Debian packages from a release build folder, checks them with
# lintian, installs them with dpkg into a scratch root, runs the installed
# programs and reads the installed manual page there, then purges them and
# checks that nothing is left behind. The machine's own dpkg database is only
# read (apt-get --simulate), never changed.
# Usage: packages_test.sh CPACK BUILD_DIR SCRATCH_DIR VERSION VERSION_STRING PROGRAMS PACKAGE...
# VERSION is the project's (0.4.0), VERSION_STRING the one -V prints;
# PROGRAMS are the programs of the terragram package, separated by ';'.
set -euo pipefail
cpack=$1 build=$2 scratch=$3 version=$4 vnum=$5
IFS=';' read -r -a programs <<<"$6"
shift 6
packages=("$@")

fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in dpkg dpkg-deb dpkg-shlibdeps dpkg-architecture lintian man apt-get file; do
  command -v "$tool" >/dev/null || fail "$tool is missing: scripts/setup-tests.sh installs it"
done

rm -rf "$scratch"
mkdir -p "$scratch/debs"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/debs" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
# A warning from the packaging is a fault in it (a library without a soname,
# a missing file).
if grep -qi 'warning' "$scratch/cpack.log"; then cat "$scratch/cpack.log" >&2; fail "cpack warned"; fi
debs=()
for p in "${packages[@]}"; do
  deb=$(find "$scratch/debs" -maxdepth 1 -name "${p}_*.deb")
  [ -n "$deb" ] || fail "cpack built no package $p"
  debs+=("$deb")
done

# Files each package must hold (a missing one is a broken install rule).
expect_files() {
  local deb=$1; shift
  local listing
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in "$@"; do
    grep -qx "./$f" <<<"$listing" || fail "$(basename "$deb") lacks $f"
  done
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=usr/lib/$multiarch
for deb in "${debs[@]}"; do
  case $(basename "$deb") in
    terragram_*)
      for program in "${programs[@]}"; do
        expect_files "$deb" "usr/bin/$program" "usr/share/man/man1/$program.1.gz"
      done ;;
    libterragram0_*)
      expect_files "$deb" "$lib/libterragram.so.0" ;;
    libterragram-dev_*)
      expect_files "$deb" "$lib/libterragram.so" "$lib/libterragram.a" \
        usr/include/terragram/terragram.h "$lib/pkgconfig/terragram.pc" \
        "$lib/cmake/terragram/terragramConfig.cmake" \
        "$lib/cmake/terragram/terragramConfigVersion.cmake" ;;
  esac
  package=$(dpkg-deb -f "$deb" Package)
  expect_files "$deb" "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.Debian.gz"
  # The packages install under /usr: nothing in them may point at the build's
  # own install prefix or at the build folder.
  dpkg-deb -x "$deb" "$scratch/contents"
done
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
if [ "$prefix" != /usr ]; then
  stale=$(grep -rlF -e "$prefix" -e "$build" "$scratch/contents" || true)
  [ -z "$stale" ] || fail "files that name $prefix or $build: $stale"
fi

# lintian: no error, and no warning but the ones the README explains.
allowed_warnings='initial-upload-closes-no-bugs'
lintian --pedantic --display-info "${debs[@]}" >"$scratch/lintian.log" 2>&1 || true
cat "$scratch/lintian.log"
if grep -q '^E: ' "$scratch/lintian.log"; then fail "lintian reports errors"; fi
if grep '^W: ' "$scratch/lintian.log" | grep -Ev ": ($allowed_warnings)( |$)"; then
  fail "lintian reports a warning the README does not explain"
fi

# apt-get would install them: every dependency is known to the machine.
apt-get install --simulate --no-install-recommends "${debs[@]}" >"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log" >&2; fail "apt-get cannot install the packages"; }

# Install into a scratch root. Its dpkg database knows no other package,
# hence --force-depends; the programs then run on the machine's libraries.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg_root=(dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless)
"${dpkg_root[@]}" --install "${debs[@]}" >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log" >&2; fail "dpkg --install failed"; }

export LD_LIBRARY_PATH=$root/$lib
[ "$("$root/usr/bin/terragram" -V)" = "Version $vnum" ] || fail "installed terragram -V"
[ "$("$root/usr/bin/terragram-explore" --version)" = "terragram-explore $vnum" ] ||
  fail "installed terragram-explore --version"
# The installed (stripped) program renders what the build's program renders.
(cd "$scratch" && "$root/usr/bin/terragram" -q "m installed.png -100 -10 25 64" &&
  "$build/terragram" -q "m built.png -100 -10 25 64") || fail "rendering a map"
cmp "$scratch/installed.png" "$scratch/built.png" || fail "the installed program renders another map"

# The library's pkg-config file, read from where it is installed.
if [[ " ${packages[*]} " == *" libterragram-dev "* ]]; then
  pc=(env PKG_CONFIG_PATH="$root/$lib/pkgconfig" PKG_CONFIG_LIBDIR=/nonexistent pkg-config)
  [ "$("${pc[@]}" --modversion terragram)" = "$version" ] || fail "pkg-config --modversion terragram"
  "${pc[@]}" --libs terragram | grep -q -- -lterragram || fail "pkg-config --libs terragram"
  # Installed under /usr, the headers need no -I at all: nothing but the
  # plain system include folder, which pkg-config leaves out.
  # The library's shlibs file: packages built against it depend on it.
  dpkg-deb --ctrl-tarfile "$(ls "$scratch"/debs/libterragram0_*.deb)" | tar -xO ./shlibs |
    grep -qx "libterragram 0 libterragram0 (= $version-1)" || fail "libterragram0's shlibs file"
  grep -qx 'prefix=/usr' "$root/$lib/pkgconfig/terragram.pc" ||
    fail "terragram.pc's prefix is not /usr: $(grep '^prefix=' "$root/$lib/pkgconfig/terragram.pc")"
  cflags=$("${pc[@]}" --cflags terragram)
  [ -z "${cflags// /}" ] || fail "pkg-config --cflags terragram gives '$cflags'"
fi

page=$(MANPATH=$root/usr/share/man LC_ALL=C MANWIDTH=80 man -P cat terragram 2>&1) ||
  fail "man terragram: $page"
grep -q "Version $vnum" <<<"$page" || fail "man terragram lacks the version: $page"
grep -q "^NAME" <<<"$page" || fail "man terragram shows no NAME section: $page"
MANPATH=$root/usr/share/man man -w terragram | grep -q "^$root/" ||
  fail "man terragram did not read the installed page"

# Purge: nothing may be left outside dpkg's own database.
"${dpkg_root[@]}" --purge "${packages[@]}" >>"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log" >&2; fail "dpkg --purge failed"; }
left=$(find "$root" -mindepth 1 -not -path "$root/var" -not -path "$root/var/*")
[ -z "$left" ] || fail "left after purge: $left"
rm -rf "$scratch"
echo "packages ok: ${packages[*]}"
