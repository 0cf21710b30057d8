#!/usr/bin/env bash
# The operator's path: builds the SDK as a deployment that names its
# services does (every CMake option of the README's "Service endpoints"),
# here with loopback endpoints, installs it to a temporary prefix, builds a
# program of its own against the install through pkg-config and through the
# CMake package (sdk/voxcore/c_interface/test/deployed_endpoints_client.cc,
# which names no endpoint) and runs it against the local recognition,
# model-file, report and synthesis services in a network namespace that
# has only loopback. Recognition under a primary and under an international
# application id must each answer "hello world", ask its own model-file
# base for the model and send its key-metrics report to its own report URL;
# synthesis, trusting its service's own authority, must complete with 0 and
# audio and send its report. That a default build looks nothing up is
# scripts/check-connects.sh's check.
#
# The configured build compiles only what the options change (the file of
# the deployment values) and links the library from BUILD_DIR's other
# objects: compiling the whole library a second time would cost CI minutes.
#   scripts/check-deployment-endpoints.sh BUILD_DIR
# BUILD_DIR: a build with nuvela_voxcore, asr_test_service and
# tts_test_service built (e.g. out/plain).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
configured=$build.endpoints
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "check-deployment-endpoints: $*"
  local log
  for log in "$work"/*.out "$work"/*.err; do
    [[ -s $log ]] && { echo "--- $(basename "$log")"; tail -n 20 "$log"; }
  done
  exit 1
}

if ! unshare -rn true 2>/dev/null; then
  fail "no network namespace here: the services cannot be kept to loopback"
fi

# Fixed ports: the namespace is new, so nothing else listens there.
asr_port=18443 tts_port=18444 report_port=18445 model_port=18447
options=(
  "-DNUVELA_ASR_ENDPOINT=127.0.0.1:$asr_port"
  "-DNUVELA_ASR_INTL_ENDPOINT=127.0.0.2:$asr_port"
  "-DNUVELA_TTS_ENDPOINT=127.0.0.1:$tts_port"
  "-DNUVELA_END_REPORT_URL=http://127.0.0.1:$report_port/quality"
  "-DNUVELA_END_REPORT_URL_INTL=http://127.0.0.1:$report_port/quality-intl"
  "-DNUVELA_MODEL_FILES_BASE=https://127.0.0.1:$model_port/models/"
  "-DNUVELA_MODEL_FILES_BASE_INTL=https://127.0.0.1:$model_port/models-intl/"
)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# Configured as BUILD_DIR is, so that its objects fit the library; static
# libraries then wait for nothing they link, and the deployment values'
# library builds alone.
cmake -S . -B "$configured" -G Ninja \
  -DCMAKE_BUILD_TYPE="$(cache CMAKE_BUILD_TYPE)" \
  -DCMAKE_C_COMPILER="$(cache CMAKE_C_COMPILER)" \
  -DCMAKE_CXX_COMPILER="$(cache CMAKE_CXX_COMPILER)" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(cache CMAKE_CXX_FLAGS_RELWITHDEBINFO)" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(cache CMAKE_C_FLAGS_RELWITHDEBINFO)" \
  -DNUVELA_SANITIZER="$(cache NUVELA_SANITIZER)" \
  -DCMAKE_OPTIMIZE_DEPENDENCIES=ON "${options[@]}" >"$work/configure.out"
cmake --build "$configured" --target nuvela_deployment_endpoints \
  >"$work/build.out"
values=nuvela_base/environment/libnuvela_deployment_endpoints.a
grep -q "127.0.0.1:$asr_port" "$configured/$values" ||
  fail "the configured build's values do not name the endpoint"

# BUILD_DIR's link of the library, with the configured values and without
# the build tree's run path, into the prefix that BUILD_DIR installs.
cmake --build "$build" --target nuvela_voxcore >"$work/plain-build.out"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.out"
link=$(ninja -C "$build" -t commands nuvela_voxcore |
  grep -e '-Wl,-soname,libnuvela_voxcore' || true)
[[ $(grep -c . <<<"$link") == 1 ]] || fail "no single link of the library"
[[ $(grep -o " $values " <<<"$link" | wc -l) == 1 ]] ||
  fail "the library's link does not take $values once"
library=$(grep -o -e ' -o [^ ]*' <<<"$link" | sed 's/^ -o //')
installed=$prefix/lib/$(basename "$library")
[[ -f $installed ]] || fail "the install has no $(basename "$library")"
link=${link/ $values / $configured/$values }
link=${link/ -o $library / -o $installed }
link=$(sed -E 's/ -Wl,-rpath,[^ ]*//g' <<<"$link")
(cd "$build" && /bin/sh -c "$link") || fail "the library did not link"
grep -q "127.0.0.1:$asr_port" "$installed" ||
  fail "the installed library does not name the endpoint"

# The program of the test's own, built against the install as an
# application is: through pkg-config, and through the CMake package.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
client_source=$PWD/sdk/voxcore/c_interface/test/deployed_endpoints_client.cc
# shellcheck disable=SC2046  # pkg-config's words are the flags
c++ -std=c++17 "$client_source" \
  $(pkg-config --cflags --libs nuvela-voxcore) -Wl,-rpath,"$prefix/lib" \
  -o "$work/client" || fail "the program did not build through pkg-config"
mkdir -p "$work/app"
cat >"$work/app/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(deployed_client CXX)
find_package(NuvelaVoxCore REQUIRED)
add_executable(client_cmake "$client_source")
target_compile_features(client_cmake PRIVATE cxx_std_17)
target_link_libraries(client_cmake PRIVATE NuvelaVoxCore::voxcore)
EOF
{ cmake -S "$work/app" -B "$work/app/build" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" && cmake --build "$work/app/build"; } \
  >"$work/app-build.out" 2>&1 ||
  fail "the program did not build through the CMake package"

# In a namespace with only loopback: the services on the fixed ports, then
# each run of the program; each serves until its standard input closes.
# Lines appear in the files as they are printed, so each step waits for the
# line it needs, within a limit.
# shellcheck disable=SC2016
WORK=$work BUILD=$build ASR_PORT=$asr_port TTS_PORT=$tts_port \
REPORT_PORT=$report_port MODEL_PORT=$model_port unshare -rn bash -c '
  set -u
  ip link set lo up || exit 99
  await() {  # FILE REGEX COUNT SECONDS: whether COUNT lines match in time
    local deadline=$((SECONDS + $4))
    until (($(grep -c -e "$2" "$1" 2>/dev/null) >= $3)); do
      ((SECONDS < deadline)) || return 1
      sleep 0.05
    done
  }
  mkfifo "$WORK/asr.in" "$WORK/tts.in"
  "$BUILD/demo/asr_test_service" --port "$ASR_PORT" \
    --report-port "$REPORT_PORT" --model-port "$MODEL_PORT" \
    <"$WORK/asr.in" >"$WORK/asr.out" 2>"$WORK/asr.err" &
  exec 3>"$WORK/asr.in"
  "$BUILD/demo/tts_test_service" --port "$TTS_PORT" --report-port 18446 \
    <"$WORK/tts.in" >"$WORK/tts.out" 2>"$WORK/tts.err" &
  exec 4>"$WORK/tts.in"
  await "$WORK/asr.out" "^ca " 1 30 && await "$WORK/tts.out" "^ca " 1 30 ||
    exit 98
  cat "$(sed -n "s/^ca //p" "$WORK/asr.out")" \
    "$(sed -n "s/^model-ca //p" "$WORK/asr.out")" >"$WORK/asr-ca.pem"
  cp "$(sed -n "s/^ca //p" "$WORK/tts.out")" "$WORK/tts-ca.pem"
  # NAME PROGRAM APP_ID REPORT_PATH MODEL_PATH: one run of the program in a
  # home of its own (no model or report left by another run), until its
  # report came (and with an id, its request for a model file). APP_ID
  # empty: synthesis.
  run() {
    local name=$1 program=$2 app_id=$3 report=$4 model=$5 reports models
    reports=$(grep -c "^received report $report [1-9]" "$WORK/asr.out")
    models=$(grep -c "^received model $model" "$WORK/asr.out")
    mkdir -p "$WORK/home-$name"
    mkfifo "$WORK/$name.in"
    # shellcheck disable=SC2086  # no id: no argument
    HOME=$WORK/home-$name "$program" "$WORK/asr-ca.pem" "$WORK/tts-ca.pem" \
      $app_id <"$WORK/$name.in" >"$WORK/$name.out" 2>"$WORK/$name.err" &
    local pid=$!
    exec 5>"$WORK/$name.in"
    await "$WORK/$name.out" "^done$" 1 120 || return 97
    await "$WORK/asr.out" "^received report $report [1-9]" \
      $((reports + 1)) 30 || echo "no report at $report" >>"$WORK/$name.missing"
    if [[ -n $app_id ]]; then
      await "$WORK/asr.out" "^received model $model" $((models + 1)) 30 ||
        echo "no model request under $model" >>"$WORK/$name.missing"
    fi
    exec 5>&-
    wait "$pid"; echo $? >"$WORK/$name.rc"
  }
  run primary "$WORK/client" 1400000001 /quality /models/ || exit $?
  run intl "$WORK/app/build/client_cmake" 1300000001 /quality-intl \
    /models-intl/ || exit $?
  run synthesis "$WORK/client" "" /quality "" || exit $?
  exec 3>&- 4>&-
  wait
  exit 0' || fail "the namespace run failed ($?)"

for row in "primary 1400000001" "intl 1300000001"; do
  name=${row% *} app_id=${row#* }
  grep -qx "asr $app_id: final hello world" "$work/$name.out" ||
    fail "recognition for $app_id did not reach the local service"
done
grep -qE "^tts: completed 0  frames [1-9][0-9]*$" "$work/synthesis.out" ||
  fail "synthesis did not complete with 0 and audio"
for name in primary intl synthesis; do
  [[ ! -e $work/$name.missing ]] || fail "$name: $(cat "$work/$name.missing")"
  [[ $(cat "$work/$name.rc") == 0 ]] ||
    fail "the $name run exited $(cat "$work/$name.rc")"
done
# Neither application's model request or report went to the other's
# address: each run's lines were counted above, and there are no others.
[[ $(grep -c "^received model /models/" "$work/asr.out") -ge 1 &&
   $(grep -c "^received model /models-intl/" "$work/asr.out") -ge 1 &&
   $(grep -c "^received report /quality-intl " "$work/asr.out") == 1 &&
   $(grep -c "^received report /quality " "$work/asr.out") == 2 ]] ||
  fail "requests went to another application's addresses"
echo "check-deployment-endpoints: an install built with loopback endpoints" \
  "reached, from programs built through pkg-config and the CMake package," \
  "recognition for a primary and an international id (each with its own" \
  "model base and report URL) and synthesis with its own authority"
