#!/usr/bin/env bash
# test.sh — installs what is needed, then builds and runs every test:
#   1. the normal build and the whole ctest suite,
#   2. the same with AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. the libFuzzer targets (clang), each for a bounded time.
# Environment: VEXA_FUZZ_SECONDS (default 20) per fuzz target; set it to 0 to
# skip fuzzing. VEXA_SKIP_SANITIZE=1 skips the sanitizer pass.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/setup.sh"

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  echo "=== build $dir $*"
  "$root/scripts/build.sh" "$dir" "$@"
  echo "=== test $dir"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300)
}

run_suite "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [[ ${VEXA_SKIP_SANITIZE:-0} != 1 ]]; then
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  run_suite "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DVEXA_SANITIZE=ON -DVEXA_BUILD_BENCH=OFF
fi

fuzz_seconds=${VEXA_FUZZ_SECONDS:-20}
if [[ $fuzz_seconds -gt 0 ]]; then
  echo "=== fuzz (${fuzz_seconds}s per target)"
  CC=clang CXX=clang++ "$root/scripts/build.sh" "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_ENABLE_FUZZING=ON
  for target in "$root"/build-fuzz/fuzz/fuzz_*; do
    [[ -x $target ]] || continue
    name=$(basename "$target")
    work=$(mktemp -d)
    seeds="$root/fuzz/corpus/$name"
    echo "--- $name"
    dirs=("$work")
    [[ -d $seeds ]] && dirs+=("$seeds")
    "$target" -max_total_time="$fuzz_seconds" -max_len=4096 -print_final_stats=1 "${dirs[@]}" 2>&1 | tail -n 15
    status=${PIPESTATUS[0]}
    rm -rf "$work"
    if [[ $status -ne 0 ]]; then
      echo "fuzz target $name failed" >&2
      exit 1
    fi
  done
fi
echo "=== all tests passed"
