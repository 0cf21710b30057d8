#!/usr/bin/env bash
# Runs "nuvela_demo tts" against the local synthesis service, which speaks
# 80 ms of a 440 Hz tone per character: the frames written with --out must
# hold exactly the service's decoded audio for each request, and the file
# the virtual loudspeaker writes with --play the same speech, with a
# "playing" line per text with the text and "completed 0 " last (exit
# status 0), also with file names through "..", a text after "--" and text
# from standard input, with files of the mode the umask allows; a service
# that cannot be reached ends the demo with completion 201 (exit status 201)
# and leaves no output file; outputs that cannot be written end it at once
# with one line naming them; -h
# explains the flags; bad arguments give status 2. WAV files are read with
# Python's wave module.
#   tts_demo_test.sh <path to nuvela_demo> <path to tts_test_service>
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

# Samples the service's answer to TEXT decodes to: 4 packets of 960 per
# character, less the encoder's pre-skip of 312.
service_samples() {
  /usr/bin/python3 -c 'import sys; print(len(sys.argv[1]) * 4 * 960 - 312)' "$1"
}
# "<rate> <channels> <frames>" of a WAV file.
wav_shape() {
  /usr/bin/python3 - "$1" <<'PY'
import sys, wave
w = wave.open(sys.argv[1])
print(w.getframerate(), w.getnchannels(), w.getnframes())
PY
}
# Whether the loudspeaker's file PLAYED (stereo) holds the frames of FRAMES
# (mono) in order: its non-zero samples are those of FRAMES, in both
# channels, but for at most the last 20 ms, which may still be in the
# playout track at the completion.
played_holds_frames() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import array, sys, wave
def nonzero(path):
    w = wave.open(path)
    return [v for v in array.array('h', w.readframes(w.getnframes())) if v]
stereo, frames = nonzero(sys.argv[1]), nonzero(sys.argv[2])
# The loudspeaker is stereo: each mono sample in both channels.
played = stereo[0::2]
ok = stereo[1::2] == played and \
    len(frames) - 960 <= len(played) <= len(frames) and \
    played == frames[:len(played)]
print("yes" if ok else "no: %d of %d samples" % (len(played), len(frames)))
PY
}

export HOME=$dir/home
mkdir -p "$HOME"

output=$("$demo" tts -h) || fail "-h exit status $?"
grep -q -- "--play" <<<"$output" || fail "-h does not explain --play"
grep -q -- "--out" <<<"$output" || fail "-h does not explain --out"
bad_runs=(
  "--user-id u --sig s --out $dir/o.wav hi"
  "--app-id 1 --sig s --out $dir/o.wav hi"
  "--app-id 1 --user-id u --sig s hi"
  "--app-id 1 --user-id u --sig s --out $dir/o.wav --endpoint nohost hi"
  "--app-id 1 --user-id u --sig s --out $dir/o.wav --endpoint 127.0.0.1:0 hi"
  "--app-id 1 --user-id u --sig s --out $dir/o.wav --unknown y hi"
  "--app-id 1 --user-id u --sig s --out $dir/o.wav hi there"
  "--app-id 1 --user-id u --sig s --out $dir/missing/o.wav hi"
)
for args in "${bad_runs[@]}"; do
  status=0
  # shellcheck disable=SC2086  # the table's words are the arguments
  output=$("$demo" tts $args 2>&1 </dev/null) || status=$?
  [[ $status -eq 2 ]] || fail "exit status $status for: $args"
  grep -q "^started" <<<"$output" && fail "started for: $args"
done
status=0
output=$("$demo" tts --app-id 1 --user-id u --sig s --out "$dir/o.wav" \
  </dev/null 2>&1) || status=$?
[[ $status -eq 2 ]] || fail "exit status $status without text"

# Nothing listens: the network failure is the completion.
status=0
output=$("$demo" tts --app-id 1400000001 --user-id u --sig s \
  --endpoint 127.0.0.1:1 --out "$dir/o.wav" "Hi." 2>"$dir/err") || status=$?
[[ $status -eq 201 ]] || fail "exit status $status without a service"
grep -q "^completed 201 " <<<"$output" || fail "no completion 201"
# No frame came: no half-made file is left where the output was asked for.
[[ ! -e $dir/o.wav ]] || fail "o.wav left behind without a frame"

# Outputs that cannot be written fail the run before it starts, in one
# line naming the file and why, whatever the rest would have done.
unwritable_runs=(
  "--out /proc/nuvela-demo-frames.wav:/proc/nuvela-demo-frames.wav: cannot write"
  "--play /proc/nuvela-demo-played.wav:/proc/nuvela-demo-played.wav: cannot write"
  "--out $dir:$dir: cannot write (Is a directory)"
)
for run in "${unwritable_runs[@]}"; do
  status=0
  # shellcheck disable=SC2086  # the table's words are the arguments
  output=$("$demo" tts --app-id 1400000001 --user-id u --sig s \
    --endpoint 127.0.0.1:1 ${run%%:*} "Hi." 2>"$dir/err") || status=$?
  [[ $status -ne 0 ]] || fail "exit status 0 for ${run%%:*}"
  [[ -z $output ]] || fail "ran although ${run%%:*} cannot be written"
  [[ $(wc -l <"$dir/err") -eq 1 ]] && grep -qF "${run#*:}" "$dir/err" ||
    fail "not one line saying '${run#*:}'"
done

exec 3>&- 2>/dev/null || true
mkfifo "$dir/in"
"$service" <"$dir/in" >"$dir/service.out" &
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

# A text that starts with "--", after the end of the options; files made
# as the umask says.
text="--Hello there. Bye."
mkdir -p "$dir/sub"
status=0
output=$(cd "$dir/sub" && umask 027 && "$demo" tts --app-id 1400000001 \
  --user-id demo --sig demo-sig --ca "$ca" --endpoint "127.0.0.1:$port" \
  --report-url "$report" --out ../frames.wav --play ../played.wav \
  -- "$text" 2>"$dir/err") || status=$?
[[ $status -eq 0 ]] || fail "exit status $status against the local service"
[[ $(head -n1 <<<"$output") == "started" ]] || fail "no start line first"
grep -qxF "playing line-1: $text" <<<"$output" ||
  fail "no playing line with the text"
[[ $(tail -n1 <<<"$output") == "completed 0 " ]] || fail "no completion last"
grep -q "without Uninit" "$dir/err" && fail "a finished session was not stopped"
for file in frames.wav played.wav; do
  [[ $(stat -c %a "$dir/$file") == 640 ]] ||
    fail "$file has mode $(stat -c %a "$dir/$file"), not 640 under umask 027"
done
expected=$(service_samples "$text")
[[ $(wav_shape "$dir/frames.wav") == "48000 1 $expected" ]] ||
  fail "frames.wav is $(wav_shape "$dir/frames.wav"), not $expected samples"
read -r rate channels _ <<<"$(wav_shape "$dir/played.wav")"
[[ $rate == 48000 && $channels == 2 ]] || fail "played.wav is $rate Hz $channels ch"
verdict=$(played_holds_frames "$dir/played.wav" "$dir/frames.wav")
[[ $verdict == yes ]] || fail "played.wav does not hold the frames ($verdict)"

# After "--", what looks like a flag is the text: "--help" is spoken, and
# "--offline" does not choose the device's engine.
for text in --help --offline; do
  status=0
  output=$("$demo" tts --app-id 1400000001 --user-id demo --sig demo-sig \
    --ca "$ca" --endpoint "127.0.0.1:$port" --out "$dir/flag.wav" \
    -- "$text" 2>"$dir/err" </dev/null) || status=$?
  [[ $status -eq 0 ]] || fail "exit status $status speaking $text"
  grep -q "^usage:" <<<"$output" && fail "the usage instead of speaking $text"
  expected=$(service_samples "$text")
  [[ $(wav_shape "$dir/flag.wav") == "48000 1 $expected" ]] ||
    fail "$text was not spoken: $(wav_shape "$dir/flag.wav")"
done

# Standard input, one append per line; frames only.
status=0
output=$(printf 'One.\n\nTwo.\n' | "$demo" tts --app-id 1400000001 \
  --user-id demo --sig demo-sig --ca "$ca" --endpoint "127.0.0.1:$port" \
  --out "$dir/lines.wav" 2>"$dir/err") || status=$?
[[ $status -eq 0 ]] || fail "exit status $status reading standard input"
grep -q "^playing" <<<"$output" && fail "progress without playback"
expected=$(( 2 * $(service_samples "One.") ))
[[ $(wav_shape "$dir/lines.wav") == "48000 1 $expected" ]] ||
  fail "lines.wav is $(wav_shape "$dir/lines.wav"), not $expected samples"
echo PASS
