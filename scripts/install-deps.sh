#!/bin/sh
# Installs the Debian packages Kelmoro needs to build, run and test.
# Quiet and quick when everything is already there; used by the Makefile and CI.
set -eu

# pkg-config finds libudev; libudev-dev lets the port watcher sleep until a
# tty device comes or goes (the build falls back to polling without it).
PACKAGES="build-essential cmake pkg-config libudev-dev \
qtbase5-dev libqt5serialport5-dev qttools5-dev qttools5-dev-tools \
xvfb xauth fonts-noto-cjk fonts-dejavu-core \
libgtest-dev libbenchmark-dev python3"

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
