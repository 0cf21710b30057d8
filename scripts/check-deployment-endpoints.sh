#!/usr/bin/env bash
# Builds the SDK as a deployment that names its services does (the CMake
# options of the README's "Service endpoints"), here with loopback
# endpoints, installs it to a temporary prefix, builds a program of its own
# against the install (sdk/voxcore/c_interface/test/
# deployed_endpoints_client.cc, which names no endpoint) and runs it against
# the local recognition and synthesis services in a network namespace that
# has only loopback. Both recognition endpoints must answer "hello world",
# synthesis must complete with 0 and audio, and the key-metrics report must
# reach the report URL. That a default build looks nothing up is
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
asr_port=18443 tts_port=18444 report_port=18445
options=(
  "-DNUVELA_ASR_ENDPOINT=127.0.0.1:$asr_port"
  "-DNUVELA_ASR_INTL_ENDPOINT=127.0.0.2:$asr_port"
  "-DNUVELA_TTS_ENDPOINT=127.0.0.1:$tts_port"
  "-DNUVELA_END_REPORT_URL=http://127.0.0.1:$report_port/quality"
  "-DNUVELA_END_REPORT_URL_INTL=http://127.0.0.1:$report_port/quality"
  # Nothing listens there: a model download fails at once, on loopback.
  -DNUVELA_MODEL_FILES_BASE=https://127.0.0.1:18447/
  -DNUVELA_MODEL_FILES_BASE_INTL=https://127.0.0.1:18447/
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
# application is.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046  # pkg-config's words are the flags
c++ -std=c++17 sdk/voxcore/c_interface/test/deployed_endpoints_client.cc \
  $(pkg-config --cflags --libs nuvela-voxcore) -Wl,-rpath,"$prefix/lib" \
  -o "$work/client" || fail "the program did not build against the install"

# In a namespace with only loopback: the services on the fixed ports, then
# the program; each serves until its standard input closes. Lines appear
# in the files as they are printed, so each step waits for the line it
# needs, within a limit.
mkdir -p "$work/home"
# shellcheck disable=SC2016
WORK=$work BUILD=$build ASR_PORT=$asr_port TTS_PORT=$tts_port \
REPORT_PORT=$report_port unshare -rn bash -c '
  set -u
  ip link set lo up || exit 99
  await() {  # FILE REGEX SECONDS: whether a line of FILE matches in time
    local deadline=$((SECONDS + $3))
    until grep -q "$2" "$1" 2>/dev/null; do
      ((SECONDS < deadline)) || return 1
      sleep 0.05
    done
  }
  mkfifo "$WORK/asr.in" "$WORK/tts.in" "$WORK/client.in"
  "$BUILD/demo/asr_test_service" --port "$ASR_PORT" \
    --report-port "$REPORT_PORT" <"$WORK/asr.in" >"$WORK/asr.out" \
    2>"$WORK/asr.err" &
  exec 3>"$WORK/asr.in"
  "$BUILD/demo/tts_test_service" --port "$TTS_PORT" --report-port 18446 \
    <"$WORK/tts.in" >"$WORK/tts.out" 2>"$WORK/tts.err" &
  exec 4>"$WORK/tts.in"
  await "$WORK/asr.out" "^ca " 30 && await "$WORK/tts.out" "^ca " 30 ||
    exit 98
  cat "$(sed -n "s/^ca //p" "$WORK/asr.out")" \
    "$(sed -n "s/^ca //p" "$WORK/tts.out")" >"$WORK/ca.pem"
  HOME=$WORK/home "$WORK/client" "$WORK/ca.pem" <"$WORK/client.in" \
    >"$WORK/client.out" 2>"$WORK/client.err" &
  client=$!
  exec 5>"$WORK/client.in"
  await "$WORK/client.out" "^done$" 120 || exit 97
  # The reports leave in the background after each session.
  await "$WORK/asr.out" "^received report /quality [1-9]" 30 ||
    echo "no report" >"$WORK/report.missing"
  exec 5>&- 3>&- 4>&-
  wait "$client"; echo $? >"$WORK/client.rc"
  wait
  exit 0' || fail "the namespace run failed ($?)"

out=$(cat "$work/client.out")
for app_id in 1400000001 1300000001; do
  grep -qx "asr $app_id: final hello world" <<<"$out" ||
    fail "recognition for $app_id did not reach the local service"
done
grep -qE '^tts: completed 0  frames [1-9][0-9]*$' <<<"$out" ||
  fail "synthesis did not complete with 0 and audio"
[[ ! -e $work/report.missing ]] || fail "no key-metrics report reached $report_port"
[[ $(cat "$work/client.rc") == 0 ]] || fail "the program exited $(cat "$work/client.rc")"
echo "check-deployment-endpoints: an install built with loopback endpoints" \
  "reached the local recognition (both endpoints), synthesis and report services"
