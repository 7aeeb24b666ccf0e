#!/usr/bin/env bash
# The manual page against the program: every command and every option that `pellory --help`
# and `pellory COMMAND --help` list, every exit code of the help's footer, and every setting of
# the example configuration must be described in pellory(1).
#   man_options_test.sh PELLORY MAN_PAGE EXAMPLE_CONFIG
set -euo pipefail
pellory=$1
page_file=$2
example=$3

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Plain ASCII, no hyphenation or line breaks inside long option names.
page=$(LC_ALL=C MANWIDTH=250 man -l "$page_file" 2>/dev/null | col -b)
[ -n "$page" ] || { echo "FAIL: the man page does not render" >&2; exit 1; }
section() { # the text of one section, from its heading to the next
    printf '%s\n' "$page" | awk -v name="$1" '/^[A-Z]/ { on = ($0 == name) } on'
}

# Option names of a --help text: "-c,--config FILE  ..." gives -c and --config.
options_of() {
    "$pellory" "$@" --help | sed -n '/^Options:/,/^$/p' | grep -E '^  -' |
        sed -E 's/^  ([^ ]+).*/\1/' | tr ',' '\n' | sed 's/=.*//'
}

commands=$("$pellory" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z-]*\) .*/\1/p')
[ -n "$commands" ] || fail "no commands in pellory --help"
checked=0
for option in $(options_of); do
    section OPTIONS | grep -- "$option" >/dev/null || fail "OPTIONS does not describe the global option $option"
    checked=$((checked + 1))
done
for command in $commands; do
    section SYNOPSIS | grep "pellory $command" >/dev/null || fail "SYNOPSIS lacks $command"
    section COMMANDS | grep -E "^ +$command\b|^ +password set" >/dev/null || fail "COMMANDS does not describe $command"
    inner=$("$pellory" "$command" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z-]*\) .*/\1/p')
    for run in "$command" $(for i in $inner; do echo "$command/$i"; done); do
        for option in $(options_of ${run//\// }); do
            case $option in -h | --help) continue ;; esac
            printf '%s\n' "$page" | grep -- "$option" >/dev/null ||
                fail "the man page does not describe ${run//\// } $option"
            checked=$((checked + 1))
        done
    done
done

# Exit codes: "Exit codes: 0 success, 1 internal error, ..." in the help's footer.
for code in $("$pellory" --help | sed -n '/^Exit codes:/,$p' | grep -oE '(^|[:,] )[0-9]+ ' | grep -oE '[0-9]+'); do
    section 'EXIT STATUS' | grep -E "^ +$code( |$)" >/dev/null || fail "EXIT STATUS lacks $code"
    checked=$((checked + 1))
done

# Settings: each key of the example file, written or commented out, under its table.
table=""
while IFS= read -r line; do
    case $line in
    '['*']') table=${line#[}; table=${table%]} ;;
    *)
        key=$(printf '%s\n' "$line" | sed -nE 's/^#? ?([a-z_]+) = .*/\1/p')
        if [ -n "$key" ] && [ -n "$table" ]; then
            section CONFIGURATION | grep -E "^ +$table\.$key$" >/dev/null ||
                fail "CONFIGURATION does not describe $table.$key"
            checked=$((checked + 1))
        fi
        ;;
    esac
done <"$example"

echo "man page checked against $checked options, exit codes and settings"
[ "$failures" = 0 ]
