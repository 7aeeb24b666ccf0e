#!/usr/bin/env bash
# Builds the Debian package from a Release build of its own, unpacks it with dpkg-deb -x, and
# checks its control fields, its declared dependencies and its files; the unpacked pellory must
# run. Exits non-zero on any failure.
#   package_check.sh [BUILD_DIR]   (default: build-package in the source folder)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$source_dir/build-package}
source "$source_dir/tests/integration/installed_tree.sh"

launcher=()
if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$source_dir" CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The desktop application goes in when its libraries are there.
desktop=1
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DBUILD_TESTING=OFF -DPELLORY_BUILD_DESKTOP=ON "${launcher[@]}" >/dev/null 2>&1 || {
    desktop=0
    echo "package check: the desktop application does not configure; packaging without it"
    rm -rf "$build"
    cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DPELLORY_BUILD_DESKTOP=OFF \
        "${launcher[@]}" >/dev/null
}
cmake --build "$build" --parallel "$(nproc)"
rm -f "$build"/pellory_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^project(pellory VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
arch=$(dpkg --print-architecture)
deb=$build/pellory_${version}_$arch.deb
[ -f "$deb" ] || { echo "FAIL: no package at $deb" >&2; exit 1; }

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = pellory ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture)"
[ "$(field Maintainer)" = "Pellory developers <pellory@example.org>" ] ||
    fail "Maintainer is $(field Maintainer)"
# The package build leaves the test suite out.
[ ! -e "$build/tests" ] || fail "the package build built the tests"
[ -n "$(field Description)" ] || fail "no Description"

# Declared dependencies: what dpkg-shlibdeps finds in the binaries, plus what is loaded at run
# time without being linked. No development package belongs there.
depends=$(field Depends)
names=$(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (|].*//' | sort -u)
required=(libc6 libstdc++6 libgcc-s1 libcurl4 libxml2 libical3 libtomlplusplus3 libssl3)
if [ "$desktop" = 1 ]; then
    required+=(libqt6core6 libqt6gui6 libqt6widgets6 libqt6keychain1 libsecret-1-0)
fi
for name in "${required[@]}"; do
    grep -qx "$name" <<<"$names" || fail "Depends lacks $name: $depends"
done
grep -q -- '-dev$' <<<"$names" && fail "Depends names a development package: $depends"
grep -qE '^libicu[0-9]+$' <<<"$names" || fail "Depends lacks ICU: $depends"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
check_installed_tree "$unpacked" /usr "$desktop" "$source_dir"
# The control archive carries nothing but the control file and the checksums.
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -vxE '\./|\./control|\./md5sums' &&
    fail "unexpected files in the control archive"

# Debian's own checks: no error and no warning (informational tags are allowed).
if command -v lintian >/dev/null; then
    tags=$(lintian --fail-on none --suppress-tags-from-file /dev/null "$deb" 2>&1 | grep -E '^[EW]: ' || true)
    [ -z "$tags" ] || fail "lintian:
$tags"
else
    fail "lintian is not installed (scripts/install-deps installs it)"
fi

[ "$FAILURES" = 0 ] || { echo "package check: $FAILURES failure(s)" >&2; exit 1; }
echo "package check: $(basename "$deb") ($(du -h "$deb" | cut -f1)) passed; Depends: $depends"
