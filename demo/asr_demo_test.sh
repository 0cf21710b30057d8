#!/usr/bin/env bash
# Runs "nuvela_demo asr" against the local recognition service with its
# scripted replies: a tone WAV streamed in real time must give growing
# partials, the final "hello world" with its times and a clean stop (exit
# status 0, no name but loopback looked up), also when the file is named
# through ".."; with --endpoint alone no name is looked up (no model
# download, no report to the built-in host); an error reply 4001
# must end the demo with status 4001 & 255; -h explains the flags; bad
# arguments and files without audio the demo can read give status 2 with a
# reason; a service that cannot be reached shows each failed attempt on
# stderr as it happens, and with nothing listening the demo exits with
# 3002 & 255.
#   asr_demo_test.sh <path to nuvela_demo> <path to asr_test_service>
set -euo pipefail
demo=$(realpath "$1")
service=$(realpath "$2")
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

# Writes an 8-bit PCM WAV file: 800 samples at 8 kHz, mono.
write_wav8() {
  local le32
  le32() { printf '%08x' "$1" | sed 's/\(..\)\(..\)\(..\)\(..\)/\\x\4\\x\3\\x\2\\x\1/'; }
  {
    printf "RIFF$(le32 836)WAVEfmt $(le32 16)\x01\x00\x01\x00"
    printf "$(le32 8000)$(le32 8000)\x01\x00\x08\x00data$(le32 800)"
    head -c 800 /dev/zero | tr '\0' '\200'
  } >"$1"
}

# Starts the service (extra arguments passed on); sets port, ca and report.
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
  report=$(sed -n 's/^report //p' "$dir/service.out")
  [[ -n $port && -n $ca && -n $report ]] || fail "the service did not start"
}

"$service" --write-wav "$dir/tone.wav"
# The key-metrics report a stopped session sends caches its packets under
# the home directory: keep them in the scratch directory.
export HOME=$dir/home
mkdir -p "$HOME"

output=$("$demo" asr -h) || fail "-h exit status $?"
grep -q -- "--endpoint" <<<"$output" || fail "-h does not explain --endpoint"
# Bad arguments and unreadable input: status 2 with the reason, nothing
# started.
printf 'not a wav file' >"$dir/bad.wav"
write_wav8 "$dir/eight.wav"
head -c 44 "$dir/tone.wav" >"$dir/header-only.wav"
bad_runs=(
  "--sig x $dir/tone.wav"
  "--app-id 1 --endpoint nohost $dir/tone.wav"
  "--app-id 1 --endpoint 127.0.0.1:0 $dir/tone.wav"
  "--app-id 1 --endpoint 127.0.0.1:70000 $dir/tone.wav"
  "--app-id 1 --log-level x $dir/tone.wav"
  "--app-id 1 --unknown y $dir/tone.wav"
  "--app-id 1 $dir/tone.wav $dir/tone.wav"
  "--app-id 1 $dir/bad.wav"
)
# Each with the reason it must give.
unreadable_runs=(
  "$dir/missing.wav|No such file or directory"
  "$dir/eight.wav|8-bit PCM samples; the demo reads WAV files of 16-bit PCM"
  "$dir/header-only.wav|header-only.wav: cut short: its header announces"
  "$dir/bad.wav|bad.wav: not a WAV file (no RIFF WAVE header)"
  "$dir|$dir: Is a directory"
)
for args in "${bad_runs[@]}"; do
  status=0
  # shellcheck disable=SC2086  # the table's words are the arguments
  output=$("$demo" asr $args 2>&1) || status=$?
  [[ $status -eq 2 ]] || fail "exit status $status for: $args"
  grep -q "^started" <<<"$output" && fail "started for: $args"
done
for row in "${unreadable_runs[@]}"; do
  file=${row%%|*} reason=${row#*|}
  status=0
  output=$("$demo" asr --app-id 1 --endpoint 127.0.0.1:1 "$file" 2>&1) ||
    status=$?
  [[ $status -eq 2 ]] || fail "exit status $status for $file"
  grep -qF "$reason" <<<"$output" || fail "no \"$reason\" for $file"
  [[ $(wc -l <<<"$output") -eq 1 ]] || fail "more than one line for $file"
  grep -q "^started\|HandleError" <<<"$output" && fail "a session ran for $file"
done

# Runs the demo with the given arguments until stderr shows two failed
# connection attempts (it would give up only after 30 s), then ends it.
expect_attempts_shown() {
  "$demo" asr --app-id 1400000001 "$@" "$dir/tone.wav" >/dev/null \
    2>"$dir/err" &
  local waiting=$!
  for _ in $(seq 200); do
    [[ $(grep -c 'HandleError code=3002 msg=WebSocket connect error' \
        "$dir/err") -ge 2 ]] && break
    sleep 0.1
  done
  kill "$waiting" 2>/dev/null || true
  wait "$waiting" 2>/dev/null || true
  [[ $(grep -c 'HandleError code=3002' "$dir/err") -ge 2 ]] ||
    fail "failed connection attempts were not shown for: $*"
}

# Nothing listens: each failed attempt shows while the demo still runs,
# and the demo, which gives up waiting for a start after 30 s, exits with
# the error every attempt ended in.
status=0
"$demo" asr --app-id 1400000001 --endpoint 127.0.0.1:1 "$dir/tone.wav" \
  >/dev/null 2>"$dir/err" &
waiting=$!
for _ in $(seq 200); do
  [[ $(grep -c 'HandleError code=3002 msg=WebSocket connect error' \
      "$dir/err") -ge 2 ]] && break
  sleep 0.1
done
kill -0 "$waiting" 2>/dev/null ||
  fail "the demo ended before it showed two failed attempts"
[[ $(grep -c 'HandleError code=3002' "$dir/err") -ge 2 ]] ||
  fail "failed connection attempts were not shown with nothing listening"
wait "$waiting" || status=$?
[[ $status -eq $((3002 & 255)) ]] ||
  fail "exit status $status when nothing listens"
grep -q "^no session was recognised; last error 3002: " "$dir/err" ||
  fail "no word of the last error when nothing listens"

start_service
# A CA file that trusts nothing the service shows.
printf 'not a certificate\n' >"$dir/bad-ca.pem"
expect_attempts_shown --ca "$dir/bad-ca.pem" --endpoint "127.0.0.1:$port"
status=0
mkdir -p "$dir/sub"
output=$(cd "$dir/sub" && "$demo" asr --app-id 1400000001 --sig demo-sig \
  --voice-id demo-1 --ca "$ca" --endpoint "127.0.0.1:$port" \
  --report-url "$report" --loopback-only ../tone.wav 2>"$dir/err") ||
  status=$?
[[ $status -eq 0 ]] || fail "exit status $status against the scripted service"
grep -q -- '--loopback-only' "$dir/err" && fail "a name was refused"
# A clean run warns of nothing (stderr shows warnings by default) but the
# runtime's note of a slow task, which a loaded machine earns.
warnings=$(grep '^\[[WE]\]' "$dir/err" |
  grep -cv '\]\[task_annotator\.cc:[0-9]*\]posted_from: .* RunTask took(ms): ' || true)
[[ $warnings -eq 0 ]] || fail "a clean run printed warnings"
[[ $(head -n1 <<<"$output") == "started demo-1" ]] || fail "no start line first"
grep -qx "final 0 \[0-1000 ms\]: hello world" <<<"$output" || fail "no final line"
[[ $(grep -c '^final' <<<"$output") -eq 1 ]] || fail "more than one final"
partials=$(sed -n 's/^partial 0: //p' <<<"$output")
[[ -n $partials ]] || fail "no partial result"
while IFS= read -r text; do
  [[ "hello world" == "$text"* ]] || fail "partial \"$text\" is no prefix"
done <<<"$partials"
[[ $(tail -n1 <<<"$output") == "stopped" ]] || fail "no stop line last"
# The stopped session's key-metrics report reached the local service before
# the demo exited.
grep -q '^received report /quality [1-9]' "$dir/service.out" ||
  fail "the key-metrics report did not reach the local service"

# Against a development endpoint alone nothing else is contacted: neither a
# model download nor a report to the built-in host, whose names would be
# refused.
start_service
status=0
output=$("$demo" asr --app-id 1400000001 --sig demo-sig --ca "$ca" \
  --endpoint "127.0.0.1:$port" --loopback-only "$dir/tone.wav" 2>&1) ||
  status=$?
[[ $status -eq 0 ]] || fail "exit status $status with --endpoint alone"

# A service that fails every connection with an error the session retries:
# it reconnects and stops without a result, which is no success.
start_service --error 3002
status=0
output=$("$demo" asr --app-id 1400000001 --sig demo-sig --ca "$ca" \
  --endpoint "127.0.0.1:$port" "$dir/tone.wav" 2>"$dir/err") || status=$?
[[ $status -eq $((3002 & 255)) ]] ||
  fail "exit status $status when every connection failed with 3002"
grep -q "^final\|^partial" <<<"$output" && fail "a result from a failing service"
grep -q "^no session was recognised; last error 3002: " "$dir/err" ||
  fail "no word that nothing was recognised, with the last error"

start_service --error 4001
status=0
output=$("$demo" asr --app-id 1400000001 --sig demo-sig --ca "$ca" \
  --endpoint "127.0.0.1:$port" "$dir/tone.wav" 2>&1) || status=$?
[[ $status -eq $((4001 & 255)) ]] || fail "exit status $status after error 4001"
grep -q "^error 4001: " <<<"$output" || fail "the error was not printed"
echo PASS
