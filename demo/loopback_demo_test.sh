#!/usr/bin/env bash
# Runs "nuvela_demo loopback" against "nuvela_demo broadcast-ext" on a
# generated 1 s 48 kHz stereo WAV, once over the group's socket file and
# once, with no group, over TCP on the loopback interface: OUT.wav must
# equal IN.wav sample for sample (read back with Python's wave module), and
# the application must print the connection, the format and the -32 at the
# end of the broadcast. Also: -h explains the flags; bad arguments give
# status 2; an unwritable OUT.wav and a missing IN.wav fail at once with a
# line naming them and the reason; of two receivers the one that got no
# audio exits 1 and leaves no file; a killed extension ends the receiver
# with -33 and status 1 long before its --seconds; an OUT.wav that cannot
# grow (a file-size limit) ends the receiver with status 1, naming it once.
#   loopback_demo_test.sh <path to nuvela_demo>
set -euo pipefail
demo=$(realpath "$1")
python=/usr/bin/python3
dir=$(mktemp -d)
app_pid=
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- output"; cat "$dir"/*.log 2>/dev/null || true
  exit 1
}

output=$("$demo" loopback -h) || fail "loopback -h exits with $?"
[[ $output == *"--app-group G"* ]] || fail "loopback -h does not explain --app-group"
output=$("$demo" broadcast-ext -h) || fail "broadcast-ext -h exits with $?"
[[ $output == *"IN.wav"* ]] || fail "broadcast-ext -h does not explain IN.wav"
for args in "loopback --out x.wav" "loopback --app-group g" \
    "loopback --app-group g --out x.wav --seconds 0" "broadcast-ext a.wav" \
    "broadcast-ext --app-group g" "loopback --app-group g --out x.wav --frob"; do
  status=0
  # shellcheck disable=SC2086
  "$demo" $args >/dev/null 2>&1 || status=$?
  [[ $status == 2 ]] || fail "'$args' exits with $status, not 2"
done

# Both processes share the temporary and user data directories.
export TMPDIR=$dir/tmp XDG_DATA_HOME=$dir/data HOME=$dir
mkdir -p "$TMPDIR" "$XDG_DATA_HOME"

"$python" - "$dir/in.wav" <<'PY'
import sys, wave
import numpy as np
rate, seconds = 48000, 1.0
t = np.arange(int(rate * seconds)) / rate
left = 12000 * np.sin(2 * np.pi * 440 * t)
right = 9000 * np.sin(2 * np.pi * 1000 * t + 0.3)
pcm = np.stack([left, right], axis=1).round().astype('<i2')
with wave.open(sys.argv[1], 'wb') as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(rate)
    w.writeframes(pcm.tobytes())
PY

compare() {
  "$python" - "$dir/in.wav" "$1" <<'PY' || fail "$1 differs from in.wav"
import sys, wave
import numpy as np
def read(path):
    with wave.open(path, 'rb') as w:
        return (w.getframerate(), w.getnchannels(),
                np.frombuffer(w.readframes(w.getnframes()), '<i2'))
a, b = read(sys.argv[1]), read(sys.argv[2])
assert a[0] == b[0] and a[1] == b[1], (a[:2], b[:2])
assert a[2].shape == b[2].shape, (a[2].shape, b[2].shape)
assert (a[2] == b[2]).all()
PY
}

# After "--" everything is an operand, which the receiver takes none of.
for operand in -h extra; do
  status=0
  output=$(timeout 30 "$demo" loopback --app-group "" --out "$dir/x.wav" \
    -- "$operand" 2>&1) || status=$?
  [[ $status == 2 ]] || fail "loopback -- $operand exits with $status, not 2"
done

# Files that cannot be used fail at once, naming the path and the reason.
status=0
output=$(timeout 30 "$demo" loopback --app-group "" --out "$dir/no/such/dir/out.wav" \
  --seconds 60 2>&1) || status=$?
[[ $status == 1 ]] || fail "unwritable --out exits with $status, not 1"
[[ $output == *"cannot write $dir/no/such/dir/out.wav: No such file or directory"* ]] ||
  fail "unwritable --out says: $output"
status=0
output=$("$demo" broadcast-ext --app-group "" "$dir/missing.wav" 2>&1) || status=$?
[[ $status == 1 ]] || fail "missing IN.wav exits with $status, not 1"
[[ $output == *"cannot read $dir/missing.wav: No such file or directory"* ]] ||
  fail "missing IN.wav says: $output"
[[ $output != *"Invalid file"* ]] || fail "missing IN.wav still says: $output"
# "--" ends the options: IN.wav may start with "-" after it.
status=0
output=$(cd "$dir" && "$demo" broadcast-ext --app-group "" -- --missing.wav 2>&1) ||
  status=$?
[[ $status == 1 && $output == *"cannot read --missing.wav: No such file or directory"* ]] ||
  fail "-- --missing.wav: $status, $output"
status=0
output=$("$demo" broadcast-ext --app-group "" "$dir" 2>&1) || status=$?
[[ $status == 1 && $output == *"cannot read $dir: it is a directory"* ]] ||
  fail "a directory as IN.wav: $status, $output"

for group in group.com.nuvela.demo ""; do
  name=${group:-tcp}
  # "--" ends the options as for every verb, with no operand after it.
  "$demo" loopback --app-group "$group" --out "$dir/$name.wav" --seconds 60 \
    -- >"$dir/$name-app.log" 2>&1 &
  app_pid=$!
  "$demo" broadcast-ext --app-group "$group" "$dir/in.wav" \
    >"$dir/$name-ext.log" 2>&1 || fail "broadcast-ext ($name) exits with $?"
  wait "$app_pid" || fail "loopback ($name) exits with $?"
  app_pid=
  log=$(cat "$dir/$name-app.log")
  [[ $log == *connected* ]] || fail "loopback ($name) printed no connect"
  [[ $log == *"format: 48000 Hz, 2 channel(s)"* ]] || fail "no format line ($name)"
  [[ $log == *"error -32"* ]] || fail "no -32 at the end ($name)"
  [[ $log == *"ReplayKitExt: sent 96000 samples"* ]] || fail "no log line ($name)"
  compare "$dir/$name.wav"
  if [[ -n $group ]]; then
    [[ $(cat "$dir/$name-ext.log") == *"socket file"* ]] || fail "not over the socket file"
  else
    [[ $(cat "$dir/$name-ext.log") == *"(TCP)"* ]] || fail "not over TCP"
  fi
done
# OUT.wav may not grow past 48 KiB (a full disk fails the same way): the
# receiver names the file and the reason once, exits 1 before the broadcast
# ends, and the file holds the head of IN.wav.
(
  ulimit -f 48
  trap '' XFSZ
  exec "$demo" loopback --app-group "" --out "$dir/full.wav" --seconds 60
) >"$dir/full-app.log" 2>&1 &
app_pid=$!
"$demo" broadcast-ext --app-group "" "$dir/in.wav" >"$dir/full-ext.log" 2>&1 &
ext_pid=$!
status=0; wait "$app_pid" || status=$?
app_pid=
kill "$ext_pid" 2>/dev/null || true
wait "$ext_pid" 2>/dev/null || true
[[ $status == 1 ]] || fail "full OUT.wav: the receiver exits with $status"
[[ $(grep -c "cannot write $dir/full.wav: File too large" "$dir/full-app.log") == 1 ]] ||
  fail "full OUT.wav: not named once with the reason"
"$python" - "$dir/in.wav" "$dir/full.wav" <<'PY' || fail "full.wav is not the head of in.wav"
import sys, wave
import numpy as np
def read(path):
    with wave.open(path, 'rb') as w:
        return np.frombuffer(w.readframes(w.getnframes()), '<i2')
a, b = read(sys.argv[1]), read(sys.argv[2])
assert 0 < b.size < a.size, (a.size, b.size)
assert (a[:b.size] == b).all()
PY

# Two receivers over TCP: one gets the broadcast, the other nothing; that
# one exits 1 and leaves no file.
"$demo" loopback --app-group "" --out "$dir/first.wav" --seconds 60 \
  >"$dir/first-app.log" 2>&1 &
first_pid=$!
"$demo" loopback --app-group "" --out "$dir/second.wav" --seconds 60 \
  >"$dir/second-app.log" 2>&1 &
app_pid=$!
for log in first second; do
  for _ in $(seq 600); do
    grep -q "waiting for the extension" "$dir/$log-app.log" 2>/dev/null && break
    sleep 0.1
  done
done
"$demo" broadcast-ext --app-group "" "$dir/in.wav" >"$dir/two-ext.log" 2>&1 ||
  fail "broadcast-ext (two receivers) exits with $?"
first_status=0; wait "$first_pid" || first_status=$?
second_status=0; wait "$app_pid" || second_status=$?
app_pid=
if [[ -f $dir/first.wav ]]; then got=first other=second; else got=second other=first; fi
[[ -f $dir/$got.wav && ! -f $dir/$other.wav ]] || fail "two receivers: files $(ls "$dir")"
compare "$dir/$got.wav"
statuses="$first_status $second_status"
[[ $statuses == "0 1" || $statuses == "1 0" ]] || fail "two receivers exit with $statuses"
grep -q "no audio received" "$dir/$other-app.log" || fail "the idle receiver did not say why"

# The extension is killed mid-broadcast: the receiver reports it lost (-33)
# and exits 1, without waiting for its 60 s.
start=$SECONDS
"$demo" loopback --app-group "" --out "$dir/killed.wav" --seconds 60 \
  >"$dir/killed-app.log" 2>&1 &
app_pid=$!
"$demo" broadcast-ext --app-group "" "$dir/in.wav" >"$dir/killed-ext.log" 2>&1 &
ext_pid=$!
for _ in $(seq 600); do
  grep -q "format:" "$dir/killed-app.log" && break
  sleep 0.1
done
kill -KILL "$ext_pid"
wait "$ext_pid" 2>/dev/null || true
status=0; wait "$app_pid" || status=$?
app_pid=
[[ $status == 1 ]] || fail "killed extension: the receiver exits with $status"
grep -q "error -33" "$dir/killed-app.log" || fail "killed extension: no -33"
(( SECONDS - start < 50 )) || fail "killed extension noticed only after $((SECONDS - start)) s"
echo PASS
