#!/usr/bin/env bash
# `cmake --install` of a finished build into a staging folder (DESTDIR, so the configured
# prefix stays what the installed files name), then the checks of the installed tree.
#   install_test.sh BUILD_DIR PREFIX WITH_DESKTOP SOURCE_DIR
set -euo pipefail
build=$1 prefix=$2 desktop=$3 source_dir=$4
source "$source_dir/tests/integration/installed_tree.sh"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" >/dev/null
check_installed_tree "$stage" "$prefix" "$desktop" "$source_dir"
[ "$FAILURES" = 0 ] || exit 1
echo "install test: all checks passed"
