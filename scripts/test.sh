#!/usr/bin/env bash
# test.sh — installs what is needed, then builds and runs every test:
#   1. the normal build and the whole ctest suite,
#   2. the same with AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. the libFuzzer targets (clang), each for a bounded time.
# Environment: VEXA_FUZZ_SECONDS (default 20) per fuzz target; set it to 0 to
# skip fuzzing. VEXA_SKIP_SANITIZE=1 skips the sanitizer pass.
# The fuzz runs try inputs of every length up to 4096 bytes from the start
# (-len_control=0), so that a short run already sends long sequences of
# requests, and fail when a target's memory grows past the RSS limit, so that
# an input that makes the core allocate without bound fails the run.
# fuzz/regression/<target>/ holds inputs each target replays once, under the
# same limit, before it fuzzes: costly ones (a device asking for all the
# memory its counts allow) that would slow the fuzzing down if they were
# mutated as part of the corpus.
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
fuzz_rss_limit_mb=1024
if [[ $fuzz_seconds -gt 0 ]]; then
  echo "=== fuzz (${fuzz_seconds}s per target)"
  # Only the fuzz targets and what they link, not the programs again.
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEXA_ENABLE_FUZZING=ON >/dev/null
  cmake --build "$root/build-fuzz" --target vexa_fuzz_targets -j"$jobs"
  for target in "$root"/build-fuzz/fuzz/fuzz_*; do
    [[ -x $target ]] || continue
    name=$(basename "$target")
    work=$(mktemp -d)
    seeds="$root/fuzz/corpus/$name"
    echo "--- $name"
    dirs=("$work")
    [[ -d $seeds ]] && dirs+=("$seeds")
    regression="$root/fuzz/regression/$name"
    if [[ -d $regression ]]; then
      if ! "$target" -rss_limit_mb="$fuzz_rss_limit_mb" -timeout=60 "$regression"/* 2>&1 | tail -n 5; then
        echo "fuzz target $name failed on a regression input" >&2
        exit 1
      fi
    fi
    # fuzz_net_settings flushes every save to disk: keep its files in memory.
    TMPDIR=/dev/shm "$target" -max_total_time="$fuzz_seconds" -max_len=4096 -len_control=0 -rss_limit_mb="$fuzz_rss_limit_mb" \
      -print_final_stats=1 "${dirs[@]}" 2>&1 | tail -n 15
    status=${PIPESTATUS[0]}
    rm -rf "$work"
    if [[ $status -ne 0 ]]; then
      echo "fuzz target $name failed" >&2
      exit 1
    fi
  done
fi
echo "=== all tests passed"
