#!/usr/bin/env bash
# Runs "nuvela_demo apm" on a 5 s echo scene (120 ms echo delay, noise 20 dB
# below the near speech): once with every stage off, which writes the
# microphone signal unchanged, and once with the default chain. ERLE over
# the scene's far-only speech of the third second, computed here with
# numpy from the two files, must reach 20 dB and match the ERLE the demo
# printed for that second; the delay estimate must settle near 140 ms.
# Also: -h explains the flags; bad arguments give status 2; files it
# cannot use give status 1.
#   apm_demo_test.sh <path to nuvela_demo>
set -euo pipefail
demo=$(realpath "$1")
python=/usr/bin/python3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

fail() {
  echo "FAIL: $*"
  echo "--- output"; echo "${output:-}"
  exit 1
}

output=$("$demo" apm -h) || fail "-h exits with $?"
[[ $output == *"--scene D,S,T"* ]] || fail "-h does not explain --scene"

for args in "--scene 120,20,5" "--scene 120,20 --out x.wav" \
    "--scene 120,20,5,1 --out x.wav" "--scene 120,20,5 --out x.wav --aec 3" \
    "--scene 120,20,5 --out x.wav --agc loud" "--mic a.wav --out x.wav" \
    "--scene 120,20,5 --mic a.wav --speaker b.wav --out x.wav" \
    "--scene 120,20,5 --out x.wav --frobnicate 1" "--scene 120,20,5 --out"; do
  status=0
  # shellcheck disable=SC2086
  output=$(cd "$dir" && "$demo" apm $args 2>&1) || status=$?
  [[ $status == 2 ]] || fail "'$args' exits with $status, not 2"
done

printf 'not a wav file' > "$dir/bad.wav"
status=0
output=$("$demo" apm --mic "$dir/bad.wav" --speaker "$dir/bad.wav" \
  --out "$dir/x.wav" 2>&1) || status=$?
[[ $status == 1 ]] || fail "a file that is not WAV gives status $status"
[[ $output == *bad.wav* ]] || fail "the error does not name the file"

output=$("$demo" apm --scene 120,20,5 --out "$dir/pass.wav" --aec off \
  --ns -1 --agc off) || fail "the passthrough run exits with $?"
output=$("$demo" apm --scene 120,20,5 --out "$dir/clean.wav") ||
  fail "the default run exits with $?"
line=$(grep '^  3 s ' <<<"$output") || fail "no line for the third second"
[[ $line =~ ERLE\ +(-?[0-9.]+)\ dB ]] || fail "no ERLE in: $line"
printed=${BASH_REMATCH[1]}
last=$(grep ' s  delay' <<<"$output" | tail -n 1)
[[ $last =~ delay\ +([0-9.]+)\ ms.*\ stable ]] ||
  fail "the estimate is not stable at the end: $last"
delay=${BASH_REMATCH[1]}

verdict=$("$python" - "$dir/pass.wav" "$dir/clean.wav" "$printed" "$delay" <<'PY'
import sys, wave
import numpy as np
def read(path):
    w = wave.open(path)
    assert w.getframerate() == 16000 and w.getnchannels() == 1
    return np.frombuffer(w.readframes(w.getnframes()), dtype='<i2').astype(float)
mic, clean = read(sys.argv[1]), read(sys.argv[2])
printed, delay = float(sys.argv[3]), float(sys.argv[4])
if len(mic) != 5 * 16000 or len(clean) != len(mic):
    print("lengths %d and %d, not 80000" % (len(mic), len(clean))); sys.exit()
# Far-only speech fills the first 3 s; the output lags by 12 ms.
lag = 192
a, b = 2 * 16000, 3 * 16000 - lag
erle = 10 * np.log10((np.sum(mic[a:b] ** 2) + 1e-3) /
                     (np.sum(clean[a + lag:b + lag] ** 2) + 1e-3))
problems = []
if erle < 20: problems.append("ERLE %.1f dB below 20" % erle)
if abs(erle - printed) > 1: problems.append("printed ERLE %.1f, numpy %.1f" % (printed, erle))
# 120 ms, the frame a far end pushed first is ahead, and the room's path.
if not 130 <= delay <= 155: problems.append("delay %.1f ms" % delay)
print("; ".join(problems) if problems else "ok")
PY
) || fail "python failed"
[[ $verdict == ok ]] || fail "$verdict"
echo "PASS"
