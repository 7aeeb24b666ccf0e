#!/usr/bin/env zsh
# Prints the matches zsh's completion offers for a command line, one per line, sorted:
#   zsh-complete.zsh FPATH_DIR 'pellory sync --ver'
# An interactive zsh without any user configuration runs in a pseudo-terminal (zpty), loads
# the completions from FPATH_DIR, and completes the line with compadd wrapped so that it
# prints what it is given.
zmodload zsh/zpty || exit 1
scratch=$(mktemp -d)
trap 'rm -rf $scratch' EXIT
zpty z ZDOTDIR=$scratch zsh -f -i
zpty -w z "fpath=($1 \$fpath); autoload -U compinit; compinit -u -d $scratch/zcompdump"
zpty -w z "bindkey '^I' complete-word"
# The marker is written in two pieces so that the echo of this very line never matches.
zpty -w z 'compadd () { [[ ${@[1,-1]} == *-(O|A|D)\ * ]] && { builtin compadd "$@"; return $? }; typeset -a hits; builtin compadd -A hits "$@"; local h; for h in $hits; do echo -E - "<<""match>>$h"; done }'
zpty -w z 'comppostfuncs=( exit )'
zpty -n -w z "$2"$'\t'
out=""
integer i
for i in {1..100}; do
    while zpty -r -t z chunk 2>/dev/null; do out+=$chunk; done
    zpty -t z 2>/dev/null || break
    sleep 0.1
done
zpty -d z 2>/dev/null
print -r -- "$out" | tr -d '\r' | grep -a '<<match>>' | sed 's/.*<<match>>//' | sort -u
