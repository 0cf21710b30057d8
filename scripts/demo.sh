#!/usr/bin/env bash
# Installs dependencies, builds the demo (and only what it needs) and runs it.
#   scripts/demo.sh asr-local [WAV]   streams WAV (default: a generated tone)
#                                     through the recognition C interface to
#                                     the local recognition service, which
#                                     answers with its fixed reply script
#   scripts/demo.sh ARGS...           runs nuvela_demo ARGS (-h for help)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/nuvela-ccache}

if [[ ${1:-} != asr-local ]]; then
  scripts/build.sh out/plain RelWithDebInfo none --target nuvela_demo >/dev/null
  exec out/plain/demo/nuvela_demo "$@"
fi

scripts/build.sh out/plain RelWithDebInfo none --target nuvela_demo \
  --target asr_test_service >/dev/null
demo=out/plain/demo/nuvela_demo
service=out/plain/demo/asr_test_service
dir=$(mktemp -d)
service_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [[ -n $service_pid ]] && wait "$service_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

wav=${2:-$dir/tone.wav}
[[ -n ${2:-} ]] || "$service" --write-wav "$wav"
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
[[ -n $port && -n $ca ]] || { echo "the local service did not start" >&2; exit 1; }
# The stopped session's key-metrics report caches under the home directory.
HOME=$dir/home
mkdir -p "$HOME"
status=0
HOME=$HOME "$demo" asr --app-id 1400000001 --sig local-demo --voice-id demo \
  --ca "$ca" --endpoint "127.0.0.1:$port" "$wav" || status=$?
exit "$status"
