#!/bin/sh
# The soak (`make soak`; never part of `make test`). Three runs, each failing
# the soak if an upgrade is not verified by the simulated device or if a
# process that lives on grows once warmed up:
#  1. RUNS flasher runs back to back against ONE long-lived simulator (the
#     device stays, the flasher runs again); the simulator's report, rewritten
#     after every upgrade, must say verified for that upgrade; the
#     simulator's resident memory and open files must not grow.
#  2. A gang run: GANG devices x GANG_MIB MiB, unpaced, through ONE flasher
#     process, whose resident memory and open files are sampled every second
#     from /proc while it runs and must not grow after the warm-up.
#  3. RUNS upgrades back to back inside one process (bench/soak_sessions),
#     which samples its own memory and open files after each.
#   scripts/soak.sh BUILD
set -eu

build=${1:-build}
RUNS=${RUNS:-200}
RUN_KIB=${RUN_KIB:-16}
GANG=${GANG:-8}
GANG_MIB=${GANG_MIB:-8}
WARMUP_RUNS=20      # flasher runs before the simulator's baseline
WARMUP_S=5          # seconds of the gang run before the flasher's baseline
SLACK_KB=1024       # allocator noise allowed above a baseline

cmake --build "$build" --target kelmoro-flash kelmoro-devsim soak_sessions >"$build/soak-build.log" 2>&1 ||
    { cat "$build/soak-build.log"; exit 1; }
flash="$build/cli/kelmoro-flash"
devsim="$build/devsim/kelmoro-devsim"
work=$(mktemp -d)
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

kb() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status" 2>/dev/null; }
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
field() { sed -n "s/^  \"$2\": \(.*\),\{0,1\}$/\1/p" "$1" | sed 's/,$//'; }
now_ms() { date +%s%3N; }
fail=0

# Starts a simulator in the background; its port is the first line it prints.
start_sim() {  # name, options...
    name=$1
    shift
    "$devsim" --quiet "$@" >"$work/$name.port" 2>"$work/$name.err" &
    pids="$pids $!"
    sim_pid=$!
    i=0
    while [ ! -s "$work/$name.port" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
    sim_port=$(head -n 1 "$work/$name.port")
}

# --- 1. One device, many flasher runs ---------------------------------------
head -c $((RUN_KIB * 1024)) /dev/urandom >"$work/run.bin"
start_sim one --report "$work/one.json"
one_pid=$sim_pid
one_port=$sim_port
base_rss=0 base_fds=0 max_rss=0 min_fds=999999 max_fds=0 bad=0 unverified=0
started=$(now_ms)
n=1
while [ $n -le "$RUNS" ]; do
    if ! "$flash" -q -p "$one_port" "$work/run.bin"; then
        echo "flasher run $n failed"
        bad=$((bad + 1))
    fi
    # The verdict of this upgrade, once the simulator has written it.
    i=0
    while [ "$(field "$work/one.json" sessions 2>/dev/null)" != "$n" ] && [ $i -lt 200 ]; do
        sleep 0.01
        i=$((i + 1))
    done
    if [ "$(field "$work/one.json" sessions)" != "$n" ] || [ "$(field "$work/one.json" verified)" != true ]; then
        echo "upgrade $n not verified: $(field "$work/one.json" reason)"
        unverified=$((unverified + 1))
    fi
    rss=$(kb "$one_pid" VmRSS)
    open=$(fds "$one_pid")
    if [ $n -eq $WARMUP_RUNS ]; then
        base_rss=$rss base_fds=$open
    elif [ $n -gt $WARMUP_RUNS ]; then
        [ "$rss" -gt "$max_rss" ] && max_rss=$rss
        [ "$open" -lt "$min_fds" ] && min_fds=$open
        [ "$open" -gt "$max_fds" ] && max_fds=$open
    fi
    n=$((n + 1))
done
elapsed=$(($(now_ms) - started))
echo "1. $RUNS flasher runs of $RUN_KIB KiB against one simulator: $((RUNS - unverified)) verified, $bad failed" \
    "in $((elapsed / 1000)).$((elapsed % 1000 / 100)) s ($((elapsed / RUNS)) ms per run)"
echo "   simulator after the warm-up: resident ${base_rss} KiB at run $WARMUP_RUNS, at most ${max_rss} KiB" \
    "($((max_rss - base_rss)) KiB); open files $base_fds, then $min_fds to $max_fds"
[ $bad -eq 0 ] && [ $unverified -eq 0 ] || fail=1
if [ "$min_fds" -ne "$base_fds" ] || [ "$max_fds" -ne "$base_fds" ]; then
    echo "   FAIL: the simulator's open file count changed"
    fail=1
fi
if [ $((max_rss - base_rss)) -gt $SLACK_KB ]; then
    echo "   FAIL: the simulator's resident memory grew"
    fail=1
fi
kill "$one_pid" 2>/dev/null || true

# --- 2. Many devices, one flasher, a long run --------------------------------
head -c $((GANG_MIB * 1024 * 1024)) /dev/urandom >"$work/gang.bin"
ports=""
k=1
while [ $k -le "$GANG" ]; do
    start_sim "gang$k" --once --flash-size $((GANG_MIB * 1024 * 1024)) --report "$work/gang$k.json"
    ports="$ports -p $sim_port"
    k=$((k + 1))
done
started=$(now_ms)
# shellcheck disable=SC2086
"$flash" -q $ports "$work/gang.bin" &
flash_pid=$!
pids="$pids $flash_pid"
samples="$work/gang.samples"
: >"$samples"
while kill -0 "$flash_pid" 2>/dev/null; do
    t=$(($(now_ms) - started))
    rss=$(kb "$flash_pid" VmRSS)
    hwm=$(kb "$flash_pid" VmHWM)
    open=$(fds "$flash_pid")
    [ -n "$rss" ] && echo "$t $rss $hwm $open" >>"$samples"
    sleep 1
done
if wait "$flash_pid"; then code=0; else code=$?; fi
elapsed=$(($(now_ms) - started))
sleep 0.5  # the simulators write their reports on their way out
verified=0
k=1
while [ $k -le "$GANG" ]; do
    [ "$(field "$work/gang$k.json" verified 2>/dev/null)" = true ] && verified=$((verified + 1))
    k=$((k + 1))
done
# The baseline is the first sample after the warm-up; later samples must stay near it.
awk -v warm=$((WARMUP_S * 1000)) -v slack=$SLACK_KB '
    $1 >= warm && !base { base = 1; brss = $2; bhwm = $3; bfd = $4; mrss = $2; lo = $4; hi = $4 }
    base { if ($2 > mrss) mrss = $2; if ($4 < lo) lo = $4; if ($4 > hi) hi = $4; lhwm = $3 }
    END {
        if (!base) { print "   FAIL: the run ended within the warm-up"; exit 1 }
        printf "   flasher after %d s: resident %d KiB, then at most %d KiB (%+d KiB); peak %d -> %d KiB; open files %d, then %d to %d (%d samples)\n",
            warm / 1000, brss, mrss, mrss - brss, bhwm, lhwm, bfd, lo, hi, NR
        if (mrss - brss > slack || lhwm - bhwm > slack) { print "   FAIL: the flasher grew"; exit 1 }
        # Devices that finish first close their ports: fewer files is no leak.
        if (hi != bfd) { print "   FAIL: the flasher'"'"'s open file count grew"; exit 1 }
    }' "$samples" >"$work/gang.verdict" && gang_ok=1 || gang_ok=0
rate=$((GANG * GANG_MIB * 1024 * 1000 / (elapsed > 0 ? elapsed : 1)))
echo "2. gang run: $GANG devices x $GANG_MIB MiB, unpaced, one flasher: exit $code, $verified of $GANG verified," \
    "$((elapsed / 1000)) s (${rate} KiB/s in all)"
cat "$work/gang.verdict"
[ $code -eq 0 ] && [ $verified -eq "$GANG" ] && [ $gang_ok -eq 1 ] || fail=1

# --- 3. Many upgrades in one process -----------------------------------------
if out=$("$build/bench/soak_sessions" "$RUNS" 16384 2>&1); then s3=0; else s3=1; fi
echo "3. $(printf '%s\n' "$out" | sed '2,$s/^/   /')"
[ $s3 -eq 0 ] || fail=1

[ $fail -eq 0 ] && echo "soak: passed" || echo "soak: FAILED"
exit $fail
