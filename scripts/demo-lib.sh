# Shared by demo.sh and demo-window.sh (sourced, not run): a scratch folder
# with a sample image, and a simulated device started in the background and
# waited for. Set NAME (for messages) and DEVSIM before sourcing.

work=$(mktemp -d "${TMPDIR:-/tmp}/kelmoro-$NAME.XXXXXX")
sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The sample image: 64 KiB of random bytes, 16 sectors.
head -c 65536 /dev/urandom > "$work/sample.bin"

# start_device [--link PATH] DEVSIM-OPTIONS...: starts the simulated device,
# saving what it receives in $work/received.bin and its port in $work/port,
# and returns once the port (and the link, if one is asked for) is there.
start_device() {
    link=""
    if [ "${1:-}" = "--link" ]; then
        link=$2
    fi
    "$DEVSIM" "$@" --save "$work/received.bin" > "$work/port" 2> "$work/device.log" &
    sim_pid=$!
    tries=0
    while [ ! -s "$work/port" ] || { [ -n "$link" ] && [ ! -e "$link" ]; }; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ] || ! kill -0 "$sim_pid" 2>/dev/null; then
            echo "$NAME: the simulated device did not start:" >&2
            cat "$work/device.log" >&2
            exit 1
        fi
        sleep 0.05
    done
}
