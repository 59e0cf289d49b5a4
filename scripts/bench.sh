#!/bin/sh
# Runs the benchmarks against a build folder (default: build).
set -eu
BUILD=${1:-build}
cmake --build "$BUILD" --target bench_upgrade bench_crc32 bench_flash > "$BUILD/bench-build.log" 2>&1 ||
    { cat "$BUILD/bench-build.log"; exit 1; }
echo "== Check value =="
"$BUILD/bench/bench_crc32"
echo
echo "== Upgrade through the window =="
QT_QPA_PLATFORM=offscreen "$BUILD/bench/bench_upgrade"
echo
echo "== kelmoro-flash: several devices at once =="
"$BUILD/bench/bench_flash"
echo
echo "== The window at rest =="
./bench/idle_cpu.sh "$BUILD"
