#!/bin/sh
# make demo: a whole upgrade with nothing attached. A simulated device on a
# pseudo-terminal receives a freshly made sample image from kelmoro-flash and
# checks it the way a real one would (length and check value).
#   scripts/demo.sh [BUILD-DIR]     (default: build)
set -eu

BUILD=${1:-build}
FLASH=$BUILD/cli/kelmoro-flash
DEVSIM=$BUILD/devsim/kelmoro-devsim
for tool in "$FLASH" "$DEVSIM"; do
    if [ ! -x "$tool" ]; then
        echo "demo: $tool is missing; build first (make build)." >&2
        exit 1
    fi
done

NAME=demo
. "$(dirname "$0")/demo-lib.sh"

# Each reply comes 20 ms late, as from a busy device, so that the progress
# can be watched; it is still well inside the tool's wait.
start_device --once --delay-ms 20 --timeout 60
port=$(head -n 1 "$work/port")

echo "== A simulated device waits on $port"
echo "== kelmoro-flash -p $port sample.bin"
flash_status=0
"$FLASH" -p "$port" "$work/sample.bin" || flash_status=$?

sim_status=0
wait "$sim_pid" || sim_status=$?
sim_pid=""
echo
echo "== What the device saw"
cat "$work/device.log"

if [ "$flash_status" -ne 0 ]; then
    echo "demo: kelmoro-flash ended with exit code $flash_status." >&2
    exit 1
fi
if [ "$sim_status" -ne 0 ] || ! cmp -s "$work/sample.bin" "$work/received.bin"; then
    echo "demo: the device did not verify the image." >&2
    exit 1
fi
echo "== The device holds the sample image byte for byte: the upgrade is verified."
