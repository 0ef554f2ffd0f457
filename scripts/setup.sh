#!/usr/bin/env bash
# setup.sh [run]
# Installs every Debian package that building, running and testing vexa needs
# (with "run": only what building and running vexa-core and vexa-host need).
# Works on a bare Debian 12; does nothing when everything is already there.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  nlohmann-json3-dev libinih-dev libcivetweb-dev
)
if [[ ${1:-} != run ]]; then
  packages+=(
    clang libclang-rt-14-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libcurl4-openssl-dev curl
    iproute2 util-linux procps
    libmodbus-dev mbpoll python3-pymodbus
    avahi-daemon avahi-utils dbus python3-zeroconf bind9-dnsutils
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
