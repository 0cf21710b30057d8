#!/usr/bin/env bash
# Runs "nuvela_demo asr" against the local recognition service with its
# scripted replies: a tone WAV streamed in real time must give growing
# partials, the final "hello world" with its times and a clean stop (exit
# status 0); an error reply 4001 must end the demo with status 4001 & 255;
# -h explains the flags and bad arguments give status 2.
#   asr_demo_test.sh <path to nuvela_demo> <path to asr_test_service>
set -euo pipefail
demo=$1
service=$2
dir=$(mktemp -d)
service_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [[ -n $service_pid ]] && wait "$service_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- output"; echo "${output:-}"
  echo "--- stderr"; cat "$dir/err" 2>/dev/null || true
  exit 1
}

# Starts the service (extra arguments passed on); sets port and ca.
start_service() {
  exec 3>&- 2>/dev/null || true
  [[ -n $service_pid ]] && wait "$service_pid" 2>/dev/null || true
  rm -f "$dir/in" "$dir/service.out"
  mkfifo "$dir/in"
  "$service" "$@" <"$dir/in" >"$dir/service.out" &
  service_pid=$!
  exec 3>"$dir/in"   # the service serves until this closes
  for _ in $(seq 100); do
    grep -q '^ca ' "$dir/service.out" 2>/dev/null && break
    sleep 0.1
  done
  port=$(sed -n 's/^port //p' "$dir/service.out")
  ca=$(sed -n 's/^ca //p' "$dir/service.out")
  [[ -n $port && -n $ca ]] || fail "the service did not start"
}

"$service" --write-wav "$dir/tone.wav"
# The key-metrics report a stopped session sends caches its packets under
# the home directory: keep them in the scratch directory.
export HOME=$dir/home
mkdir -p "$HOME"

output=$("$demo" asr -h) || fail "-h exit status $?"
grep -q -- "--endpoint" <<<"$output" || fail "-h does not explain --endpoint"
# Bad arguments and unreadable input: status 2, nothing started.
printf 'not a wav file' >"$dir/bad.wav"
bad_runs=(
  "--sig x $dir/tone.wav"
  "--app-id 1 --endpoint nohost $dir/tone.wav"
  "--app-id 1 --endpoint 127.0.0.1:0 $dir/tone.wav"
  "--app-id 1 --endpoint 127.0.0.1:70000 $dir/tone.wav"
  "--app-id 1 --log-level x $dir/tone.wav"
  "--app-id 1 --unknown y $dir/tone.wav"
  "--app-id 1 $dir/tone.wav $dir/tone.wav"
  "--app-id 1 $dir/bad.wav"
  "--app-id 1 $dir/missing.wav"
)
for args in "${bad_runs[@]}"; do
  status=0
  # shellcheck disable=SC2086  # the table's words are the arguments
  output=$("$demo" asr $args 2>&1) || status=$?
  [[ $status -eq 2 ]] || fail "exit status $status for: $args"
  grep -q "^started" <<<"$output" && fail "started for: $args"
done

start_service
status=0
output=$("$demo" asr --app-id 1400000001 --sig demo-sig --voice-id demo-1 \
  --ca "$ca" --endpoint "127.0.0.1:$port" "$dir/tone.wav" 2>"$dir/err") ||
  status=$?
[[ $status -eq 0 ]] || fail "exit status $status against the scripted service"
[[ $(head -n1 <<<"$output") == "started demo-1" ]] || fail "no start line first"
grep -qx "final 0 \[0-1000 ms\]: hello world" <<<"$output" || fail "no final line"
[[ $(grep -c '^final' <<<"$output") -eq 1 ]] || fail "more than one final"
partials=$(sed -n 's/^partial 0: //p' <<<"$output")
[[ -n $partials ]] || fail "no partial result"
while IFS= read -r text; do
  [[ "hello world" == "$text"* ]] || fail "partial \"$text\" is no prefix"
done <<<"$partials"
[[ $(tail -n1 <<<"$output") == "stopped" ]] || fail "no stop line last"

start_service --error 4001
status=0
output=$("$demo" asr --app-id 1400000001 --sig demo-sig --ca "$ca" \
  --endpoint "127.0.0.1:$port" "$dir/tone.wav" 2>&1) || status=$?
[[ $status -eq $((4001 & 255)) ]] || fail "exit status $status after error 4001"
grep -q "^error 4001: " <<<"$output" || fail "the error was not printed"
echo PASS
