#!/usr/bin/env bash
# Installs what the demo needs (scripts/install-deps.sh demo), builds the
# demo (and only what it needs) and runs it in the caller's directory, so
# that relative file names mean what they say. The build shows its steps
# on standard error and logs everything in out/demo-build.log; a second
# call installs, configures and compiles nothing that is already there.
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
#                                     (a buzz for each voiced phoneme, a
#                                     hiss for each voiceless one, 80 ms
#                                     each) and resource pack, signed with a
#                                     key made for this tree (out/demo/
#                                     model-signing-key.pem) that only a
#                                     second build, out/demo's nuvela_demo,
#                                     trusts (its first run compiles the
#                                     SDK again, its steps shown);
#                                     writes tts-offline.wav in the caller's
#                                     directory
#   scripts/demo.sh ARGS...           runs nuvela_demo ARGS (-h for help)
# A TEXT or WAV is passed on after "--", so a text may start with "--";
# "--" right after the command ends demo.sh's options the same way
# (scripts/demo.sh tts-local -- --hello). apt-get's transcript, when
# install-deps.sh installs anything, goes to standard error.
# A failed build prints the end of its log and exits with status 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# What happens goes to standard error, so that standard output stays the
# demo's.
say() { echo "demo.sh: $*" >&2; }

# apt-get's transcript too.
"$root/scripts/install-deps.sh" demo >&2
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/nuvela-ccache}

# Shows the build's own "[n/N]" steps: in place on a terminal, else a line
# each tenth of the way; everything goes to the log. Each line is passed on
# as it comes (bash's read takes a pipe a line at a time, where awk may wait
# for a block of them).
show_progress() {
  local tty=0 cols=${COLUMNS:-100} line step total tenth=0 shown=0
  [[ -t 2 ]] && tty=1
  while IFS= read -r line || [[ -n $line ]]; do
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
      step=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
      ((total > 0)) || continue
      if ((tty)); then
        printf '\r\033[K%s' "${line:0:cols-1}" >&2
        shown=1
      elif ((10 * step / total > tenth || step == total)); then
        tenth=$((10 * step / total))
        printf '  %s\n' "$line" >&2
      fi
    elif [[ $line == "configuring "* ]]; then
      printf '  %s\n' "$line" >&2
    fi
  done
  if ((shown)); then printf '\r\033[K' >&2; fi
}

# Builds the given targets, showing its steps; on failure shows why.
# build_dir and build_args choose another build than out/plain.
build_dir=out/plain build_args=()
build() {
  local log=$root/out/demo-build.log targets=()
  mkdir -p "$root/out"
  for target in "$@"; do targets+=(--target "$target"); done
  say "building $* in $build_dir (log: $log)"
  local status=0
  "$root/scripts/build.sh" "$build_dir" RelWithDebInfo none \
    ${build_args[@]+"${build_args[@]}"} "${targets[@]}" 2>&1 |
    tee "$log" | show_progress || status=${PIPESTATUS[0]}
  if ((status)); then
    tail -n 40 "$log" >&2
    say "the build failed (whole log: $log)"
    exit 1
  fi
}

demo=$root/out/plain/demo/nuvela_demo
# After a local command, "--" ends the options as for every verb: what
# follows is the TEXT or WAV, even when it starts with "--".
operands=("${@:2}")
[[ ${operands[0]:-} == -- ]] && operands=("${operands[@]:1}")
if [[ ${1:-} == tts-offline-local ]]; then
  # The tools sign in the plain build; the demo that must trust the key is
  # a second build, out/demo, since no build trusts a key it is handed at
  # run time. The key stays, so a second run rebuilds nothing.
  build model_package_tool offline_voice_tool
  key=$root/out/demo/model-signing-key.pem
  mkdir -p "$root/out/demo"
  [[ -f $key ]] ||
    "$root/out/plain/sdk/extensions/model_file_manager/model_package_tool" \
      keygen "$key" >/dev/null
  point=$("$root/out/plain/sdk/extensions/model_file_manager/model_package_tool" \
    point "$key")
  say "out/demo is a second build of nuvela_demo, which trusts" \
    "model-signing-key.pem: its first run compiles the SDK again"
  build_dir=out/demo build_args=("-DNUVELA_MODEL_SIGNING_POINT=$point")
  build nuvela_demo
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  "$root/out/plain/sdk/voxcore/tts/offline/offline_voice_tool" \
    "$dir/common" "$dir/aurela" "$key"
  text=("你好，世界。Hello from the device.")
  ((${#operands[@]})) && text=("${operands[@]}")
  status=0
  "$root/out/demo/demo/nuvela_demo" tts --offline --common "$dir/common" \
    --voice "$dir/aurela" --out tts-offline.wav -- "${text[@]}" || status=$?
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

# Everything after the command goes to the demo, which refuses what it
# cannot take (a second WAV, an empty text).
if [[ $1 == asr-local ]]; then
  inputs=(${operands[@]+"${operands[@]}"})
  if ((${#inputs[@]} == 0)); then
    inputs=("$dir/tone.wav")
    "$service" --write-wav "$dir/tone.wav"
  fi
else
  inputs=("Hello from the local synthesis service. Goodbye.")
  ((${#operands[@]})) && inputs=("${operands[@]}")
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
    -- "${inputs[@]}" || status=$?
  exit "$status"
fi
HOME=$HOME "$demo" asr --app-id 1400000001 --sig local-demo --voice-id demo \
  --ca "$ca" --endpoint "127.0.0.1:$port" --report-url "$report" \
  --loopback-only -- "${inputs[@]}" ||
  status=$?
exit "$status"
