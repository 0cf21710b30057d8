#!/usr/bin/env bash
# Runs "nuvela_demo audio-session" on its built-in example (a headset comes
# at 0 ms and goes at 500 ms; an interruption from 200 to 350 ms holds a
# call; media services are lost and reset; the volume goes to 0.37) and
# checks the printed events against the script: each at or after its time,
# in the script's order, routes with the right ends, interruption begin/end
# in pairs, and the application's settings back at the end. Also a session
# whose restore fails, -h, bad arguments (status 2) and scripts it cannot
# use (status 1).
#   audio_session_demo_test.sh <path to nuvela_demo>
set -euo pipefail
demo=$(realpath "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

fail() {
  echo "FAIL: $*"
  echo "--- output"; echo "${output:-}"
  exit 1
}

output=$("$demo" audio-session -h) || fail "-h exits with $?"
[[ $output == *"--script FILE"* && $output == *"--use playout|capture|voip"* ]] ||
  fail "-h does not explain --script and --use"

for args in "" "--use" "--use phone --example" "--script" \
    "--example --script $dir/x.txt" "--example --frobnicate" "--example 3" \
    "--example -- -h" "--example -- 3"; do
  status=0
  # shellcheck disable=SC2086
  output=$("$demo" audio-session $args 2>&1) || status=$?
  [[ $status == 2 ]] || fail "'$args' exits with $status, not 2"
done

printf '0 route Speaker\n' > "$dir/short.txt"
printf '10 media-lost\n5 media-reset\n' > "$dir/backwards.txt"
mkfifo "$dir/fifo"
# The limit catches a demo stuck opening the fifo; a sanitizer build on a
# busy machine can take tens of seconds just to start and exit.
for file in missing.txt short.txt backwards.txt fifo .; do
  status=0
  output=$(timeout 120 "$demo" audio-session --script "$dir/$file" 2>&1) ||
    status=$?
  [[ $status == 1 ]] || fail "script $file gives status $status, not 1"
  [[ $output == *"$dir/$file"* ]] || fail "the error does not name $file"
done
[[ $("$demo" audio-session --script "$dir/backwards.txt" 2>&1) == *"line 2"* ]] ||
  fail "a script whose time goes down is not reported at its line"

# The "ms" of a line matching the regex $1 in $output (the first one).
at() {
  local line
  line=$(grep -m1 -E "^ *[0-9]+ ms  $1\$" <<<"$output") ||
    fail "no line '$1'"
  echo "${line%% ms*}" | tr -d ' '
}

# "--" ends the options as for every verb, with no operand after it.
output=$("$demo" audio-session --use playout --example -- 2>/dev/null) ||
  fail "the example exits with $?"
app=$(sed -n 's/^application settings: //p' <<<"$output")
[[ -n $app ]] || fail "no application settings line"
[[ $(tail -n 1 <<<"$output") == *"restored: $app" ]] ||
  fail "the last line is not the restore of '$app'"
grep -q "ms  configured for playout: ok$" <<<"$output" ||
  fail "playout was not configured"
grep -q "ms  session AVAudioSessionCategoryPlayback AVAudioSessionModeDefault 0x1$" \
  <<<"$output" || fail "playout does not give Playback, Default, 0x1"

# Script order and times: each event at or after its time in the script.
previous=-1
for pair in \
    "0|route change reason=1 input built-in -> wired output kSpeakerPhone -> kWiredHeadset" \
    "200|interruption begin reason=0" "250|call on" "300|call off" \
    "350|interruption end resume=1" "400|media services lost" \
    "450|media services reset" \
    "500|route change reason=2 input wired -> built-in output kWiredHeadset -> kSpeakerPhone"; do
  due=${pair%%|*}
  event=${pair#*|}
  ms=$(at "$event")
  (( ms >= due )) || fail "'$event' at $ms ms, before its time $due ms"
  (( ms >= previous )) || fail "'$event' at $ms ms, out of the script's order"
  previous=$ms
done
(( $(at "output route kSpeakerPhone -> kWiredHeadset") < 200 )) ||
  fail "the switch to the headset does not come before the interruption"
(( $(at "output route kWiredHeadset -> kSpeakerPhone") >= 500 )) ||
  fail "the switch back to the speaker comes before its route event"
(( $(at "volume 37") >= 100 )) || fail "the volume report comes too early"
begins=$(grep -c "ms  interruption begin" <<<"$output" || true)
ends=$(grep -c "ms  interruption end" <<<"$output" || true)
[[ $begins == 1 && $ends == 1 ]] ||
  fail "$begins interruption begins and $ends ends, not one pair"

output=$("$demo" audio-session --use voip --example 2>/dev/null) ||
  fail "the VoIP example exits with $?"
grep -q "ms  session AVAudioSessionCategoryPlayAndRecord AVAudioSessionModeVoiceChat " \
  <<<"$output" || fail "VoIP does not give PlayAndRecord with VoiceChat"
at "volume type voip" >/dev/null
[[ $(tail -n 1 <<<"$output") == *"restored: $app" ]] ||
  fail "VoIP does not restore '$app'"

# The restore is the session's next category call, and it fails.
printf '0 fail setCategory:mode:options:error: 561017449 error\n' > "$dir/fail.txt"
status=0
output=$("$demo" audio-session --script "$dir/fail.txt" 2>/dev/null) ||
  status=$?
[[ $status == 1 ]] || fail "a failed restore gives status $status, not 1"
at "restore failed \(561017449\): .*" >/dev/null
[[ $(tail -n 1 <<<"$output") == *"left at: AVAudioSessionCategoryPlayback "* ]] ||
  fail "the session is not reported left at Playback"
echo "PASS"
