#!/bin/sh
# Writes the bash, zsh and fish completions of `pellory` from the program's own --help texts,
# so they offer exactly the commands and options the build has:
#   generate.sh PELLORY OUTDIR   ->   OUTDIR/pellory.bash OUTDIR/_pellory OUTDIR/pellory.fish
# An option whose value is a FILE, and a positional argument named FILE or *_FILE, complete
# file names; other values complete nothing.
set -eu
PELLORY=$1
OUT=$2
mkdir -p "$OUT"
# Fields are separated by the unit separator: a tab is white space to `read`, which would
# merge empty fields.
US=$(printf '\037')

# The help text of the program or a command as records:
#   cmd US name US description            (top level: the commands)
#   opt US short US long US VALUE US description
#   pos US NAME
parse() {
    "$PELLORY" "$@" --help | awk -v OFS="$US" '
        /^[A-Z][A-Za-z]*:$/ { section = $0; next }
        /^$/ { section = ""; next }
        section == "Subcommands:" && /^  [a-z]/ {
            name = $1
            desc = $0; sub(/^  [^ ]+ +/, "", desc)
            print "cmd", name, desc
        }
        section == "Options:" && /^  -/ {
            line = substr($0, 3)
            names = line; sub(/ .*/, "", names)
            rest = substr(line, length(names) + 1)
            value = ""
            if (rest ~ /^ [A-Z]/) { value = substr(rest, 2); sub(/ .*/, "", value); sub(/=.*/, "", value) }
            desc = rest; if (desc ~ /^ [A-Z]/) sub(/^ [^ ]+/, "", desc)
            sub(/^ +/, "", desc)
            n = split(names, parts, ",")
            short = ""; long = ""
            for (i = 1; i <= n; i++) {
                if (parts[i] ~ /^--/) long = substr(parts[i], 3)
                else short = substr(parts[i], 2)
            }
            print "opt", short, long, value, desc
        }
        section == "Positionals:" && /^  [A-Z]/ { print "pos", $1 }
    '
}

# Text for the inside of single quotes in sh and zsh ('\'' for a quote); zsh's _arguments also
# needs "[", "]" and ":" escaped inside an option description.
sq() { printf '%s' "$1" | sed "s/'/'\\\\''/g"; }
zdesc() { sq "$1" | sed 's/\([]:[]\)/\\\1/g'; }
# Fish: inside single quotes only "\" and "'" are special.
fq() { printf '%s' "$1" | sed "s/\\\\/\\\\\\\\/g; s/'/\\\\'/g"; }

COMMANDS=$(parse | awk -F "$US" '$1 == "cmd" { print $2 }')
TOP=$(parse)

# --- bash ---------------------------------------------------------------------------------
{
    echo "# bash completion for pellory (generated from its --help)"
    echo "_pellory() {"
    echo '    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}'
    echo '    local command="" i'
    echo '    for ((i = 1; i < COMP_CWORD; i++)); do'
    echo '        case ${COMP_WORDS[i]} in -*) ;; *) command=${COMP_WORDS[i]}; break ;; esac'
    echo '    done'
    echo '    local options="" file_options="" value_options="" files=""'
    echo '    case $command in'
    top_opts=$(printf '%s\n' "$TOP" | awk -F "$US" '$1 == "opt" { if ($2 != "") printf "-%s ", $2; if ($3 != "") printf "--%s ", $3 }')
    echo "        \"\") COMPREPLY=(\$(compgen -W \"$(echo $COMMANDS) ${top_opts% }\" -- \"\$cur\")); return ;;"
    for c in $COMMANDS; do
        usage=$(parse "$c")
        opts=$(printf '%s\n' "$usage" | awk -F "$US" '$1 == "opt" { if ($2 != "") printf "-%s ", $2; if ($3 != "") printf "--%s ", $3 }')
        fopts=$(printf '%s\n' "$usage" | awk -F "$US" '$1 == "opt" && $4 == "FILE" { if ($2 != "") printf "-%s ", $2; if ($3 != "") printf "--%s ", $3 }')
        vopts=$(printf '%s\n' "$usage" | awk -F "$US" '$1 == "opt" && $4 != "" && $4 != "FILE" { if ($2 != "") printf "-%s ", $2; if ($3 != "") printf "--%s ", $3 }')
        files=$(printf '%s\n' "$usage" | awk -F "$US" '$1 == "pos" && ($2 == "FILE" || $2 ~ /_FILE$/) { print "yes"; exit }')
        echo "        $c) options=\"${opts% }\" file_options=\"${fopts% }\" value_options=\"${vopts% }\" files=\"$files\" ;;"
    done
    echo '        *) return ;;'
    echo '    esac'
    echo '    case " $file_options " in *" $prev "*) [ -n "$prev" ] && { compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")); return; } ;; esac'
    echo '    case " $value_options " in *" $prev "*) [ -n "$prev" ] && return ;; esac'
    echo '    if [[ $cur == -* || -z $files ]]; then'
    echo '        COMPREPLY=($(compgen -W "$options" -- "$cur"))'
    echo '    else'
    echo "        compopt -o filenames 2>/dev/null"
    echo '        COMPREPLY=($(compgen -f -- "$cur"))'
    echo '    fi'
    echo '}'
    echo 'complete -F _pellory pellory'
} > "$OUT/pellory.bash"

# --- zsh ----------------------------------------------------------------------------------
{
    echo "#compdef pellory"
    echo "# zsh completion for pellory (generated from its --help)"
    echo "_pellory() {"
    echo "    local curcontext=\$curcontext state line"
    echo "    local -a commands"
    echo "    commands=("
    printf '%s\n' "$TOP" | while IFS="$US" read -r kind name desc; do
        [ "$kind" = cmd ] || continue
        echo "        '$name:$(sq "$desc")'"
    done
    echo "    )"
    echo "    _arguments -C \\"
    printf '%s\n' "$TOP" | while IFS="$US" read -r kind short long value desc; do
        [ "$kind" = opt ] || continue
        [ -n "$short" ] && echo "        '(- *)-$short[$(zdesc "$desc")]' \\"
        [ -n "$long" ] && echo "        '(- *)--$long[$(zdesc "$desc")]' \\"
    done
    echo "        '1:command:->command' '*::argument:->argument'"
    echo "    case \$state in"
    echo "        command) _describe -t commands command commands ;;"
    echo "        argument)"
    echo "            case \$line[1] in"
    for c in $COMMANDS; do
        echo "                $c) _arguments \\"
        parse "$c" | while IFS="$US" read -r kind short long value desc; do
            case $kind in
            opt)
                action=""
                if [ -n "$value" ]; then
                    if [ "$value" = FILE ]; then action=":$(printf '%s' "$value" | tr 'A-Z' 'a-z'):_files"
                    else action=":$(printf '%s' "$value" | tr 'A-Z' 'a-z'):"; fi
                fi
                if [ -n "$short" ] && [ -n "$long" ]; then
                    echo "                    '(-$short --$long)'{-$short,--$long}'[$(zdesc "$desc")]$action' \\"
                elif [ -n "$long" ]; then
                    echo "                    '--$long[$(zdesc "$desc")]$action' \\"
                else
                    echo "                    '-$short[$(zdesc "$desc")]$action' \\"
                fi
                ;;
            pos)
                lower=$(printf '%s' "$short" | tr 'A-Z_' 'a-z ')
                case $short in
                FILE | *_FILE) echo "                    ':$lower:_files' \\" ;;
                *) echo "                    ':$lower:' \\" ;;
                esac
                ;;
            esac
        done
        echo "                    ;;"
    done
    echo "            esac"
    echo "            ;;"
    echo "    esac"
    echo "}"
    echo '_pellory "$@"'
} > "$OUT/_pellory"

# --- fish ---------------------------------------------------------------------------------
{
    echo "# fish completion for pellory (generated from its --help)"
    echo "complete -c pellory -f"
    printf '%s\n' "$TOP" | while IFS="$US" read -r kind a b c d; do
        case $kind in
        cmd) echo "complete -c pellory -n __fish_use_subcommand -a $a -d '$(fq "$b")'" ;;
        opt)
            flags=""
            [ -n "$a" ] && flags="$flags -s $a"
            [ -n "$b" ] && flags="$flags -l $b"
            echo "complete -c pellory -n __fish_use_subcommand$flags -d '$(fq "$d")'"
            ;;
        esac
    done
    for c in $COMMANDS; do
        cond="'__fish_seen_subcommand_from $c'"
        parse "$c" | while IFS="$US" read -r kind short long value desc; do
            case $kind in
            opt)
                flags=""
                [ -n "$short" ] && flags="$flags -s $short"
                [ -n "$long" ] && flags="$flags -l $long"
                if [ "$value" = FILE ]; then flags="$flags -r -F"
                elif [ -n "$value" ]; then flags="$flags -x"; fi
                echo "complete -c pellory -n $cond$flags -d '$(fq "$desc")'"
                ;;
            pos)
                case $short in FILE | *_FILE) echo "complete -c pellory -n $cond -F" ;; esac
                ;;
            esac
        done
    done
} > "$OUT/pellory.fish"
