#!/usr/bin/env bash
# run.sh [INTERFACE] — installs what is needed, builds, and runs vexa-core in
# the foreground, waiting for a host on TCP port $VEXA_RPC_PORT (5150).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec "$root/build/core/vexa-core" "$@"
