#!/bin/sh
# Runs each fuzz target of a built fuzz tree for a while, starting from a copy
# of its seed corpus (new inputs never land in the source tree). Fails on the
# first finding, leaving the input that caused it in BUILD/fuzz-findings/.
#   scripts/fuzz.sh BUILD SECONDS TARGET...
set -eu

build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")/.." && pwd)
findings="$build/fuzz-findings"
mkdir -p "$findings"

status=0
for target in "$@"; do
    work=$(mktemp -d)
    cp "$here/fuzz/corpus/$target"/* "$work/"
    log="$build/fuzz-$target.log"
    # One input must never take long or much memory: a hang is a finding too.
    if ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=offscreen \
        "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$findings/$target-" -print_final_stats=1 "$work" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "$target: ${runs:-?} inputs in ${seconds}s, no finding"
    else
        echo "$target: FINDING (log $log, input in $findings/)"
        tail -n 40 "$log"
        status=1
    fi
    rm -rf "$work"
done
exit $status
