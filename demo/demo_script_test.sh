#!/usr/bin/env bash
# Runs scripts/demo.sh in a scratch tree whose install, build and programs
# are stand-ins: a failed build must exit 1 and show the build's output;
# the demo runs in the caller's directory, so a relative WAV given to
# asr-local is the caller's file; asr-local sends the key-metrics report to
# the local service's report address; tts-local speaks its text to the
# local synthesis service and reports there.
#   demo_script_test.sh <path to scripts/demo.sh>
set -euo pipefail
script=$(realpath "$1")
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

fail() { echo "FAIL: $*"; echo "--- output"; echo "${output:-}"; exit 1; }

mkdir -p "$tree/repo/scripts" "$tree/repo/out/plain/demo" "$tree/caller"
cp "$script" "$tree/repo/scripts/demo.sh"
printf '#!/bin/sh\nexit 0\n' >"$tree/repo/scripts/install-deps.sh"
cat >"$tree/repo/scripts/build.sh" <<'STUB'
#!/bin/sh
echo "compiling $*"
[ -z "$BREAK_BUILD" ] && exit 0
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
chmod +x "$tree/repo/scripts/"*.sh "$tree/repo/out/plain/demo/"*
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
grep -q -- "--report-url http://127.0.0.1:8080/quality " <<<"$output" ||
  fail "the report does not go to the local service"

output=$("$tree/repo/scripts/demo.sh" tts-local "Hi there." 2>&1) ||
  fail "tts-local exit status $?"
grep -q -- "^args tts .*--endpoint 127.0.0.1:4434 .*--report-url http://127.0.0.1:8081/quality .*Hi there.$" <<<"$output" ||
  fail "tts-local does not speak the text to the local service"
grep -q -- "--ca /tmp/tts-ca.pem " <<<"$output" || fail "tts-local does not trust the service's CA"
grep -qx "cwd $tree/caller" <<<"$output" || fail "tts-local did not run in the caller's directory"

output=$("$tree/repo/scripts/demo.sh" --pattern='*.wav' 2>&1) ||
  fail "exit status $? passing arguments on"
grep -qx "cwd $tree/caller" <<<"$output" || fail "the demo did not run in the caller's directory"
echo PASS
