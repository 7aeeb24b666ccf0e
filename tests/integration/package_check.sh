#!/usr/bin/env bash
# Builds the two Debian packages (pellory, pellory-desktop) from a Release build of its own,
# checks their control fields and declared dependencies, runs lintian on both, then unpacks them
# with dpkg-deb -x into one throwaway root, the command line first and alone, and checks the
# files of each and that its programs, manual pages, completions, unit and menu entry work from
# there. Exits non-zero on any failure.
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
maintainer=$(sed -n 's/^PELLORY_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
[ -n "$maintainer" ] || {
    echo "package check: no package maintainer; set DEBFULLNAME and DEBEMAIL (or git's" \
        "user.name and user.email) and run it again" >&2
    exit 1
}
rm -f "$build"/pellory*_*.deb
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
version=$(project_version "$source_dir")
arch=$(dpkg --print-architecture)
cli_deb=$build/pellory_${version}_$arch.deb
desktop_deb=$build/pellory-desktop_${version}_$arch.deb
debs=("$cli_deb")
[ "$desktop" = 1 ] && debs+=("$desktop_deb")
for deb in "${debs[@]}"; do
    [ -f "$deb" ] || { echo "FAIL: no package at $deb" >&2; exit 1; }
done
# The package build leaves the test suite out.
[ ! -e "$build/tests" ] || fail "the package build built the tests"

# Control fields, each package's own.
field() { dpkg-deb -f "$1" "$2"; }
names() { field "$1" "$2" | tr ',' '\n' | sed 's/^ *//; s/[ (|].*//' | sort -u; }
check_control() { # DEB PACKAGE
    local deb=$1 package=$2 name
    [ "$(field "$deb" Package)" = "$package" ] || fail "Package is $(field "$deb" Package)"
    [ "$(field "$deb" Version)" = "$version" ] || fail "$package: Version is $(field "$deb" Version)"
    [ "$(field "$deb" Architecture)" = "$arch" ] ||
        fail "$package: Architecture is $(field "$deb" Architecture)"
    [ "$(field "$deb" Maintainer)" = "$maintainer" ] ||
        fail "$package: Maintainer is $(field "$deb" Maintainer), not $maintainer"
    [ -z "$(field "$deb" Homepage)" ] || fail "$package: Homepage is $(field "$deb" Homepage)"
    [ -n "$(field "$deb" Description)" ] || fail "$package: no Description"
    [ "$(field "$deb" Recommends)" = "gnome-keyring | keepassxc | kwalletmanager" ] ||
        fail "$package: Recommends is $(field "$deb" Recommends)"
    names "$deb" Suggests | grep -qx libsecret-tools || fail "$package: Suggests lacks libsecret-tools"
    # No development package, and no placeholder address, anywhere in the control file.
    ! names "$deb" Depends | grep -q -- '-dev$' ||
        fail "$package: Depends names a development package: $(field "$deb" Depends)"
    ! dpkg-deb -I "$deb" control | grep -qi 'example\.org' || fail "$package: example.org in control"
    # The control archive carries nothing but the control file and the checksums.
    ! dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -vxE '\./|\./control|\./md5sums' ||
        fail "$package: unexpected files in the control archive"
}
# Declared dependencies: what dpkg-shlibdeps finds in the binaries, plus what is loaded at run
# time without being linked.
requires() { # DEB NAME...
    local deb=$1 depends name
    shift
    depends=$(names "$deb" Depends)
    for name in "$@"; do
        grep -qx "$name" <<<"$depends" || fail "$(field "$deb" Package): Depends lacks $name"
    done
}
check_control "$cli_deb" pellory
requires "$cli_deb" libc6 libstdc++6 libgcc-s1 libcurl4 libxml2 libical3 libtomlplusplus3 libssl3 \
    libsecret-1-0
names "$cli_deb" Depends | grep -qE '^libicu[0-9]+$' || fail "pellory: Depends lacks ICU"
# A server installs the command line without Qt.
! names "$cli_deb" Depends | grep -qiE 'qt|keychain' ||
    fail "pellory depends on Qt: $(field "$cli_deb" Depends)"
if [ "$desktop" = 1 ]; then
    check_control "$desktop_deb" pellory-desktop
    requires "$desktop_deb" libc6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6keychain1 \
        libsecret-1-0
    # The two share no file, so the desktop application stands on its own.
    ! names "$desktop_deb" Depends | grep -qx pellory || fail "pellory-desktop depends on pellory"
    shared=$(comm -12 <(dpkg-deb -c "$cli_deb" | grep -v '^d' | awk '{print $6}' | sort) \
        <(dpkg-deb -c "$desktop_deb" | grep -v '^d' | awk '{print $6}' | sort))
    [ -z "$shared" ] || fail "files in both packages: $shared"
fi

# Debian's own checks, pedantic ones included: no error, no warning, no informational tag.
# spelling-error-in-binary is the one exception, and only for a word that is nowhere in the
# sources: it reads the programs' bytes, where string data cut into pieces by the optimiser
# ("its form is keept") and machine code ("wTH") look like misspelt words.
lintian_output=$(lintian -I --pedantic --fail-on none --suppress-tags-from-file /dev/null "${debs[@]}" 2>&1)
tags=$(grep -E '^[EWIPX]: ' <<<"$lintian_output" || true)
while read -r _ package tag word _; do
    [ -n "$tag" ] || continue
    if [ "$tag" = spelling-error-in-binary ] &&
        ! grep -rqw -- "$word" "$source_dir"/{pellory_bridge,cli,desktop,app}; then
        continue
    fi
    fail "lintian: $package $tag $word"
done <<<"$tags"

# Both installed into one throwaway root: the command line first, alone, then the desktop
# application beside it.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$cli_deb" "$root"
check_file_list "$root" /usr 0
check_cli_tree "$root" /usr "$source_dir"
if [ "$desktop" = 1 ]; then
    dpkg-deb -x "$desktop_deb" "$root"
    check_file_list "$root" /usr 1
    check_desktop_tree "$root" /usr "$source_dir"
fi

[ "$FAILURES" = 0 ] || { echo "package check: $FAILURES failure(s)" >&2; exit 1; }
for deb in "${debs[@]}"; do
    echo "package check: $(basename "$deb") ($(du -h "$deb" | cut -f1)) passed;" \
        "Depends: $(field "$deb" Depends)"
done
