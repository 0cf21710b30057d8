#!/usr/bin/env bash
# Installs dependencies, then builds and runs every test: once plain (clang,
# RelWithDebInfo; each program's tests in a new random order) and
# once under AddressSanitizer + UndefinedBehaviorSanitizer (clang, which also
# builds the fuzz targets), the on-device runtimes' and DSP base's tests for
# arm64 (gcc, under qemu; the neural-network runtime's on two CPU models), the
# concurrency tests under ThreadSanitizer (clang), then each fuzz target
# briefly.
#
# Compile time decides how long CI takes, so no build carries debug
# information (line tables cost the sanitizer builds an eighth of their
# compile time; their reports still name each frame's function, and a local
# build with -g1 gives the lines), the compilers' heaps sit on huge pages
# (glibc.malloc.hugetlb: a tenth off each compile, most of it page faults), the
# sanitizer builds use clang (three times faster than gcc under ASan), and the
# AddressSanitizer build stays at -O0 (-O1 doubles its compile time) but for
# the audio-processing libraries, whose whole-scene tests ran three times
# as long at -O0 as at -O1 (src/CMakeLists.txt). The
# plain and ThreadSanitizer builds compile the test programs themselves at -O0
# (half the time; the libraries keep their level, and the folders whose tests
# compute references opt out), and only the libraries the fuzzers name carry
# coverage instrumentation (it doubled every object's compile time). Every
# build is a unity build linked by lld on one thread (CMakeLists.txt). The
# AddressSanitizer build links the libraries as shared objects
# (NUVELA_SHARED_LIBRARIES): linked statically, each of its 260 test programs
# and fuzzers carried its own copy of the instrumented libraries, and their
# links took 630 CPU-s and 15 GB (as shared objects 390 CPU-s and 3.1 GB, for
# a tenth more CPU in its tests, spent loading them). The ThreadSanitizer
# build links only the concurrency tests, too few for 190 shared objects to
# pay; the plain and arm64 builds stay static, as what ships. With
# clang the test framework's headers are precompiled once for every test, and
# the heavy standard headers once for every other target (libraries,
# benchmarks, fuzzers): parsing them was a third to a half of compiling a
# small library.
# Starting a process costs here (clang, lld, llvm-ar and cmake each spend a
# tenth to a third of a second of CPU on start-up, relocating libLLVM and the
# like), so a compile runs through
# env rather than cmake -E env and a static library is one binutils ar run.
# The plain build uses clang as the shipped library does (a fifth cheaper
# than gcc at -O2); gcc compiles the runtime in the arm64 build (clang would
# in 56% of its CPU time, but cmake/aarch64-linux-clang.cmake says what keeps
# it out; gcc with precompiled headers costs a fifth more). The plain and
# ThreadSanitizer suites mostly wait on timers and sockets, so ctest runs
# three per core there (on 2 cores a quarter less wall time than two per
# core); the AddressSanitizer and qemu suites keep two per core busy. Each
# step prints its wall and CPU time (user + system of all it ran): CI must
# stay under 45 minutes on 2 cores with a cold cache. scripts/cpu-log.sh logs
# a build's CPU time step by step (NUVELA_CPU_LOG_DIR below has every build
# here do it), and scripts/cpu-split.py sums it by kind and folder. The few
# programs whose cases take minutes run as several ctest tests, each a gtest
# shard of the program (nuvela_test_shards in CMakeLists.txt): run whole, on 2
# cores such a program trailed its lane and neared its time-out.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/nuvela-ccache}
jobs=$(nproc)
# The builds' own processes only: tests measure their resident size as
# glibc's defaults leave it.
build_tunables=GLIBC_TUNABLES=glibc.malloc.hugetlb=1
test_jobs=$((2 * jobs))
waiting_test_jobs=$((3 * jobs))
TIMEFORMAT="   %0R s wall, %0U + %0S s CPU"

# A build directory configured with another compiler is started afresh.
use_compiler() {
  local dir=$1 compiler=$2
  if [[ -f $dir/CMakeCache.txt ]] &&
     ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*/$compiler\$" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
}

# NUVELA_CPU_LOG_DIR=DIR: each build logs its compiles' and links' CPU time
# to DIR/<build>.log (scripts/cpu-log.sh; scripts/cpu-split.py sums a log).
cpu_log_args=()
cpu_log() {
  [[ -n ${NUVELA_CPU_LOG_DIR:-} ]] || return 0
  mkdir -p "$NUVELA_CPU_LOG_DIR"
  NUVELA_CPU_LOG=$(cd "$NUVELA_CPU_LOG_DIR" && pwd)/$1.log
  export NUVELA_CPU_LOG
  cpu_log_args=(-DCMAKE_PROJECT_INCLUDE="$PWD/cmake/cpu_log.cmake")
}

# Each lane's wall time, said when the next one starts and at the end.
lane_name='' lane_start=$SECONDS
lane() {
  [[ -z $lane_name ]] ||
    echo "== $lane_name took $((SECONDS - lane_start)) s (whole run so far $SECONDS s)"
  lane_name=$1 lane_start=$SECONDS
  [[ -z $lane_name ]] || echo "== $lane_name"
}

# ctest over a build directory; when a program fails, why it failed is said
# once more at the end, where a truncated log still shows it.
run_ctest() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure "$@" ||
    { scripts/failure-summary.sh "$dir"; return 1; }
}

lane out/plain
use_compiler out/plain clang++
cpu_log plain
time env $build_tunables CC=clang CXX=clang++ scripts/build.sh out/plain RelWithDebInfo none \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG" -DNUVELA_TEST_OPTIMIZATION=-O0 \
  ${cpu_log_args[@]+"${cpu_log_args[@]}"}
# Each program's tests in a new random order (gtest prints the seed): a test
# that passes only after another fails here. The sanitizer lanes keep the
# written order.
time GTEST_SHUFFLE=1 \
  run_ctest out/plain -j "$waiting_test_jobs"
# The installed SDK, built into the example with find_package and pkg-config.
time scripts/check-voxcore-example.sh out/plain
# An install built with loopback service endpoints reaches the local
# services from a program of its own (check-connects below keeps checking
# that the default build looks nothing up).
time scripts/check-deployment-endpoints.sh out/plain
# The FFT tests once more over the other engine (KissFFT).
time scripts/test-fft-engines.sh out/kissfft
# Every benchmark program once, for the shortest time: one that fails or
# reports an error fails CI.
time scripts/benchmark-smoke.sh out/plain
# The local demos and a sample of the network tests, every connect traced:
# nothing may leave loopback.
time scripts/check-connects.sh out/plain

lane out/asan
use_compiler out/asan clang++
cpu_log asan
time env $build_tunables CC=clang CXX=clang++ scripts/build.sh out/asan Debug address \
  -DCMAKE_CXX_FLAGS_DEBUG="-g0" -DCMAKE_C_FLAGS_DEBUG="-g0" -DNUVELA_FUZZ=ON \
  -DNUVELA_SHARED_LIBRARIES=ON ${cpu_log_args[@]+"${cpu_log_args[@]}"}
# Stress tests (megabyte inputs) take minutes here, and the long demo runs a
# third of the lane's CPU: the plain build runs them, and the recognition
# session's reply floods too (a fixture of their own, in a program whose
# other cases run here).
time GTEST_FILTER='-AsrSessionFloodTest.*' \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest out/asan -j "$test_jobs" -LE 'stress|long_demo'

# What ships on the device and runs arithmetic the host cannot stand in
# for (the neural-network runtimes and the DSP base), built for arm64 and
# tested under qemu with every optional instruction set on
# (cmake/aarch64-linux-gnu.cmake); no debug information, as the plain build.
lane out/arm64
cpu_log arm64
time {
  cmake -S . -B out/arm64 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG" \
    -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DNUVELA_RUNTIME_ONLY=ON \
    ${cpu_log_args[@]+"${cpu_log_args[@]}"} >/dev/null
  env $build_tunables cmake --build out/arm64
}
# The programs whose code picks kernels by the optional instruction sets (the
# neural-network runtime's) once more on a CPU without any of them, one
# program per core at a time (each runs on one emulated core); a failing
# program's output is printed whole. The DSP base and the voice-enhancement
# code ask for no optional set, so a second CPU model would run the same
# instructions again.
on_cortex_a53() {
  local log=$1.cortex-a53.log
  if ! qemu-aarch64 -cpu cortex-a53 "$1" --gtest_brief=1 >"$log" 2>&1; then
    cat "$log"
    echo "$(basename "$1") failed on cortex-a53"
    return 1
  fi
  echo "$(basename "$1") passed on cortex-a53"
}
export -f on_cortex_a53
# Whole scenes (seconds of audio judged by their echo and noise figures) are
# the x86 lanes' business: under qemu they took a third of this lane's
# time, and the delay-change tables alone ran the echo program past its
# time-out on two cores; the kernels they run are compared bit for bit here
# by their own tests.
time {
  GTEST_FILTER='-*Scene*:*EndToEnd*:*DelayJump*:*WithinThreeSeconds:*SettledCurves:*SeparatesSpeechFromNoise:*TwoDelayChanges*:*TalkerAfterJump*:*TalkerInVoices*:*DelayChangeGrid*' \
    run_ctest out/arm64 -j "$test_jobs"
  find out/arm64/qvex -type f -name '*_unittests' -perm -u+x | sort |
    xargs -r -n 1 -P "$jobs" bash -c 'on_cortex_a53 "$1"' on_cortex_a53
}

# Concurrency tests once more under ThreadSanitizer; a reported race fails.
# Death tests fork a multithreaded process, which TSan does not support.
lane out/tsan
use_compiler out/tsan clang++
cpu_log tsan
time env $build_tunables CC=clang CXX=clang++ scripts/build.sh out/tsan RelWithDebInfo thread \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g0 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g0 -DNDEBUG" -DNUVELA_TEST_OPTIMIZATION=-O0 \
  ${cpu_log_args[@]+"${cpu_log_args[@]}"} --target threaded_tests
time GTEST_FILTER='-*DeathTest*' \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_ctest out/tsan -j "$waiting_test_jobs" -L threaded

# One fuzzer per core at a time, 2 s each unless FUZZ_SECONDS says more: each
# fuzzes for its full time on a core of its own, and the step's wall time
# grows with fuzzers / cores.
lane "fuzzers (out/asan)"
fuzz_one() {
  local fuzzer=$1 log=out/asan/$(basename "$1").log
  if ! "$fuzzer" -max_total_time="${FUZZ_SECONDS:-2}" -print_final_stats=1 \
       -artifact_prefix=out/asan/ >"$log" 2>&1; then
    cat "$log"
    echo "$(basename "$fuzzer") failed"
    return 1
  fi
  echo "$(basename "$fuzzer"): $(grep -o 'number_of_executed_units: *[0-9]*' "$log")"
}
export -f fuzz_one
export FUZZ_SECONDS
time find out/asan -type f -name '*_fuzzer' -perm -u+x | sort |
  xargs -r -n 1 -P "$jobs" bash -c 'fuzz_one "$1"' fuzz_one
lane ""
