#!/usr/bin/env bash
# run.sh [DESCRIPTION.json] [vexa-host options...]
# Installs what is needed, builds, starts vexa-core and brings a device up on
# it with vexa-host, showing the data cycle (default: examples/mock.json for
# 10 s; pass e.g. --duration 0 ... or stop with Ctrl-C). The core's log and
# the host tool's output are both shown, the core's lines prefixed "core| ".
# Environment: VEXA_RPC_PORT (5150), VEXA_RUN_SECONDS (10; 0 runs until Ctrl-C),
# VEXA_RUN_INTERFACE (the interface argument of vexa-core; none by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Only what this needs: the two programs, without tests and benchmarks, in a
# build directory of their own.
"$root/scripts/setup.sh" run
build="$root/build-run"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_BUILD_TESTS=OFF \
  -DVEXA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target vexa-core vexa-host -j"$(nproc)"

description=${1:-$root/examples/mock.json}
[[ $# -gt 0 ]] && shift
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
(cd "$workdir" && exec "$build/core/vexa-core" ${VEXA_RUN_INTERFACE:+"$VEXA_RUN_INTERFACE"}) > >(sed -u 's/^/core| /') &
core_pid=$!

"$build/host/tool/vexa-host" --show-outputs "${extra[@]}" "$description" "$@"
