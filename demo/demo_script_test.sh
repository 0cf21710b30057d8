#!/usr/bin/env bash
# Runs scripts/demo.sh in a scratch tree whose install, build and programs
# are stand-ins: a failed build must exit 1 and show the build's output; a
# build shows its [n/N] steps as they come and where its log is; only the demo's
# packages are installed; every input after the command reaches the demo
# after "--" (a second WAV, an empty text, a text starting with "--");
# the demo runs in the caller's directory, so a relative WAV given to
# asr-local is the caller's file; asr-local sends the key-metrics report to
# the local service's report address; tts-local speaks its text to the
# local synthesis service and reports there; tts-offline-local makes one
# signing key, builds out/demo to trust it, saying so, and speaks with a
# voice and pack signed with it into the caller's directory.
#   demo_script_test.sh <path to scripts/demo.sh>
set -euo pipefail
script=$(realpath "$1")
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

fail() { echo "FAIL: $*"; echo "--- output"; echo "${output:-}"; exit 1; }

mkdir -p "$tree/repo/scripts" "$tree/repo/out/plain/demo" "$tree/caller"
cp "$script" "$tree/repo/scripts/demo.sh"
printf '#!/bin/sh\necho "$*" >>"$(dirname "$0")/../out/installs.log"\necho "Reading package lists... (apt-get)"\n' \
  >"$tree/repo/scripts/install-deps.sh"
cat >"$tree/repo/scripts/build.sh" <<'STUB'
#!/bin/sh
echo "compiling $*"
echo "$*" >>"$(dirname "$0")/../out/builds.log"
echo "[1/2] Building CXX object demo.o"
# With WATCH set, the next step waits until demo.sh's standard error (the
# file WATCH) shows this one, for 30 s at most, and says which came first.
if [ -n "$WATCH" ]; then
  verdict=late
  i=0
  while [ $i -lt 600 ]; do
    grep -q '\[1/2\]' "$WATCH" && { verdict="in time"; break; }
    sleep 0.05
    i=$((i + 1))
  done
  echo "$verdict" >"$(dirname "$0")/../out/progress.log"
fi
[ -z "$BREAK_BUILD" ] && { echo "[2/2] Linking CXX executable nuvela_demo"; exit 0; }
echo "demo.cc:1:1: error: the build is broken"
exit 1
STUB
cat >"$tree/repo/out/plain/demo/nuvela_demo" <<'STUB'
#!/usr/bin/env bash
wav=${!#}
echo "cwd $PWD"
echo "args $*"
[[ -f $wav ]] && echo "wav $(cat "$wav")"
exit 0
STUB
cat >"$tree/repo/out/plain/demo/asr_test_service" <<'STUB'
#!/bin/sh
if [ "$1" = --write-wav ]; then echo tone >"$2"; exit 0; fi
printf 'port 4433\nreport http://127.0.0.1:8080/quality\nca /tmp/ca.pem\n'
cat >/dev/null
STUB
cat >"$tree/repo/out/plain/demo/tts_test_service" <<'STUB'
#!/bin/sh
printf 'port 4434\nreport http://127.0.0.1:8081/quality\nca /tmp/tts-ca.pem\n'
cat >/dev/null
STUB
# The key is its file's contents; a directory is "signed" with the key
# when its sign.dat holds them. keygen refuses an existing file.
tools=$tree/repo/out/plain/sdk
mkdir -p "$tools/extensions/model_file_manager" "$tools/voxcore/tts/offline" \
  "$tree/repo/out/demo/demo"
cat >"$tools/extensions/model_file_manager/model_package_tool" <<'STUB'
#!/usr/bin/env bash
case $1 in
  keygen) [[ ! -e $2 ]] || exit 1; echo "key $RANDOM$RANDOM" >"$2"; echo 04aa ;;
  point) echo "04$(cksum <"$2" | cut -d' ' -f1)" ;;
  *) exit 2 ;;
esac
STUB
cat >"$tools/voxcore/tts/offline/offline_voice_tool" <<'STUB'
#!/usr/bin/env bash
[[ $# -eq 3 ]] || exit 2
mkdir -p "$1" "$2"
echo pack >"$1/common_resources.bin"
echo voice >"$2/config_16k.json"
cat "$3" >"$1/sign.dat"
cat "$3" >"$2/sign.dat"
STUB
# Checks that both directories verify against the key the build trusts.
cat >"$tree/repo/out/demo/demo/nuvela_demo" <<'STUB'
#!/usr/bin/env bash
echo "cwd $PWD"
echo "args $*"
point=$(sed -n 's/.*-DNUVELA_MODEL_SIGNING_POINT=\(04[0-9]*\).*/\1/p' \
  "$(dirname "$0")/../../builds.log" | tail -n 1)
while (($#)); do
  case $1 in
    --common|--voice)
      echo "$1 $2"
      [[ "04$(cksum <"$2/sign.dat" | cut -d' ' -f1)" == "$point" ]] ||
        { echo "$2 does not verify"; exit 1; }
      shift ;;
    --out) echo speech >"$2"; shift ;;
  esac
  shift
done
STUB
chmod +x "$tree/repo/scripts/"*.sh "$tree/repo/out/plain/demo/"* \
  "$tools/extensions/model_file_manager/model_package_tool" \
  "$tools/voxcore/tts/offline/offline_voice_tool" "$tree/repo/out/demo/demo/"*
echo "the caller's audio" >"$tree/caller/my.wav"
cd "$tree/caller"

status=0
output=$(BREAK_BUILD=1 "$tree/repo/scripts/demo.sh" asr-local my.wav 2>&1) ||
  status=$?
[[ $status -eq 1 ]] || fail "exit status $status after a failed build"
grep -q "error: the build is broken" <<<"$output" || fail "the build error was hidden"
grep -q "the build failed" <<<"$output" || fail "no word that the build failed"
grep -q "^cwd" <<<"$output" && fail "the demo ran after a failed build"

output=$("$tree/repo/scripts/demo.sh" asr-local my.wav 2>&1) ||
  fail "asr-local exit status $?"
grep -qx "wav the caller's audio" <<<"$output" || fail "my.wav was not the caller's file"
# The build's steps are shown, with where its log is; only the demo's
# packages are asked for.
grep -q "^demo.sh: building .* (log: $tree/repo/out/demo-build.log)" <<<"$output" ||
  fail "no word of the build and its log"
grep -q "\[2/2\] Linking CXX executable nuvela_demo" <<<"$output" ||
  fail "the build's steps are not shown"
grep -q "compiling" <<<"$output" && fail "the build's other output was shown"
[[ $(sort -u "$tree/repo/out/installs.log") == demo ]] ||
  fail "install-deps.sh was asked for $(sort -u "$tree/repo/out/installs.log")"
# Each step reaches standard error as the build prints it, not once more
# output has come.
WATCH=$tree/progress.err "$tree/repo/scripts/demo.sh" asr-local my.wav \
  >/dev/null 2>"$tree/progress.err" || fail "asr-local exit status $?"
[[ $(cat "$tree/repo/out/progress.log") == "in time" ]] ||
  fail "a build step was shown only after the next one came"
# Standard output stays the demo's: the installer's transcript goes to
# standard error.
output=$("$tree/repo/scripts/demo.sh" asr-local my.wav 2>/dev/null) ||
  fail "asr-local exit status $?"
grep -q "Reading package lists" <<<"$output" &&
  fail "the installer's transcript reached standard output"
grep -q "^args asr " <<<"$output" || fail "the demo's output is missing"
# Every input reaches the demo, which refuses what it cannot take.
output=$("$tree/repo/scripts/demo.sh" asr-local my.wav other.wav 2>&1) ||
  fail "asr-local with two files: exit status $?"
grep -q -- "^args asr .* -- my.wav other.wav$" <<<"$output" ||
  fail "a second WAV was dropped"
grep -q -- "--report-url http://127.0.0.1:8080/quality " <<<"$output" ||
  fail "the report does not go to the local service"

output=$("$tree/repo/scripts/demo.sh" tts-local "Hi there." 2>&1) ||
  fail "tts-local exit status $?"
grep -q -- "^args tts .*--endpoint 127.0.0.1:4434 .*--report-url http://127.0.0.1:8081/quality .*Hi there.$" <<<"$output" ||
  fail "tts-local does not speak the text to the local service"
grep -q -- "--ca /tmp/tts-ca.pem " <<<"$output" || fail "tts-local does not trust the service's CA"
grep -qx "cwd $tree/caller" <<<"$output" || fail "tts-local did not run in the caller's directory"
output=$("$tree/repo/scripts/demo.sh" tts-local "" 2>&1) || fail "tts-local '': exit status $?"
grep -q -- "^args tts .* -- $" <<<"$output" || fail "an empty text became the greeting"
output=$("$tree/repo/scripts/demo.sh" tts-local "--help me" 2>&1) ||
  fail "tts-local --help me: exit status $?"
grep -q -- "^args tts .* -- --help me$" <<<"$output" ||
  fail "a text starting with -- was not passed as text"
# "--" after the command ends demo.sh's options too.
output=$("$tree/repo/scripts/demo.sh" tts-local -- --hello 2>&1) ||
  fail "tts-local -- --hello: exit status $?"
grep -q -- "^args tts .*[^-] -- --hello$" <<<"$output" ||
  fail "tts-local -- --hello did not speak --hello"
output=$("$tree/repo/scripts/demo.sh" asr-local -- my.wav 2>&1) ||
  fail "asr-local -- my.wav: exit status $?"
grep -q -- "^args asr .*[^-] -- my.wav$" <<<"$output" ||
  fail "asr-local -- my.wav did not stream my.wav"

key=$tree/repo/out/demo/model-signing-key.pem
for run in 1 2; do
  output=$("$tree/repo/scripts/demo.sh" tts-offline-local "你好，q." 2>&1) ||
    fail "tts-offline-local run $run exit status $?"
  grep -qx "cwd $tree/caller" <<<"$output" ||
    fail "tts-offline-local did not run in the caller's directory"
  grep -q "^demo.sh: out/demo is a second build" <<<"$output" ||
    fail "tts-offline-local does not say that it builds again"
  grep -q -- "^args tts --offline --common .* --voice .* --out tts-offline.wav -- 你好，q.$" \
    <<<"$output" || fail "tts-offline-local does not speak the text offline"
  grep -qx speech "$tree/caller/tts-offline.wav" ||
    fail "no WAV in the caller's directory"
  [[ -f $key ]] || fail "no signing key kept"
  [[ $run -eq 1 ]] && first_key=$(cat "$key")
  [[ $(cat "$key") == "$first_key" ]] || fail "the second run made a new key"
  for dir in $(sed -n 's/^--\(common\|voice\) //p' <<<"$output"); do
    [[ ! -e $dir ]] || fail "$dir was left behind"
  done
  rm "$tree/caller/tts-offline.wav"
done
grep -qx "out/plain RelWithDebInfo none --target model_package_tool --target offline_voice_tool" \
  "$tree/repo/out/builds.log" || fail "the tools are not built in the plain build"
grep -qx "out/demo RelWithDebInfo none -DNUVELA_MODEL_SIGNING_POINT=04[0-9]* --target nuvela_demo" \
  "$tree/repo/out/builds.log" || fail "out/demo is not built with a signing point"
output=$("$tree/repo/scripts/demo.sh" tts-offline-local 2>&1) ||
  fail "tts-offline-local without a text: exit status $?"
grep -q -- "^args tts --offline .* --out tts-offline.wav -- [^-]" <<<"$output" ||
  fail "tts-offline-local without a text speaks nothing"

output=$("$tree/repo/scripts/demo.sh" --pattern='*.wav' 2>&1) ||
  fail "exit status $? passing arguments on"
grep -qx "cwd $tree/caller" <<<"$output" || fail "the demo did not run in the caller's directory"
echo PASS
