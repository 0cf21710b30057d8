#!/usr/bin/env bash
# Installs dependencies, then builds and runs every test: once plain
# (RelWithDebInfo) and once under AddressSanitizer + UndefinedBehaviorSanitizer,
# the concurrency tests under ThreadSanitizer, then each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/nuvela-ccache}
jobs=$(nproc)

run() {
  local dir=$1; shift
  echo "== $dir"
  scripts/build.sh "$dir" "$@"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run out/plain RelWithDebInfo none
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run out/asan Debug address

# The neural-network runtime's tests built for arm64 and run under qemu with
# every optional instruction set on (cmake/aarch64-linux-gnu.cmake).
echo "== out/arm64"
cmake -S . -B out/arm64 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DNUVELA_RUNTIME_ONLY=ON >/dev/null
cmake --build out/arm64
ctest --test-dir out/arm64 --output-on-failure -j "$jobs"
# Once more on a CPU without any of the optional instruction sets.
for t in out/arm64/qvex/qvex_unittests out/arm64/qvex/qvex_threaded_unittests; do
  qemu-aarch64 -cpu cortex-a53 "$t" --gtest_brief=1
done

# Concurrency tests once more under ThreadSanitizer; a reported race fails.
# Death tests fork a multithreaded process, which TSan does not support.
echo "== out/tsan"
cmake -S . -B out/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNUVELA_SANITIZER=thread >/dev/null
cmake --build out/tsan --target threaded_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir out/tsan --output-on-failure -j "$jobs" -L threaded -E DeathTest

echo "== out/fuzz"
CC=clang CXX=clang++ cmake -S . -B out/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNUVELA_SANITIZER=address -DNUVELA_FUZZ=ON >/dev/null
cmake --build out/fuzz --target fuzzers
log=out/fuzz/last.log
for fuzzer in $(find out/fuzz -type f -name '*_fuzzer' -perm -u+x | sort); do
  if ! "$fuzzer" -max_total_time="${FUZZ_SECONDS:-5}" -print_final_stats=1 \
       -artifact_prefix=out/fuzz/ >"$log" 2>&1; then
    cat "$log"
    echo "$(basename "$fuzzer") failed"
    exit 1
  fi
  echo "$(basename "$fuzzer"): $(grep -o 'number_of_executed_units: *[0-9]*' "$log")"
done
