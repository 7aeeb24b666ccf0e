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
#   cmd US name US description            (its commands)
#   opt US short US long US VALUE US description US choices (comma-separated, or empty)
#   pos US NAME
# An option's description is what follows its names and value after a run of spaces, or the
# next line when the names fill the column; CLI11's "..." and "REQUIRED" marks are no part of it.
parse() {
    "$PELLORY" "$@" --help | awk -v OFS="$US" '
        function flush() { if (pending) print "opt", p_short, p_long, p_value, p_desc, p_choices; pending = 0 }
        /^[A-Z][A-Za-z]*:$/ { flush(); section = $0; next }
        /^$/ { flush(); section = ""; next }
        section == "Subcommands:" && /^  [a-z]/ {
            name = $1
            desc = $0; sub(/^  [^ ]+ +/, "", desc)
            print "cmd", name, desc
        }
        section == "Options:" && /^  -/ {
            flush()
            line = substr($0, 3)
            split_at = index(line, "  ")
            usage = split_at ? substr(line, 1, split_at - 1) : line
            desc = split_at ? substr(line, split_at) : ""
            sub(/^ +/, "", desc)
            names = usage; sub(/ .*/, "", names)
            rest = substr(usage, length(names) + 2)
            value = ""; choices = ""
            # CLI11 writes "Excludes: --other" and "Needs: --other" where a value name would
            # stand; those are no values.
            if (rest ~ /^[A-Z]/ && rest !~ /^(Excludes|Needs):/) {
                value = rest; sub(/ .*/, "", value)
                if (value ~ /:\{/) { choices = value; sub(/^[^{]*\{/, "", choices); sub(/\}.*/, "", choices) }
                sub(/[:=].*/, "", value)
            }
            n = split(names, parts, ",")
            p_short = ""; p_long = ""
            for (i = 1; i <= n; i++) {
                if (parts[i] ~ /^--/) p_long = substr(parts[i], 3)
                else p_short = substr(parts[i], 2)
            }
            p_value = value; p_desc = desc; p_choices = choices; pending = 1
            next
        }
        section == "Options:" && pending && p_desc == "" && /^   +[^ ]/ {
            p_desc = $0; sub(/^ +/, "", p_desc)
            next
        }
        section == "Positionals:" && /^  [A-Z]/ { print "pos", $1 }
        END { flush() }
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
# The global options (accepted before or after the command), without --help and --version,
# which only make sense alone.
GLOBAL=$(printf '%s\n' "$TOP" | awk -F "$US" '$1 == "opt" && $3 != "help" && $3 != "version"')
# A command's records without the global options its --help lists as well: those come once,
# from GLOBAL, wherever they are added.
GLOBAL_LONGS=$(printf '%s\n' "$GLOBAL" | awk -F "$US" '{ printf " %s ", $3 }')
command_records() {
    parse "$@" | awk -F "$US" -v globals="$GLOBAL_LONGS" '
        $1 != "opt" || $3 == "help" || index(globals, " " $3 " ") == 0'
}
# The commands of a command ("password set"), one per line.
inner() { parse "$1" | awk -F "$US" '$1 == "cmd" { print $2 }'; }

# A records' option words: "-c --config".
words_of() { awk -F "$US" -v want="$1" '$1 == "opt" && (want == "all" || (want == "file" && $4 == "FILE") || (want == "value" && $4 != "" && $4 != "FILE")) { if ($2 != "") printf "-%s ", $2; if ($3 != "") printf "--%s ", $3 }'; }

# --- bash ---------------------------------------------------------------------------------
bash_case() { # KEY RECORDS: one case of the bash function, for "command/subcommand"
    key=$1
    records=$(printf '%s\n%s\n' "$2" "$GLOBAL")
    opts=$(printf '%s\n' "$records" | words_of all)
    fopts=$(printf '%s\n' "$records" | words_of file)
    vopts=$(printf '%s\n' "$records" | words_of value)
    files=$(printf '%s\n' "$records" | awk -F "$US" '$1 == "pos" && ($2 == "FILE" || $2 ~ /_FILE$/) { print "yes"; exit }')
    subs=$(printf '%s\n' "$records" | awk -F "$US" '$1 == "cmd" { printf "%s ", $2 }')
    echo "        $key) options=\"${opts% }\" file_options=\"${fopts% }\" value_options=\"${vopts% }\" files=\"$files\" words=\"${subs% }\" ;;"
}
{
    echo "# bash completion for pellory (generated from its --help)"
    echo "_pellory() {"
    echo '    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} before=""'
    echo '    ((COMP_CWORD > 1)) && before=${COMP_WORDS[COMP_CWORD-2]}'
    echo '    # "--config=FILE": bash splits the word at "=".'
    echo '    if [[ $cur == "=" ]]; then cur=""; elif [[ $prev == "=" ]]; then prev=$before; fi'
    echo '    local command="" sub="" i word skip=""'
    echo '    for ((i = 1; i < COMP_CWORD; i++)); do'
    echo '        word=${COMP_WORDS[i]}'
    echo '        if [[ -n $skip ]]; then skip=""; continue; fi'
    echo '        case $word in'
    echo '            =) skip=1 ;;'
    gvopts=$(printf '%s\n' "$GLOBAL" | words_of value)
    [ -n "$gvopts" ] && echo "            $(echo $gvopts | tr ' ' '|')) skip=1 ;;"
    echo '            -*) ;;'
    echo '            *) if [[ -z $command ]]; then command=$word; elif [[ -z $sub ]]; then sub=$word; fi ;;'
    echo '        esac'
    echo '    done'
    echo '    local options="" file_options="" value_options="" files="" words=""'
    echo '    case $command/$sub in'
    bash_case "/" "$(printf '%s\n' "$TOP" | awk -F "$US" '$1 != "opt" || $3 == "help" || $3 == "version"')"
    for c in $COMMANDS; do
        subs=$(inner "$c")
        if [ -n "$subs" ]; then
            bash_case "$c/" "$(command_records "$c")"
            for sc in $subs; do bash_case "$c/$sc" "$(command_records "$c" "$sc")"; done
        else
            bash_case "$c/*" "$(command_records "$c")"
        fi
    done
    echo '        *) return ;;'
    echo '    esac'
    echo '    case $prev in'
    printf '%s\n' "$TOP" "$GLOBAL" | awk -F "$US" '$1 == "opt" && $6 != "" { gsub(",", " ", $6); printf "        --%s) COMPREPLY=($(compgen -W \"%s\" -- \"$cur\")); return ;;\n", $3, $6 }' | sort -u
    echo '    esac'
    echo '    case " $file_options " in *" $prev "*) [ -n "$prev" ] && { compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")); return; } ;; esac'
    echo '    case " $value_options " in *" $prev "*) [ -n "$prev" ] && return ;; esac'
    echo '    if [[ $cur == -* ]]; then'
    echo '        COMPREPLY=($(compgen -W "$options" -- "$cur"))'
    echo '    elif [[ -n $words ]]; then'
    echo '        COMPREPLY=($(compgen -W "$words" -- "$cur"))'
    echo '    elif [[ -n $files ]]; then'
    echo "        compopt -o filenames 2>/dev/null"
    echo '        COMPREPLY=($(compgen -f -- "$cur"))'
    echo '    else'
    echo '        COMPREPLY=($(compgen -W "$options" -- "$cur"))'
    echo '    fi'
    echo '}'
    echo 'complete -F _pellory pellory'
} > "$OUT/pellory.bash"

# --- zsh ----------------------------------------------------------------------------------
zsh_option_entries() { # records on standard input -> one _arguments entry per line
    while IFS="$US" read -r kind short long value desc choices; do
        [ "$kind" = opt ] || continue
        action=""
        if [ -n "$value" ]; then
            lower=$(printf '%s' "$value" | tr 'A-Z' 'a-z')
            if [ "$value" = FILE ]; then action=":$lower:_files"
            elif [ -n "$choices" ]; then action=":$lower:($(printf '%s' "$choices" | tr ',' ' '))"
            else action=":$lower:"; fi
        fi
        eq=""
        [ -n "$value" ] && [ -n "$long" ] && eq="="
        if [ -n "$short" ] && [ -n "$long" ]; then
            echo "'(-$short --$long)'{-$short,--$long$eq}'[$(zdesc "$desc")]$action'"
        elif [ -n "$long" ]; then
            echo "'--$long$eq[$(zdesc "$desc")]$action'"
        else
            echo "'-$short[$(zdesc "$desc")]$action'"
        fi
    done
}
zsh_positionals() {
    while IFS="$US" read -r kind name rest; do
        [ "$kind" = pos ] || continue
        lower=$(printf '%s' "$name" | tr 'A-Z_' 'a-z ')
        case $name in
        FILE | *_FILE) echo "':$lower:_files'" ;;
        *) echo "':$lower:'" ;;
        esac
    done
}
zsh_arguments() { # INDENT RECORDS
    indent=$1
    echo "${indent}_arguments \\"
    { printf '%s\n' "$2" | zsh_option_entries; printf '%s\n' "$GLOBAL" | zsh_option_entries
      printf '%s\n' "$2" | zsh_positionals; } | sed "s/^/$indent    /; s/\$/ \\\\/"
    echo "$indent    && return 0"
}
zsh_describe() { # INDENT TAG RECORDS
    echo "$1local -a commands"
    echo "$1commands=("
    printf '%s\n' "$3" | while IFS="$US" read -r kind name desc; do
        [ "$kind" = cmd ] || continue
        echo "$1    '$name:$(sq "$desc")'"
    done
    echo "$1)"
    echo "$1_describe -t commands '$2' commands"
}
{
    echo "#compdef pellory"
    echo "# zsh completion for pellory (generated from its --help)"
    echo "_pellory() {"
    echo "    local curcontext=\$curcontext state line"
    echo "    _arguments -C \\"
    printf '%s\n' "$TOP" | awk -F "$US" '$1 == "opt" && ($3 == "help" || $3 == "version")' |
        zsh_option_entries | sed "s/^'([^)]*)'/''/; s/^'/'(- *)/; s/^/        /; s/\$/ \\\\/"
    printf '%s\n' "$GLOBAL" | zsh_option_entries | sed "s/^/        /; s/\$/ \\\\/"
    echo "        '1:command:->command' '*::argument:->argument'"
    echo "    case \$state in"
    echo "        command)"
    zsh_describe "            " command "$TOP"
    echo "            ;;"
    echo "        argument)"
    echo "            case \$words[1] in"
    for c in $COMMANDS; do
        echo "                $c)"
        subs=$(inner "$c")
        if [ -n "$subs" ]; then
            echo "                    if (( CURRENT == 2 )); then"
            zsh_describe "                        " "$c command" "$(command_records "$c")"
            echo "                        return"
            echo "                    fi"
            echo "                    shift words; (( CURRENT-- ))"
            echo "                    case \$words[1] in"
            for sc in $subs; do
                echo "                        $sc)"
                zsh_arguments "                            " "$(command_records "$c" "$sc")"
                echo "                            ;;"
            done
            echo "                    esac"
        else
            zsh_arguments "                    " "$(command_records "$c")"
        fi
        echo "                    ;;"
    done
    echo "            esac"
    echo "            ;;"
    echo "    esac"
    echo "}"
    echo '_pellory "$@"'
} > "$OUT/_pellory"

# --- fish ---------------------------------------------------------------------------------
fish_option() { # CONDITION, records on standard input
    while IFS="$US" read -r kind short long value desc choices; do
        [ "$kind" = opt ] || continue
        flags=""
        [ -n "$short" ] && flags="$flags -s $short"
        [ -n "$long" ] && flags="$flags -l $long"
        if [ "$value" = FILE ]; then flags="$flags -r -F"
        elif [ -n "$choices" ]; then flags="$flags -x -a '$(printf '%s' "$choices" | tr ',' ' ')'"
        elif [ -n "$value" ]; then flags="$flags -x"; fi
        echo "complete -c pellory$1$flags -d '$(fq "$desc")'"
    done
}
{
    echo "# fish completion for pellory (generated from its --help)"
    echo "complete -c pellory -f"
    printf '%s\n' "$TOP" | while IFS="$US" read -r kind a b c d; do
        [ "$kind" = cmd ] && echo "complete -c pellory -n __fish_use_subcommand -a $a -d '$(fq "$b")'"
    done
    printf '%s\n' "$TOP" | awk -F "$US" '$1 == "opt" && ($3 == "help" || $3 == "version")' |
        fish_option " -n __fish_use_subcommand"
    # The global options, before or after the command.
    printf '%s\n' "$GLOBAL" | fish_option ""
    for c in $COMMANDS; do
        subs=$(inner "$c")
        if [ -n "$subs" ]; then
            list=$(echo $subs)
            command_records "$c" | while IFS="$US" read -r kind a b rest; do
                [ "$kind" = cmd ] &&
                    echo "complete -c pellory -n '__fish_seen_subcommand_from $c; and not __fish_seen_subcommand_from $list' -a $a -d '$(fq "$b")'"
            done
            for sc in $subs; do
                command_records "$c" "$sc" | fish_option " -n '__fish_seen_subcommand_from $c; and __fish_seen_subcommand_from $sc'"
            done
            continue
        fi
        cond=" -n '__fish_seen_subcommand_from $c'"
        command_records "$c" | fish_option "$cond"
        command_records "$c" | while IFS="$US" read -r kind name rest; do
            [ "$kind" = pos ] || continue
            case $name in FILE | *_FILE) echo "complete -c pellory$cond -F" ;; esac
        done
    done
} > "$OUT/pellory.fish"
