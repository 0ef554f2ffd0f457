#!/usr/bin/env bash
# run.sh [DESCRIPTION.json] [vexa-host options...]
# Installs what is needed, builds, starts vexa-core and brings a device up on
# it with vexa-host, showing the data cycle (default: examples/mock.json for
# 10 s; pass e.g. --duration 0 ... or stop with Ctrl-C). The core's log and
# the host tool's output are both shown, the core's lines prefixed "core| ".
# Environment: VEXA_RPC_PORT (5150), VEXA_RUN_SECONDS (10; 0 runs until Ctrl-C),
# VEXA_RUN_INTERFACE (the interface argument of vexa-core; by default lo for
# the buses that work on an interface, PROFINET, EtherNet/IP and CC-Link, so
# the device is reachable from this machine; none for the others),
# VEXA_RUN_BIN_DIR (a build directory that holds both programs already:
# nothing is installed or built).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -n ${VEXA_RUN_BIN_DIR:-} ]]; then
  build=$VEXA_RUN_BIN_DIR
else
  # Only what this needs: the two programs, without tests and benchmarks, in
  # a build directory of their own.
  "$root/scripts/setup.sh" run
  build="$root/build-run"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_BUILD_TESTS=OFF \
    -DVEXA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target vexa-core vexa-host -j"$(nproc)"
fi

description=${1:-$root/examples/mock.json}
[[ $# -gt 0 ]] && shift

# The bus type of the description: the first "type" member (signals have a
# "datatype", not a "type").
bus=$(grep -o '"type"[[:space:]]*:[[:space:]]*"[^"]*"' "$description" 2>/dev/null | head -n 1 |
  sed 's/.*"\([^"]*\)"$/\1/' | tr 'A-Z' 'a-z' | tr -d '/_-' || true)
interface=${VEXA_RUN_INTERFACE-}
if [[ -z ${VEXA_RUN_INTERFACE+set} ]]; then
  case $bus in
    profinet | ethernetip | cclink)
      interface=lo
      echo "run.sh: vexa-core uses the interface lo (this machine only; VEXA_RUN_INTERFACE=eth0 for a real network)"
      ;;
  esac
fi
seconds=${VEXA_RUN_SECONDS:-10}
extra=()
[[ $seconds -gt 0 ]] && extra+=(--duration "$seconds")

workdir=$(mktemp -d)
core_pid=
cleanup() {
  if [[ -n $core_pid ]] && kill -0 "$core_pid" 2>/dev/null; then
    kill -TERM "$core_pid" 2>/dev/null || true
    wait "$core_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The core runs in its own working directory (it keeps its settings file
# there); its log is shown with a prefix.
(cd "$workdir" && exec "$build/app/vexa-core" ${interface:+"$interface"}) > >(sed -u 's/^/core| /') &
core_pid=$!

"$build/host/tool/vexa-host" --show-outputs "${extra[@]}" "$description" "$@"
