#!/bin/sh
# `pellory tasks` against `pellory tasks --json` on the 100,000-line task file of engine_bench,
# interleaved, ROUNDS times each; prints wall time, user + system time and peak RSS per run.
#
#   bench/tasks_output.sh BUILD_DIR [ROUNDS]     (BUILD_DIR configured with -DPELLORY_BUILD_BENCH=ON)
set -eu
build=${1:?usage: tasks_output.sh BUILD_DIR [ROUNDS]}
rounds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/engine_bench" --write "$work/tasks.md" 100000
"$build/pellory" tasks "$work/tasks.md" > /dev/null  # warm the page cache
i=0
while [ "$i" -lt "$rounds" ]; do
    for mode in text json; do
        if [ "$mode" = json ]; then set -- --json; else set --; fi
        /usr/bin/time -f "$mode wall %e s  user %U s  sys %S s  peak %M KB" \
            "$build/pellory" tasks "$work/tasks.md" "$@" > "$work/out.$mode"
    done
    i=$((i + 1))
done
wc -c "$work/out.text" "$work/out.json"
