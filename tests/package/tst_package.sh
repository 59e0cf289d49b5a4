#!/bin/bash
# The Debian package as a user gets it: made by CPack, unpacked into a scratch
# root, and everything in it run from there.
#   tst_package.sh CPACK CPACK-CONFIG VERSION WORK-DIR
set -u
cpack=$1 config=$2 version=$3 work=$4

passed=0 failed=0
pass() { echo "PASS   : $1"; passed=$((passed + 1)); }
fail() { echo "FAIL!  : $1"; failed=$((failed + 1)); }
fatal() { echo "FAIL!  : $1"; [ -n "${2:-}" ] && cat "$2"; exit 1; }
# check NAME COMMAND...: passes when the command does.
check() {
    local name=$1
    shift
    if "$@"; then pass "$name"; else fail "$name"; fi
}

rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
root=$work/root
bin=$root/usr/bin
share=$root/usr/share
programs="kelmoro kelmoro-flash kelmoro-devsim"

# --- The package ----------------------------------------------------------
"$cpack" -G DEB --config "$config" -B "$work/out" > cpack.log 2>&1 || fatal "cpack" cpack.log
deb=$work/out/kelmoro_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fatal "no $(basename "$deb"); cpack made: $(ls "$work/out")"
dpkg-deb -x "$deb" "$root" || fatal "dpkg-deb -x"

depends=$(dpkg-deb -f "$deb" Depends)
check "Depends names the shared libraries ($depends)" \
    grep -qE 'libc6.*libqt5core5a.*libqt5serialport5.*libqt5widgets5' <<< "$depends"

lintian --fail-on error,warning "$deb" > lintian.log 2>&1
check "lintian: no error and no warning" test $? -eq 0
grep -E '^[EW]:' lintian.log

# --- The programs -------------------------------------------------------
for p in $programs; do
    # No display at all: --version must not need one.
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$bin/$p" --version 2>&1)
    code=$?
    check "$p --version: '$out'" \
        grep -qxE "$p ${version//./\\.}( \([^)]+\))?" <<< "$out"
    check "$p --version exits 0" test "$code" -eq 0
    check "$p is stripped" grep -q ', stripped' <<< "$(file -b "$bin/$p")"
done

# A bad option is a usage error (2), not a failed upgrade (1).
"$bin/kelmoro-devsim" --bogus > /dev/null 2>&1
code=$?
check "kelmoro-devsim --bogus exits 2 (got $code)" test "$code" -eq 2

# Without a display the window says what is missing instead of aborting.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bin/kelmoro" 2>&1)
code=$?
check "kelmoro without a display exits 1 (got $code)" test "$code" -eq 1
check "kelmoro without a display says so: '$out'" \
    grep -qF "kelmoro: no display to show the window on (DISPLAY is not set)." <<< "$out"

# The installed flasher upgrades the installed simulator, which checks the
# image (length and check value) and reports it verified.
head -c 20000 /dev/urandom > sample.bin
"$bin/kelmoro-devsim" --once --timeout 60 --report report.json --save received.bin \
    > port 2> device.log &
sim=$!
for _ in $(seq 200); do
    [ -s port ] || ! kill -0 "$sim" 2> /dev/null && break
    sleep 0.05
done
flash_code=1
if [ -s port ]; then
    "$bin/kelmoro-flash" -q -p "$(head -n 1 port)" sample.bin > flash.log 2>&1
    flash_code=$?
fi
wait "$sim"
sim_code=$?
check "kelmoro-flash exits 0 (see $work/flash.log)" test "$flash_code" -eq 0
check "kelmoro-devsim exits 0 (see $work/device.log)" test "$sim_code" -eq 0
check "the device reports the image verified" grep -q '"verified": true' report.json
check "the device holds the image byte for byte" cmp -s sample.bin received.bin

# --- Desktop entry and icons --------------------------------------------
desktop=$share/applications/kelmoro.desktop
validation=$(desktop-file-validate "$desktop" 2>&1)
check "desktop-file-validate: ${validation:-clean}" test -z "$validation"
for key in Name Name[ru] Comment Comment[ru]; do
    check "desktop entry: $key" grep -qxF "$key" <<< "$(cut -d= -f1 "$desktop")"
done
check "desktop entry: categories" grep -qx 'Categories=Development;Electronics;' "$desktop"
# Started from the menu, the window keeps its debug lines (every frame) out
# of the session's log; started in a terminal it writes them as ever.
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
check "desktop entry starts kelmoro quietly ($exec_line)" test "$exec_line" = "kelmoro --quiet"
window_log() {
    mkdir -p -m 0700 "$work/runtime"
    (cd "$work" && HOME=$work/home XDG_RUNTIME_DIR=$work/runtime QT_QPA_PLATFORM=offscreen \
        QT_QPA_PLATFORMTHEME= timeout 3 "$@" 2>&1 >/dev/null)
}
menu_lines=$(window_log "$bin/kelmoro" --quiet)
terminal_lines=$(window_log "$bin/kelmoro")
check "window from the menu: no debug lines ('${menu_lines:0:80}')" test -z "$menu_lines"
check "window from a terminal: its debug lines" test -n "$terminal_lines"
for size in 16 22 24 32 48 64 128 256; do
    icon=$share/icons/hicolor/${size}x${size}/apps/kelmoro.png
    check "icon ${size}x${size}" \
        grep -q "^PNG image data, $size x $size," <<< "$(file -b "$icon" 2> /dev/null)"
done

# --- Manual pages -------------------------------------------------------
for p in $programs; do
    page=$share/man/man1/$p.1.gz
    # No hyphenation or justification, so option names stay whole.
    text=$(LC_ALL=C MANWIDTH=200 man --nh --nj -l "$page" 2> man-$p.err)
    check "man -l $p: NAME line" grep -qE "^ +$p - " <<< "$text"
    check "man -l $p: version $version" grep -qF "$p $version" <<< "$text"
    [ -s man-$p.err ] && fail "man -l $p: $(cat man-$p.err)"
    # The option column of each option line: what comes before the description.
    options=$("$bin/$p" --help | grep -E '^ +-' | sed -E 's/^ +//; s/  .*//' |
        grep -oE -- '(^|[ ,])--?[A-Za-z][A-Za-z0-9-]*' | tr -d ' ,' | sort -u)
    [ -n "$options" ] || fail "$p --help lists no option"
    missing=""
    for o in $options; do
        grep -qE -- "(^|[^A-Za-z0-9-])$o([^A-Za-z0-9-]|$)" <<< "$text" || missing="$missing $o"
    done
    check "the manual of $p names every option of its --help${missing:+ (missing:$missing)}" \
        test -z "$missing"
done

# --- Bash completion ----------------------------------------------------
touch firmware.bin
completion=$share/bash-completion/completions/kelmoro-flash
# complete WORD...: what the completion offers for the last word, sorted.
complete_words() {
    bash -c 'source "$1" || exit 1
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        _kelmoro_flash
        printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$completion" kelmoro-flash "$@"
}
while IFS='|' read -r words expected; do
    eval "set -- $words"
    got=$(complete_words "$@")
    check "completion of [$words]: '${got% }'" test "${got% }" = "$expected"
done << 'CASES'
--pa|--packet --parity
--packet ''|512 64
--parity ''|even none odd
-p /dev/tty --data-bits ''|7 8
-p /dev/ttyS0 fir|firmware.bin
--co|--connect-timeout --count
--format ''|auto bin hex srec
-p ./fir|./firmware.bin
--info -p /dev/ttyS0 fir|
CASES
# Every long option the flasher's help names is offered.
offered=$(complete_words --)
for option in $("$bin/kelmoro-flash" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    check "completion offers $option" grep -qw -- "$option" <<< "$offered"
done
ports=$(complete_words -p /dev/tt)
# The controlling terminal and the virtual consoles are never a serial line.
check "completion of a port leaves out /dev/tty and the consoles: '$ports'" \
    test -z "$(tr ' ' '\n' <<< "$ports" | grep -E '^/dev/tty([0-9]+)?$')"
if [ -e /dev/ttyS0 ]; then
    check "completion of a port offers /dev/ttyS0" grep -qx /dev/ttyS0 <<< "${ports// /$'\n'}"
fi
check "completion of a port offers devices only: '$ports'" \
    test -z "$(tr ' ' '\n' <<< "$ports" | grep -v '^$' | grep -v '^/dev/tty')"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
