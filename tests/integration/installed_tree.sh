# Checks of an installed tree, shared by install_test.sh (a `cmake --install` into a staging
# folder) and package_check.sh (the Debian packages unpacked into a throwaway root). Source it,
# then call
#   check_installed_tree ROOT PREFIX WITH_DESKTOP SOURCE_DIR
# ROOT is the staging folder, PREFIX the configured prefix inside it (/usr, /usr/local),
# WITH_DESKTOP 1 when the desktop application was built. It runs the three parts below, which
# package_check.sh also calls one package at a time:
#   check_file_list ROOT PREFIX WITH_DESKTOP   exactly the files of the command line (and the
#                                              desktop application), nothing else
#   check_cli_tree ROOT PREFIX SOURCE_DIR      the command line's files work from there
#   check_desktop_tree ROOT PREFIX SOURCE_DIR  the desktop application's files work from there
# Every failure is printed and counted in FAILURES; the caller exits non-zero when it is not 0.

FAILURES=0
fail() {
    echo "FAIL: $*" >&2
    FAILURES=$((FAILURES + 1))
}

zsh_completion_dir() { # PREFIX
    if [ "$1" = /usr ]; then echo share/zsh/vendor-completions; else echo share/zsh/site-functions; fi
}

project_version() { # SOURCE_DIR
    sed -n 's/^project(pellory VERSION \([0-9.]*\).*/\1/p' "$1/CMakeLists.txt"
}

# A documentation folder: the copyright file, the Debian changelog, and the README and changelog
# of the source tree, each gzipped.
doc_files() { # FOLDER
    local doc
    for doc in copyright changelog.gz README.md.gz CHANGELOG.md.gz; do echo "$1/$doc"; done
}

# The installed README and changelog are the source tree's.
check_docs() { # TOP FOLDER SOURCE_DIR
    local doc
    for doc in README.md CHANGELOG.md; do
        cmp -s <(gzip -dc "$1/$2/$doc.gz") "$3/$doc" || fail "$2/$doc.gz is not the source's $doc"
    done
    local first
    first=$(gzip -dc "$1/$2/changelog.gz" | sed -n 1p)
    [[ $first == "pellory ($(project_version "$3")) "* ]] ||
        fail "$2/changelog.gz does not start with this version: $first"
}

check_file_list() {
    local root=$1 prefix=$2 desktop=$3
    local zsh_dir
    zsh_dir=$(zsh_completion_dir "$prefix")
    # Exactly these files: nothing missing, nothing installed by accident (headers, static
    # libraries, test programs).
    local expected actual
    expected=$(
        {
            echo bin/pellory
            echo share/man/man1/pellory.1.gz
            doc_files share/doc/pellory
            echo share/doc/pellory/examples/pellory.toml
            echo share/doc/pellory/examples/tasks.md
            echo share/bash-completion/completions/pellory
            echo "$zsh_dir/_pellory"
            echo share/fish/vendor_completions.d/pellory.fish
            echo lib/systemd/user/pellory-watch@.service
            if [ "$desktop" = 1 ]; then
                echo bin/pellory-desktop
                echo share/man/man1/pellory-desktop.1.gz
                doc_files share/doc/pellory-desktop
                echo share/applications/pellory-desktop.desktop
                echo share/icons/hicolor/scalable/apps/pellory-desktop.svg
            fi
        } | sort
    )
    actual=$(cd "$root" && find . -type f -o -type l | sed "s|^\./${prefix#/}/||; s|^\./|/|" | sort)
    [ "$expected" = "$actual" ] ||
        fail "installed files differ from the expected list:
$(diff <(echo "$expected") <(echo "$actual"))"
}

check_installed_tree() {
    local root=$1 prefix=$2 desktop=$3 source_dir=$4
    check_file_list "$root" "$prefix" "$desktop"
    check_cli_tree "$root" "$prefix" "$source_dir"
    if [ "$desktop" = 1 ]; then
        check_desktop_tree "$root" "$prefix" "$source_dir"
    fi
}

check_cli_tree() {
    local root=$1 prefix=$2 source_dir=$3
    local top=$root$prefix zsh_dir
    zsh_dir=$(zsh_completion_dir "$prefix")
    # The program runs from where it was installed.
    local version
    version=$(project_version "$source_dir")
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
    check_docs "$top" share/doc/pellory "$source_dir"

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

    check_libraries "$top/bin/pellory"
}

check_desktop_tree() {
    local root=$1 prefix=$2 source_dir=$3
    local top=$root$prefix version warnings
    version=$(project_version "$source_dir")
    [ "$("$top/bin/pellory-desktop" --version)" = "$version" ] ||
        fail "pellory-desktop --version is not $version"
    "$top/bin/pellory-desktop" --help | grep -q -- '--hidden' ||
        fail "pellory-desktop --help does not describe --hidden"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -l "$top/share/man/man1/pellory-desktop.1.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "pellory-desktop man page warnings: $warnings"
    local page
    page=$(LC_ALL=C.UTF-8 MANWIDTH=100 man -l "$top/share/man/man1/pellory-desktop.1.gz" 2>/dev/null)
    grep -q "Pellory $version" <<<"$page" ||
        fail "the pellory-desktop man page does not carry version $version"
    # The menu entry is valid, and its icon is where the icon theme looks for it.
    local entry=$top/share/applications/pellory-desktop.desktop
    warnings=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate failed: $warnings"
    [ -z "$warnings" ] || fail "desktop-file-validate: $warnings"
    local icon
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [ -f "$top/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no icon $icon.svg in hicolor"
    grep -q '^Exec=pellory-desktop\( \|$\)' "$entry" || fail "the menu entry does not start pellory-desktop"
    check_docs "$top" share/doc/pellory-desktop "$source_dir"
    check_libraries "$top/bin/pellory-desktop"
}

# The binary finds its libraries.
check_libraries() { # BINARY
    ! ldd "$1" | grep -q 'not found' || fail "$1 misses libraries: $(ldd "$1" | grep 'not found')"
}
