#!/bin/sh
# CPU the window costs while it sits idle: utime+stime of the process over a
# stretch of seconds, as a share of one core. Run twice: enumerating the ports
# on every 200 ms tick (KELMORO_POLL_PORTS=1, as before the watcher listened
# for news) and as shipped.
#   bench/idle_cpu.sh [BUILD-DIR] [SECONDS]     (defaults: build, 30)
set -eu

BUILD=${1:-build}
SECONDS_IDLE=${2:-30}
APP=$BUILD/kelmoro
[ -x "$APP" ] || { echo "idle_cpu: $APP is missing; build first." >&2; exit 1; }
HZ=$(getconf CLK_TCK)

cpu_ticks() {
    # Fields 14 and 15 of /proc/PID/stat, counted after the command name,
    # which may hold blanks but ends with the last ')'.
    sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}

measure() {
    label=$1
    shift
    env "$@" QT_QPA_PLATFORM=offscreen QT_QPA_PLATFORMTHEME= "$APP" >/dev/null 2>&1 &
    pid=$!
    sleep 2
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "idle_cpu: the window did not stay up" >&2
        exit 1
    fi
    before=$(cpu_ticks "$pid")
    sleep "$SECONDS_IDLE"
    after=$(cpu_ticks "$pid")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    awk -v l="$label" -v t=$((after - before)) -v hz="$HZ" -v s="$SECONDS_IDLE" \
        'BEGIN { printf "| %s | %.2f | %.2f%% |\n", l, t / hz, 100 * t / hz / s }'
}

echo "Idle window over ${SECONDS_IDLE} s (offscreen), CPU time and share of one core:"
echo
echo "| port watcher | CPU (s) | of one core |"
echo "|---|---|---|"
measure "enumerate every tick" KELMORO_POLL_PORTS=1
measure "enumerate on news" KELMORO_POLL_PORTS=
