#!/usr/bin/env bash
# setup.sh [run]
# Installs every Debian package that building, running and testing vexa needs
# (with "run": only what building and running vexa-core and vexa-host need).
# Without "run" it also installs the npm packages of the EtherNet/IP peers
# (tools/enip-peers, from its package-lock.json with `npm ci`).
# Works on a bare Debian 12; does nothing when everything is already there.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  nlohmann-json3-dev libinih-dev libcivetweb-dev libxml2-dev
)
if [[ ${1:-} != run ]]; then
  packages+=(
    clang libclang-rt-14-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libcurl4-openssl-dev curl
    iproute2 util-linux procps
    libmodbus-dev mbpoll python3-pymodbus
    avahi-daemon avahi-utils dbus python3-zeroconf bind9-dnsutils
    nmap tshark nodejs python3-scapy strace
    graphviz  # scripts/docs: the pictures in docs/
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
  # tshark asks whether non-root users may capture: answer no beforehand, so
  # that the install never stops at the question.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[[ ${1:-} == run ]] && exit 0

# npm comes with some builds of Node.js and in a package of its own with
# Debian's.
if ! command -v npm >/dev/null; then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends npm
fi

# The EtherNet/IP peers (st-ethernet-ip): installed again only when the lock
# file differs from the one of the last install.
peers="$(cd "$(dirname "$0")/.." && pwd)/tools/enip-peers"
stamp="$peers/node_modules/.vexa-installed-lock.json"
if ! cmp -s "$peers/package-lock.json" "$stamp"; then
  echo "setup.sh: installing the npm packages of $peers"
  if ! (cd "$peers" && npm ci --omit=optional --no-audit --no-fund --loglevel=error); then
    echo "setup.sh: npm ci failed in $peers" >&2
    exit 1
  fi
  cp "$peers/package-lock.json" "$stamp"
fi
