#!/usr/bin/env bash
# The bash, zsh and fish completions of pellory, each driven by a small harness of its shell:
# commands, a command's options and the global ones after it, file names after -c and
# --config=, the choices of --color, the commands of `password`, nothing after --url; and after
# every flag of every command (an option without a value), the options still complete.
#   completion_test.sh BASH_FILE ZSH_DIR FISH_FILE SOURCE_DIR [PELLORY]
set -euo pipefail
bash_file=$1
zsh_dir=$2
fish_file=$3
source_dir=$4
pellory=${5:-}
cd "$source_dir/examples"  # pellory.toml and tasks.md to complete

failures=0
expect() { # SHELL LINE GOT WANT
    [ "$3" = "$4" ] || { echo "FAIL: $1 completes '$2' to '$3', not '$4'" >&2; failures=$((failures + 1)); }
}

# Each case: the line, then the matches (sorted, space-separated).
cases=(
    "pellory sy|sync"
    "pellory --verbose sy|sync"
    "pellory sync --verb|--verbose"
    "pellory sync --sk|--skip-conflicts"
    "pellory sync -c pell|pellory.toml"
    "pellory tasks tas|tasks.md"
    "pellory password |clear set"
    "pellory password set --con|--config"
)
# After each flag of each command, taken from the program's own --help: "  --dry-run  ...",
# "  --skip-conflicts Excludes: --stop-on-conflicts" (no value name after the names).
if [ -n "$pellory" ]; then
    for command in $("$pellory" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z-]*\) .*/\1/p'); do
        for flag in $("$pellory" "$command" --help | sed -n '/^Options:/,/^$/p' |
            sed -nE 's/^  (-[a-z],)?(--[a-z-]+)( (Excludes|Needs):.*| {2,}.*)?$/\2/p'); do
            case $flag in --help | --verbose | --quiet) continue ;; esac
            cases+=("pellory $command $flag --verb|--verbose")
        done
    done
    [ "${#cases[@]}" -gt 12 ] || { echo "FAIL: no flags found in the commands' --help" >&2; failures=$((failures + 1)); }
fi

# bash: the function is called as readline would.
for c in "${cases[@]}"; do
    line=${c%%|*}
    got=$(bash -c '
        source "$1"
        read -ra COMP_WORDS <<<"$2"
        [[ $2 == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=(); _pellory
        printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$bash_file" "$line")
    expect bash "$line" "${got% }" "${c#*|}"
done
# bash splits "--config=pell" at "=", and "--color" takes a choice.
got=$(bash -c 'source "$1"; COMP_WORDS=(pellory sync --config = pell); COMP_CWORD=4; _pellory; echo "${COMPREPLY[*]}"' _ "$bash_file")
expect bash "pellory sync --config=pell" "$got" "pellory.toml"
got=$(bash -c 'source "$1"; COMP_WORDS=(pellory --color ""); COMP_CWORD=2; _pellory; echo "${COMPREPLY[*]}"' _ "$bash_file")
expect bash "pellory --color " "$got" "auto always never"
got=$(bash -c 'source "$1"; COMP_WORDS=(pellory init --url ""); COMP_CWORD=3; _pellory; echo "${COMPREPLY[*]}"' _ "$bash_file")
expect bash "pellory init --url " "$got" ""

# zsh: a real interactive zsh in a pseudo-terminal.
zsh -n "$zsh_dir/_pellory" || { echo "FAIL: zsh cannot parse _pellory" >&2; failures=$((failures + 1)); }
for c in "${cases[@]}" "pellory sync --config=pell|pellory.toml" "pellory --color |always auto never"; do
    line=${c%%|*}
    got=$(timeout 30 zsh "$source_dir/tests/support/zsh-complete.zsh" "$zsh_dir" "$line" | tr '\n' ' ')
    expect zsh "$line" "${got% }" "${c#*|}"
done

# fish: its own `complete -C`; descriptions without help-text leftovers.
for c in "${cases[@]}" "pellory sync --config=pell|--config=pellory.toml" "pellory --color |always auto never"; do
    line=${c%%|*}
    got=$(fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$fish_file" "$line" | cut -f1 | sort | tr '\n' ' ')
    expect fish "$line" "${got% }" "${c#*|}"
done
got=$(fish --no-config -c 'source $argv[1]; complete -C "pellory sync --resolve-local-"' "$fish_file")
expect fish "pellory sync --resolve-local-" "$got" "--resolve-local-id	As --resolve-local, for this task only (repeatable)"
got=$(fish --no-config -c 'source $argv[1]; complete -C "pellory rebuild-state --b"' "$fish_file")
expect fish "pellory rebuild-state --b" "$got" "--bridge-id	The bridge ID to take over"

[ "$failures" = 0 ] && echo "completions: bash, zsh and fish passed"
[ "$failures" = 0 ]
