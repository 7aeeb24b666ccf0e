#!/usr/bin/env bash
# The manual page and the README against the program: every command and every option that
# `pellory --help` and `pellory COMMAND --help` list, every exit code of the help's footer,
# every setting the configuration reader knows and every environment variable the sources
# read must be described in pellory(1) and in the README's tables; each command's --help
# lists the global options, and the example configuration shows every setting.
# Each list is read from one place: the program's --help, the reader's KNOWN_SETTINGS, the
# getenv calls of the sources. A new setting or option needs only its rows in the documents.
#   man_options_test.sh PELLORY MAN_PAGE EXAMPLE_CONFIG [README SOURCE_DIR]
set -euo pipefail
pellory=$1
page_file=$2
example=$3
readme=${4:-}
source_dir=${5:-}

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

# Each --help text once: the program runs under sanitizers on a busy machine.
cache=$(mktemp -d)
trap 'rm -rf "$cache"' EXIT
help_of() {
    local key="$cache/help${*// /_}"
    [ -f "$key" ] || "$pellory" "$@" --help >"$key"
    cat "$key"
}
# Option names of a --help text: "-c,--config FILE  ..." gives -c and --config.
options_of() {
    help_of "$@" | sed -n '/^Options:/,/^$/p' | grep -E '^  -' |
        sed -E 's/^  ([^ ]+).*/\1/' | tr ',' '\n' | sed 's/=.*//'
}

commands=$(help_of | sed -n '/^Subcommands:/,/^$/s/^  \([a-z-]*\) .*/\1/p')
[ -n "$commands" ] || fail "no commands in pellory --help"
checked=0
for option in $(options_of); do
    section OPTIONS | grep -- "$option" >/dev/null || fail "OPTIONS does not describe the global option $option"
    checked=$((checked + 1))
done
for command in $commands; do
    section SYNOPSIS | grep "pellory $command" >/dev/null || fail "SYNOPSIS lacks $command"
    section COMMANDS | grep -E "^ +$command\b|^ +password set" >/dev/null || fail "COMMANDS does not describe $command"
    inner=$(help_of "$command" | sed -n '/^Subcommands:/,/^$/s/^  \([a-z-]*\) .*/\1/p')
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
for code in $(help_of | sed -n '/^Exit codes:/,$p' | grep -oE '(^|[:,] )[0-9]+ ' | grep -oE '[0-9]+'); do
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

if [ -n "$readme" ]; then
    # The README's row of a command: "| `pellory sync [-c FILE] ...` | ... |".
    row_of() { grep -E "^\| \`pellory $1( |\`)" "$readme" || true; }
    table_after() { # the table that follows a line holding $1
        awk -v head="$1" 'index($0, head) { on = 1; next } on && /^\|/ { print; seen = 1; next } seen { exit }' "$readme"
    }
    global=$(options_of)
    for command in $commands; do
        # Every command's own --help lists the global options.
        for option in --verbose --quiet --color; do
            help_of "$command" | grep -E -- "^  .*$option" >/dev/null ||
                fail "pellory $command --help does not list $option"
        done
        inner=$(help_of "$command" | sed -n '/^Subcommands:/,/^$/s/^  \([a-z-]*\) .*/\1/p')
        [ -n "$(row_of "$command")" ] || fail "the README's command table lacks $command"
        for run in "$command" $(for i in $inner; do echo "$command/$i"; done); do
            row=$(row_of "${run//\// }")
            [ -n "$row" ] || row=$(row_of "$command")
            for option in $(options_of ${run//\// }); do
                case $option in -h | --help) continue ;; esac
                printf '%s\n' "$global" | grep -qx -- "$option" && continue
                printf '%s\n' "$row" | grep -F -- "$option" >/dev/null ||
                    fail "the README's row of ${run//\// } does not name $option"
                checked=$((checked + 1))
            done
        done
    done
    for option in $global; do
        case $option in -h | --help | --version) continue ;; esac
        grep -F -- "\`$option" "$readme" >/dev/null || fail "the README does not name $option"
    done
    exits=$(table_after "## Exit codes")
    for code in $(help_of | sed -n '/^Exit codes:/,$p' | grep -oE '(^|[:,] )[0-9]+ ' | grep -oE '[0-9]+'); do
        printf '%s\n' "$exits" | grep -E "^\| $code \|" >/dev/null || fail "the README's exit codes lack $code"
    done

    # Settings: those the reader knows (KNOWN_SETTINGS), each in the README's table, the man
    # page and, unless retired, the example configuration.
    settings=$(sed -n '/KNOWN_SETTINGS{/,/};/p' "$source_dir/pellory_bridge/engine/settings/config.cpp" |
        grep -oE '"[a-z_]+\.[a-z_]+"' | tr -d '"')
    [ -n "$settings" ] || fail "no settings found in KNOWN_SETTINGS"
    config_table=$(table_after "| Key | Type | Default | Meaning |")
    for setting in $settings; do
        row=$(printf '%s\n' "$config_table" | grep -F "| \`$setting\` |" || true)
        [ -n "$row" ] || fail "the README's configuration table lacks $setting"
        section CONFIGURATION | grep -E "^ +${setting//./\\.}$" >/dev/null ||
            fail "CONFIGURATION does not describe $setting"
        case $row in *Retired*) continue ;; esac
        awk -v table="[${setting%%.*}]" -v key="${setting#*.}" '
            /^\[/ { on = ($0 == table) } on && $0 ~ "^#? ?" key " = " { found = 1 } END { exit !found }' \
            "$example" || fail "the example configuration does not show $setting"
        checked=$((checked + 1))
    done

    # Environment variables: every one the sources read (HOME aside, which every program
    # reads), in ENVIRONMENT and in the README's table.
    variables=$(grep -rhoE '(getenv|env_text|xdg_dir)\("[A-Z_]+"' "$source_dir/cli" "$source_dir/pellory_bridge" |
        grep -oE '"[A-Z_]+"' | tr -d '"' | sort -u | grep -vx HOME)
    [ -n "$variables" ] || fail "no environment variables found in the sources"
    env_table=$(table_after "Environment variables:")
    for variable in $variables; do
        # A tag shorter than the indent shares its line with the text ("TERM   dumb means ...").
        section ENVIRONMENT | grep -E "^ +$variable( |$)" >/dev/null || fail "ENVIRONMENT does not describe $variable"
        printf '%s\n' "$env_table" | grep -E "^\| ([^|]*, )?\`$variable\`" >/dev/null ||
            fail "the README's environment table lacks $variable"
        checked=$((checked + 1))
    done
fi

echo "man page and README checked against $checked options, exit codes, settings and variables"
[ "$failures" = 0 ]
