#!/bin/sh
# make demo-window: try a whole upgrade in the window with no hardware. A
# simulated device waits on a pseudo-terminal reached through a link; the
# window starts with that link in its port box (--port), and a sample image
# is written for the file button.
#   scripts/demo-window.sh [BUILD-DIR]     (default: build)
# The link is /tmp/ttyKELMORO unless KELMORO_DEMO_LINK names another.
set -eu

BUILD=${1:-build}
APP=$BUILD/kelmoro
DEVSIM=$BUILD/devsim/kelmoro-devsim
LINK=${KELMORO_DEMO_LINK:-/tmp/ttyKELMORO}
for tool in "$APP" "$DEVSIM"; do
    if [ ! -x "$tool" ]; then
        echo "demo-window: $tool is missing; build first (make build)." >&2
        exit 1
    fi
done
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "demo-window: no display to show the window on (DISPLAY is not set)."
    echo "Start it under a virtual X server instead:"
    echo "    xvfb-run -a make demo-window      (or: xvfb-run -a $0 $BUILD)"
    exit 1
fi

NAME=demo-window
. "$(dirname "$0")/demo-lib.sh"

# Replies come 10 ms late, as from a busy device, so that the bars can be
# watched; the device keeps answering upgrades until the window is closed.
start_device --link "$LINK" --delay-ms 10

echo "== A simulated device waits on $LINK"
echo "== In the window: pick $LINK, open it, load $work/sample.bin, start."
status=0
"$APP" --port "$LINK" > "$work/window.log" 2>&1 || status=$?

kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
echo
echo "== What the device saw"
cat "$work/device.log"
if [ -s "$work/received.bin" ] && cmp -s "$work/sample.bin" "$work/received.bin"; then
    echo "== The device holds the sample image byte for byte."
fi
exit "$status"
