#!/bin/sh
# Installs the Debian packages Kelmoro needs to build, run, test and package.
# Quiet and quick when everything is already there; used by the Makefile and CI.
set -eu

# build-essential cmake       compilers, make and CMake
# pkg-config libudev-dev      the window's port watcher and kelmoro-flash --watch hear of
#                             serial ports coming and going (both fall back without them)
# qtbase5-dev                 Qt Core, Gui, Widgets and Test
# libqt5serialport5-dev       Qt Serial Port
# qttools5-dev qttools5-dev-tools   Linguist: the translation catalogues
# xvfb xauth                  xvfb-run: the window without a display (make run's hint)
# fonts-noto-cjk              the CJK face of the toolbox picture (make images)
# fonts-dejavu-core           a font for the offscreen windows of the tests and screenshots
# libbenchmark-dev            bench/bench_crc32 (make bench; skipped when missing)
# help2man                    the manual pages, made from each program's --help
# dpkg-dev                    dpkg-shlibdeps: the package's Depends (make package)
# lintian                     the package test checks the .deb with it
# desktop-file-utils          desktop-file-validate, in the package test
# man-db                      man -l renders the manual pages in the package test
# file                        the package test checks the programs are stripped
# util-linux                  setpriv: the settings test drops root to nobody
# binutils                    objcopy: the firmware-file tests make HEX, S-record and ELF files
# clang libclang-rt-14-dev    the fuzz build: libFuzzer with the address and UB sanitizers
PACKAGES="build-essential cmake pkg-config libudev-dev \
qtbase5-dev libqt5serialport5-dev qttools5-dev qttools5-dev-tools \
xvfb xauth fonts-noto-cjk fonts-dejavu-core \
libbenchmark-dev \
help2man dpkg-dev lintian desktop-file-utils man-db file util-linux \
binutils clang libclang-rt-14-dev"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

echo "Installing missing packages:$missing"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
