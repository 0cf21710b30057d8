#!/usr/bin/env bash
# Installs dependencies, builds the demo (and only what it needs) and runs it
# in the caller's directory, so that relative file names mean what they say.
#   scripts/demo.sh asr-local [WAV]   streams WAV (default: a generated tone)
#                                     through the recognition C interface to
#                                     the local recognition service, which
#                                     answers with its fixed reply script;
#                                     the key-metrics report goes to the
#                                     service's report address on loopback;
#                                     a name other than "localhost" looked
#                                     up fails it (--loopback-only)
#   scripts/demo.sh tts-local [TEXT]  speaks TEXT (default: a greeting)
#                                     through the synthesis C interface
#                                     with the local synthesis service (a
#                                     tone per sentence, 80 ms a character),
#                                     writing tts-frames.wav (the frames)
#                                     and tts-played.wav (the virtual
#                                     loudspeaker) in the caller's directory
#   scripts/demo.sh tts-offline-local [TEXT]
#                                     speaks TEXT (default: a greeting) on
#                                     the device with a tiny synthetic voice
#                                     and resource pack, signed with a key
#                                     made for this tree (out/demo/
#                                     model-signing-key.pem) that out/demo's
#                                     nuvela_demo trusts; writes
#                                     tts-offline.wav in the caller's
#                                     directory
#   scripts/demo.sh ARGS...           runs nuvela_demo ARGS (-h for help)
# A failed build prints the end of its log and exits with status 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/nuvela-ccache}

# Builds the given targets quietly; on failure shows why. build_dir and
# build_args choose another build than out/plain.
build_dir=out/plain build_args=()
build() {
  local log=$root/out/demo-build.log targets=()
  mkdir -p "$root/out"
  for target in "$@"; do targets+=(--target "$target"); done
  if ! "$root/scripts/build.sh" "$build_dir" RelWithDebInfo none \
       ${build_args[@]+"${build_args[@]}"} "${targets[@]}" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "demo.sh: the build failed (whole log: $log)" >&2
    exit 1
  fi
}

demo=$root/out/plain/demo/nuvela_demo
if [[ ${1:-} == tts-offline-local ]]; then
  # The tools sign in the plain build; only the demo, which must trust the
  # key, builds apart. The key stays, so a second run rebuilds nothing.
  build model_package_tool offline_voice_tool
  key=$root/out/demo/model-signing-key.pem
  mkdir -p "$root/out/demo"
  [[ -f $key ]] ||
    "$root/out/plain/sdk/extensions/model_file_manager/model_package_tool" \
      keygen "$key" >/dev/null
  point=$("$root/out/plain/sdk/extensions/model_file_manager/model_package_tool" \
    point "$key")
  build_dir=out/demo build_args=("-DNUVELA_MODEL_SIGNING_POINT=$point")
  build nuvela_demo
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  "$root/out/plain/sdk/voxcore/tts/offline/offline_voice_tool" \
    "$dir/common" "$dir/aurela" "$key"
  status=0
  "$root/out/demo/demo/nuvela_demo" tts --offline --common "$dir/common" \
    --voice "$dir/aurela" --out tts-offline.wav \
    "${2:-你好，世界。Hello from the device.}" || status=$?
  exit "$status"
fi
if [[ ${1:-} != asr-local && ${1:-} != tts-local ]]; then
  build nuvela_demo
  exec "$demo" "$@"
fi

if [[ $1 == tts-local ]]; then
  build nuvela_demo tts_test_service
  service=$root/out/plain/demo/tts_test_service
else
  build nuvela_demo asr_test_service
  service=$root/out/plain/demo/asr_test_service
fi
dir=$(mktemp -d)
service_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [[ -n $service_pid ]] && wait "$service_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

if [[ $1 == asr-local ]]; then
  wav=${2:-$dir/tone.wav}
  [[ -n ${2:-} ]] || "$service" --write-wav "$wav"
fi
mkfifo "$dir/in"
"$service" <"$dir/in" >"$dir/service.out" &
service_pid=$!
exec 3>"$dir/in"  # the service serves until this closes
for _ in $(seq 100); do
  grep -q '^ca ' "$dir/service.out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^port //p' "$dir/service.out")
ca=$(sed -n 's/^ca //p' "$dir/service.out")
report=$(sed -n 's/^report //p' "$dir/service.out")
[[ -n $port && -n $ca && -n $report ]] ||
  { echo "the local service did not start" >&2; exit 1; }
# The stopped session's key-metrics report caches under the home directory.
HOME=$dir/home
mkdir -p "$HOME"
status=0
if [[ $1 == tts-local ]]; then
  HOME=$HOME "$demo" tts --app-id 1400000001 --user-id local-demo \
    --sig local-demo --ca "$ca" --endpoint "127.0.0.1:$port" \
    --report-url "$report" --out tts-frames.wav --play tts-played.wav \
    "${2:-Hello from the local synthesis service. Goodbye.}" || status=$?
  exit "$status"
fi
HOME=$HOME "$demo" asr --app-id 1400000001 --sig local-demo --voice-id demo \
  --ca "$ca" --endpoint "127.0.0.1:$port" --report-url "$report" \
  --loopback-only "$wav" ||
  status=$?
exit "$status"
