# Checks of an installed tree, shared by install_test.sh (a `cmake --install` into a staging
# folder) and package_check.sh (an unpacked Debian package). Source it, then call
#   check_installed_tree ROOT PREFIX WITH_DESKTOP SOURCE_DIR
# ROOT is the staging folder, PREFIX the configured prefix inside it (/usr, /usr/local),
# WITH_DESKTOP 1 when the desktop application was built. Every failure is printed and counted
# in FAILURES; the caller exits non-zero when it is not 0.

FAILURES=0
fail() {
    echo "FAIL: $*" >&2
    FAILURES=$((FAILURES + 1))
}

check_installed_tree() {
    local root=$1 prefix=$2 desktop=$3 source_dir=$4
    local top=$root$prefix zsh_dir=share/zsh/site-functions
    [ "$prefix" = /usr ] && zsh_dir=share/zsh/vendor-completions

    # Exactly these files: nothing missing, nothing installed by accident (headers, static
    # libraries, test programs).
    local expected actual
    expected=$(
        {
            echo bin/pellory
            echo share/man/man1/pellory.1.gz
            echo share/doc/pellory/copyright
            echo share/doc/pellory/changelog.gz
            echo share/doc/pellory/examples/pellory.toml
            echo share/doc/pellory/examples/tasks.md
            echo share/bash-completion/completions/pellory
            echo "$zsh_dir/_pellory"
            echo share/fish/vendor_completions.d/pellory.fish
            echo lib/systemd/user/pellory-watch@.service
            if [ "$desktop" = 1 ]; then
                echo bin/pellory-desktop
                echo share/man/man1/pellory-desktop.1.gz
                echo share/applications/pellory-desktop.desktop
                echo share/icons/hicolor/scalable/apps/pellory-desktop.svg
            fi
        } | sort
    )
    actual=$(cd "$root" && find . -type f -o -type l | sed "s|^\./${prefix#/}/||; s|^\./|/|" | sort)
    [ "$expected" = "$actual" ] ||
        fail "installed files differ from the expected list:
$(diff <(echo "$expected") <(echo "$actual"))"

    # The program runs from where it was installed.
    local version
    version=$(sed -n 's/^project(pellory VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
    [ "$("$top/bin/pellory" --version)" = "$version" ] || fail "pellory --version is not $version"
    local tasks
    tasks=$("$top/bin/pellory" tasks "$source_dir/examples/tasks.md") ||
        fail "pellory tasks examples/tasks.md failed"
    grep -q '^8: \[ \] Renew passport  (passport; due 2025-03-14; priority 1; #admin #travel)$' <<<"$tasks" ||
        fail "pellory tasks examples/tasks.md printed: $tasks"

    # The manual page renders without a warning and describes every command.
    local page warnings
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -l "$top/share/man/man1/pellory.1.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man page warnings: $warnings"
    page=$(LC_ALL=C.UTF-8 MANWIDTH=100 man -l "$top/share/man/man1/pellory.1.gz" 2>/dev/null)
    local command
    for command in $("$top/bin/pellory" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z]*\) .*/\1/p'); do
        grep -q "^       pellory $command" <<<"$page" || fail "the man page's synopsis lacks $command"
    done
    grep -q "Pellory $version" <<<"$page" || fail "the man page does not carry version $version"

    # The installed example loads as the missing-configuration error promises.
    (cd "$top/share/doc/pellory/examples" && PELLORY_CALDAV_USERNAME= PELLORY_CALDAV_PASSWORD= \
        "$top/bin/pellory" validate -c pellory.toml >/dev/null 2>&1) ||
        fail "pellory validate of the installed examples/pellory.toml failed"
    if [ "$desktop" = 1 ]; then
        [ "$("$top/bin/pellory-desktop" --version)" = "$version" ] ||
            fail "pellory-desktop --version is not $version"
        "$top/bin/pellory-desktop" --help | grep -q -- '--hidden' ||
            fail "pellory-desktop --help does not describe --hidden"
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -l "$top/share/man/man1/pellory-desktop.1.gz" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "pellory-desktop man page warnings: $warnings"
    fi

    # The completions, each in its shell.
    bash "$source_dir/tests/integration/completion_test.sh" \
        "$top/share/bash-completion/completions/pellory" "$top/$zsh_dir" \
        "$top/share/fish/vendor_completions.d/pellory.fish" "$source_dir" ||
        fail "the installed completions do not complete as expected"
    head -n 1 "$top/$zsh_dir/_pellory" | grep -qx '#compdef pellory' || fail "_pellory lacks #compdef"

    # The user unit starts the installed program with the instance's path, and systemd finds
    # nothing to complain about (the program and the man page it names must exist).
    local unit=$top/lib/systemd/user/pellory-watch@.service
    grep -qx "ExecStart=$prefix/bin/pellory watch -c %f" "$unit" || fail "unexpected ExecStart in the unit"
    local scratch
    scratch=$(mktemp -d)
    sed "s|^ExecStart=$prefix/bin/pellory|ExecStart=$top/bin/pellory|" "$unit" \
        >"$scratch/pellory-watch@home-alice-notes-pellory.toml.service"
    warnings=$(MANPATH=$top/share/man systemd-analyze verify \
        "$scratch/pellory-watch@home-alice-notes-pellory.toml.service" 2>&1) ||
        fail "systemd-analyze verify failed"
    [ -z "$warnings" ] || fail "systemd-analyze verify: $warnings"
    rm -rf "$scratch"

    # Every binary finds its libraries.
    local binary
    for binary in "$top"/bin/*; do
        ! ldd "$binary" | grep -q 'not found' || fail "$binary misses libraries: $(ldd "$binary" | grep 'not found')"
    done
}
