#!/usr/bin/env bash
# Runs "nuvela_demo apm" on a 5 s echo scene (120 ms echo delay, noise 20 dB
# below the near speech): once with every stage off, which writes the
# microphone signal unchanged, and once with the default chain. ERLE over
# the scene's far-only speech of the third second, computed here with
# numpy from the two files, must reach 20 dB and match the ERLE the demo
# printed for that second; the delay estimate must settle near 140 ms.
# Also: -h explains the flags; bad arguments give status 2 (an unknown flag
# is called one); files it cannot use give status 1; the printed delay says
# what it includes and no ERLE is printed for seconds without echo. On three
# talkers at -47, -33 and -21 dBFS the default adaptive AGC raises the gain;
# a 18.005 s microphone with a 4 s loudspeaker comes out whole, with a
# warning. A microphone at a rate the handle cannot take is refused by
# name; the output file follows the umask. WAV files as sox and ffmpeg
# write them (to a pipe, with channel masks) and as other writers do (float
# without 'fact', an odd-sized chunk, sizes left 0) pass through unchanged:
# the output holds the samples sox reads from them.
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
    "--scene 120,20,5 --out x.wav --frobnicate 1" "--scene 120,20,5 --out" \
    "--scene 120,20,5 --out x.wav -- -h" \
    "--scene 120,20,5 --out x.wav -- extra"; do
  status=0
  # shellcheck disable=SC2086
  output=$(cd "$dir" && "$demo" apm $args 2>&1) || status=$?
  [[ $status == 2 ]] || fail "'$args' exits with $status, not 2"
done

# Without espeak-ng a scene cannot be made: the message says how to get it.
mkdir "$dir/no-programs"
status=0
output=$(cd "$dir" && PATH=$dir/no-programs "$demo" apm --scene 120,20,1 \
  --out x.wav 2>&1) || status=$?
[[ $status == 1 && $output == *"espeak-ng could not render speech"* &&
   $output == *"scripts/install-deps.sh demo"* ]] ||
  fail "a scene without espeak-ng does not say how to get it (status $status)"

status=0
output=$(cd "$dir" && "$demo" apm --bogus 2>&1) || status=$?
[[ $status == 2 && $output == *"unknown flag --bogus"* ]] ||
  fail "--bogus is not called an unknown flag (status $status)"

printf 'not a wav file' > "$dir/bad.wav"
status=0
output=$("$demo" apm --mic "$dir/bad.wav" --speaker "$dir/bad.wav" \
  --out "$dir/x.wav" 2>&1) || status=$?
[[ $status == 1 ]] || fail "a file that is not WAV gives status $status"
[[ $output == *bad.wav* ]] || fail "the error does not name the file"

# A WAV the handle cannot take (8 kHz) is refused with its name.
"$python" -c 'import sys, wave
w = wave.open(sys.argv[1], "wb"); w.setnchannels(1); w.setsampwidth(2)
w.setframerate(8000); w.writeframes(bytes(3200)); w.close()' "$dir/narrow.wav"
status=0
output=$("$demo" apm --mic "$dir/narrow.wav" --speaker "$dir/narrow.wav" \
  --out "$dir/x.wav" 2>&1) || status=$?
[[ $status == 1 && $output == *narrow.wav*8000\ Hz* ]] ||
  fail "an 8 kHz microphone is not refused by name (status $status)"

# Files other programs write, each passed through with every stage off: the
# output must hold the samples sox reads (for sizes left 0, which sox reads
# as empty, the samples written).
"$python" - "$dir" <<'PY'
import math, struct, sys
d = sys.argv[1]
n = 8001  # 0.5 s at 16 kHz and one sample
ints = [int(12000 * math.sin(i * 0.07)) for i in range(n)]
def riff(chunks, riff_size=None):
    body = b'WAVE' + b''.join(chunks)
    return b'RIFF' + struct.pack('<I', len(body) if riff_size is None
                                 else riff_size) + body
def chunk(name, data, size=None):
    pad = b'\0' if len(data) % 2 else b''
    return name + struct.pack('<I', len(data) if size is None else size) + \
        data + pad
pcm_fmt = chunk(b'fmt ', struct.pack('<HHIIHH', 1, 1, 16000, 32000, 2, 16))
pcm = struct.pack('<%dh' % n, *ints)
open(d + '/odd-chunk.wav', 'wb').write(
    riff([pcm_fmt, chunk(b'note', b'abc'), chunk(b'data', pcm)]))
open(d + '/sizes-0.wav', 'wb').write(
    riff([pcm_fmt, chunk(b'data', pcm, size=0)], riff_size=0))
open(d + '/sizes-0.raw', 'wb').write(pcm)
# Floats that are whole steps of 1/32768 read back exactly.
flt_fmt = chunk(b'fmt ', struct.pack('<HHIIHHH', 3, 1, 16000, 64000, 4, 32, 0))
open(d + '/float-no-fact.wav', 'wb').write(riff([flt_fmt, chunk(
    b'data', struct.pack('<%df' % n, *[v / 32768.0 for v in ints]))]))
PY
tone=(-f lavfi -i sine=f=440:d=0.5:sample_rate=16000)
ffmpeg() { /usr/bin/ffmpeg -nostdin -v error -y "$@"; }
ffmpeg "${tone[@]}" -c:a pcm_s16le -f wav - | cat >"$dir/ffmpeg-pipe.wav"
/usr/bin/sox -D -n -r 16000 -b 16 -t raw - synth 0.5 sine 300 |
  /usr/bin/sox -t raw -r 16000 -e signed -b 16 -c 1 - -t wav - 2>/dev/null |
  cat >"$dir/sox-pipe.wav"
for layout in FL+FC SL+SR; do
  ffmpeg "${tone[@]}" -af "pan=$layout|c0=c0|c1=0.5*c0" -c:a pcm_s16le \
    "$dir/ffmpeg-$layout.wav"
done
for file in ffmpeg-pipe sox-pipe ffmpeg-FL+FC ffmpeg-SL+SR float-no-fact \
    odd-chunk sizes-0; do
  status=0
  output=$("$demo" apm --mic "$dir/$file.wav" --speaker "$dir/$file.wav" \
    --out "$dir/through.wav" --aec off --ns -1 --agc off 2>&1) || status=$?
  [[ $status == 0 ]] || fail "$file.wav: status $status"
  if [[ $file == sizes-0 ]]; then
    cp "$dir/sizes-0.raw" "$dir/expected.raw"
  else
    /usr/bin/sox -D "$dir/$file.wav" -e signed -b 16 -t raw \
      "$dir/expected.raw" 2>/dev/null
  fi
  [[ -s $dir/expected.raw ]] || fail "$file.wav: sox read nothing"
  /usr/bin/sox "$dir/through.wav" -t raw "$dir/through.raw"
  cmp -s "$dir/expected.raw" "$dir/through.raw" ||
    fail "$file.wav: the output is not the samples sox reads" \
      "($(stat -c %s "$dir/through.raw") of $(stat -c %s "$dir/expected.raw") bytes)"
done

# The output takes the mode the umask allows, as a shell redirection would;
# "--" ends the options as for every verb, with no operand after it.
output=$(umask 027 && "$demo" apm --scene 120,20,5 --out "$dir/pass.wav" \
  --aec off --ns -1 --agc off --) || fail "the passthrough run exits with $?"
[[ $(stat -c %a "$dir/pass.wav") == 640 ]] ||
  fail "the output has mode $(stat -c %a "$dir/pass.wav"), not 640 under umask 027"
output=$("$demo" apm --scene 120,20,5 --out "$dir/clean.wav" \
  2>"$dir/clean_err.txt") || fail "the default run exits with $?"
# A successful run says nothing on stderr: the handle's own lines go to
# the demo's log watcher until the handle is freed.
[[ ! -s $dir/clean_err.txt ]] ||
  fail "stderr after a successful run: $(cat "$dir/clean_err.txt")"
line=$(grep '^  3 s ' <<<"$output") || fail "no line for the third second"
[[ $line =~ ERLE\ +(\>?)(-?[0-9.]+)\ dB ]] || fail "no ERLE in: $line"
bound=${BASH_REMATCH[1]:-=}
printed=${BASH_REMATCH[2]}
last=$(grep ' s  delay' <<<"$output" | tail -n 1)
[[ $last =~ delay\ +([0-9.]+)\ ms.*\ stable ]] ||
  fail "the estimate is not stable at the end: $last"
delay=${BASH_REMATCH[1]}

verdict=$("$python" - "$dir/pass.wav" "$dir/clean.wav" "$printed" "$delay" \
  "$bound" <<'PY'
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
# An output below 16-bit rounding noise (1/12 of a step squared a sample)
# is counted as that noise, and the demo prints the ratio as a bound.
rounding = (b - a) / 12.0
out = np.sum(clean[a + lag:b + lag] ** 2)
erle = 10 * np.log10(np.sum(mic[a:b] ** 2) / max(out, rounding))
problems = []
if erle < 20: problems.append("ERLE %.1f dB below 20" % erle)
if abs(erle - printed) > 1: problems.append("printed ERLE %.1f, numpy %.1f" % (printed, erle))
if (sys.argv[5] == ">") != (out <= rounding): problems.append("bound %s, output energy %g" % (sys.argv[5], out))
# 120 ms, the frame a far end pushed first is ahead, and the room's path.
if not 130 <= delay <= 155: problems.append("delay %.1f ms" % delay)
print("; ".join(problems) if problems else "ok")
PY
) || fail "python failed"
[[ $verdict == ok ]] || fail "$verdict"
[[ $(grep -c '^delay: .*echo path plus 20 ms' <<<"$output") == 1 ]] ||
  fail "the demo does not say what its delay includes"
# No ERLE beyond what 16-bit samples can show: an output below rounding
# noise gives a bound, not a ratio to nothing.
while read -r value; do
  awk -v v="$value" 'BEGIN { exit !(v < 100) }' ||
    fail "an ERLE of $value dB was printed"
done < <(grep -o 'ERLE *>\?[-0-9.]*' <<<"$output" | tr -d '>' | awk '{print $2}')

# Three talkers at -47, -33 and -21 dBFS, 6 s each, and 77 samples more;
# the loudspeaker is silent and lasts only 4 s.
espeak-ng -w "$dir/voice.wav" -s 160 "The quick brown fox jumps over the \
lazy dog. Please read the numbers again slowly, one after the other." ||
  fail "espeak-ng failed"
"$python" - "$dir/voice.wav" "$dir/agc_mic.wav" "$dir/agc_speaker.wav" <<'PY'
import sys, wave
import numpy as np
w = wave.open(sys.argv[1])
rate = w.getframerate()
voice = np.frombuffer(w.readframes(w.getnframes()), dtype='<i2').astype(float)
voice = np.interp(np.arange(0, len(voice), rate / 16000.0),
                  np.arange(len(voice)), voice)
rms = np.sqrt(np.mean(voice[np.abs(voice) > 0] ** 2))
parts = []
for level in (-47, -33, -21):
    seg = np.resize(voice, 6 * 16000)
    parts.append(seg / rms * 32768 * 10 ** (level / 20.0))
mic = np.concatenate(parts + [np.zeros(77)])
def write(path, x):
    out = wave.open(path, 'wb')
    out.setnchannels(1); out.setsampwidth(2); out.setframerate(16000)
    out.writeframes(np.clip(np.round(x), -32768, 32767).astype('<i2').tobytes())
write(sys.argv[2], mic)
write(sys.argv[3], np.zeros(4 * 16000))
PY
status=0
output=$("$demo" apm --mic "$dir/agc_mic.wav" --speaker "$dir/agc_speaker.wav" \
  --out "$dir/agc_out.wav" 2>"$dir/agc_err.txt") || status=$?
[[ $status == 0 ]] || fail "the AGC scene exits with $status"
grep -q 'warning: the microphone lasts 18.005 s, the loudspeaker 4.000 s' \
  "$dir/agc_err.txt" || { output=$(cat "$dir/agc_err.txt");
  fail "no warning about the lengths"; }
gains=$(grep -o 'agc *[-+0-9.]* dB' <<<"$output" | awk '{print $2}')
top=$(sort -g <<<"$gains" | tail -n 1)
awk -v g="$top" 'BEGIN { exit !(g >= 6) }' ||
  fail "the default adaptive AGC raised the gain to $top dB only"
"$demo" apm --mic "$dir/agc_mic.wav" --speaker "$dir/agc_speaker.wav" \
  --out "$dir/agc_off.wav" --agc off >/dev/null 2>&1 ||
  fail "the AGC scene without AGC failed"
verdict=$("$python" - "$dir/agc_mic.wav" "$dir/agc_out.wav" \
  "$dir/agc_off.wav" <<'PY'
import sys, wave
import numpy as np
def read(path):
    w = wave.open(path)
    return np.frombuffer(w.readframes(w.getnframes()), dtype='<i2').astype(float)
mic, out, off = (read(p) for p in sys.argv[1:4])
problems = []
if len(out) != len(mic): problems.append("%d samples out of %d" % (len(out), len(mic)))
# The quiet talker comes out louder with the AGC than without.
a, b = 4 * 16000, 6 * 16000
gain = 10 * np.log10(np.sum(out[a:b] ** 2) / np.sum(off[a:b] ** 2))
if gain < 3: problems.append("the AGC adds %.1f dB to the quiet talker" % gain)
print("; ".join(problems) if problems else "ok")
PY
) || fail "python failed"
[[ $verdict == ok ]] || fail "$verdict"

# The agc column prints the gain the chosen mode applies: over each talker
# it matches, within 2 dB, the level the output gained over the run
# without AGC.
for mode in fixed loudness; do
  output=$("$demo" apm --mic "$dir/agc_mic.wav" --speaker "$dir/agc_speaker.wav" \
    --out "$dir/agc_$mode.wav" --agc $mode 2>/dev/null) ||
    fail "the AGC scene with --agc $mode failed"
  verdict=$("$python" - "$dir/agc_off.wav" "$dir/agc_$mode.wav" \
    $(grep -o 'agc *[-+0-9.]* dB' <<<"$output" | awk '{print $2}') <<'PY'
import sys, wave
import numpy as np
def read(path):
    w = wave.open(path)
    return np.frombuffer(w.readframes(w.getnframes()), dtype='<i2').astype(float)
off, out = read(sys.argv[1]), read(sys.argv[2])
printed = [float(v) for v in sys.argv[3:]]
problems = []
if len(printed) != 18: problems.append("%d gains printed, not 18" % len(printed))
# The -47 and -33 dBFS talkers, a second of 16000 samples at a time.
for first, last in ((0, 6), (6, 12)):
    measured = np.mean([10 * np.log10(np.sum(out[s * 16000:(s + 1) * 16000] ** 2) /
                                      np.sum(off[s * 16000:(s + 1) * 16000] ** 2))
                        for s in range(first, last)])
    shown = np.mean(printed[first:last])
    if abs(shown - measured) > 2:
        problems.append("seconds %d-%d: printed %.1f dB, applied %.1f dB" %
                        (first + 1, last, shown, measured))
print("; ".join(problems) if problems else "ok")
PY
  ) || fail "python failed"
  [[ $verdict == ok ]] || fail "--agc $mode: $verdict"
done
echo "PASS"
