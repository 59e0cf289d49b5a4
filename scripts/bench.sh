#!/bin/sh
# Runs the benchmarks against a build folder (default: build).
set -eu
BUILD=${1:-build}
cmake --build "$BUILD" --target bench_upgrade bench_crc32 > "$BUILD/bench-build.log" 2>&1 ||
    { cat "$BUILD/bench-build.log"; exit 1; }
if [ -x "$BUILD/bench/bench_flash" ] || cmake --build "$BUILD" --target bench_flash > /dev/null 2>&1; then
    HAVE_FLASH=1
else
    HAVE_FLASH=0
fi
echo "== Check value =="
"$BUILD/bench/bench_crc32"
echo
echo "== Upgrade through the window =="
QT_QPA_PLATFORM=offscreen "$BUILD/bench/bench_upgrade"
if [ "$HAVE_FLASH" = 1 ]; then
    echo
    echo "== kelmoro-flash: several devices at once =="
    "$BUILD/bench/bench_flash"
fi
