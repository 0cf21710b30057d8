#!/usr/bin/env bash
# Runs every demo test (each verb of nuvela_demo, against the local services
# where it has one: the invocations of scripts/demo.sh asr-local and
# tts-local among them) and a sample of the network test programs with each
# connect, and each datagram sent to an address, traced (strace), and fails
# when one goes anywhere but loopback (127.0.0.0/8, ::1). Local sockets
# (AF_UNIX, netlink) do not count. Where unshare allows, the runs get a
# network namespace of their own with only lo up, so that a stray
# connection fails at once instead of leaving the machine; the trace still
# shows it. Last, a recognition and a synthesis that name no endpoint run
# with a stub name server that logs every query (scripts/stub-resolver.py):
# they must look nothing up, connect nowhere and say "no service endpoint
# configured".
#   scripts/check-connects.sh BUILD_DIR   (a full build, e.g. out/plain)
#   scripts/check-connects.sh BUILD_DIR DEMO_ARGS...
# With DEMO_ARGS it traces "scripts/demo.sh DEMO_ARGS" instead (in a scratch
# directory), e.g. asr-local.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# The network test programs traced besides the demos, the quick ones: the
# HTTP client, the model downloader over HTTPS, the recognition session's
# key-metrics report, online synthesis, network time and the socket layer.
# (The WebSocket client's own tests are left out: one of them, a sender
# racing a close, times out under strace.)
network_tests='^(nuvela_http_unittests|model_file_https_unittests|nuvela_voxcore_asr_key_metrics_unittests|nuvela_voxcore_tts_online_unittests|nuvela_ntp_threaded_unittests|net_socket_unittests)$'

isolate=()
if unshare -rn true 2>/dev/null; then
  isolate=(unshare -rn --)
else
  echo "check-connects: no network namespace here; tracing on the host's network"
fi

# Runs "$@" traced into $logs/$name.trace, in the namespace with lo up.
# Datagrams sent to an address (sendto, sendmsg) are traced too unless
# $connects_only is set: each traced call stops the program, and the
# network tests send a great many on connected sockets.
connects_only=
traced() {
  local name=$1 calls=connect,sendto,sendmsg,sendmmsg
  shift
  [[ -z $connects_only ]] || calls=connect
  ${isolate[@]+"${isolate[@]}"} bash -c '
    if [[ -n ${CHECK_CONNECTS_NS:-} ]]; then ip link set lo up || exit 99; fi
    exec "$@"' traced \
    strace -f -qq --seccomp-bpf -e signal=none -o "$logs/$name.trace" \
    -e trace=$calls,execve,clone,clone3,fork,vfork "$@"
}
[[ ${#isolate[@]} -eq 0 ]] || export CHECK_CONNECTS_NS=1

# Prints the traced calls of $1 that address anything but loopback; a
# call whose address this does not recognise counts as outside.
outside() {
  grep -E 'sa_family=AF_INET6?[,}]' "$1" | while IFS= read -r line; do
    if [[ $line =~ sa_family=AF_INET,.*inet_addr\(\"([0-9.]+)\"\) ]]; then
      [[ ${BASH_REMATCH[1]} == 127.* ]] && continue
    elif [[ $line =~ sa_family=AF_INET6,.*inet_pton\(AF_INET6,\ \"([0-9a-fA-F:.]+)\" ]]; then
      case ${BASH_REMATCH[1]} in ::1 | ::ffff:127.*) continue ;; esac
    fi
    echo "$line"
  done
}

# Names the program of each traced call on standard input: the last file
# its thread, or the nearest thread it was cloned from, executed.
program_of() {
  awk -v trace="$1" '
    BEGIN {
      while ((getline line < trace) > 0) {
        split(line, f, " ")
        if (line ~ /(clone3?|fork|vfork)[(]/ || line ~ /<[.][.][.] (clone3?|v?fork) resumed>/) {
          if (match(line, /= [0-9]+$/))
            parent[substr(line, RSTART + 2)] = f[1]
        } else if (line ~ /execve[(]"/ && line !~ /= -1/) {
          match(line, /execve[(]"[^"]*"/)
          program[f[1]] = substr(line, RSTART + 8, RLENGTH - 9)
        }
      }
    }
    {
      split($0, f, " ")
      pid = f[1]
      for (n = 0; n < 1000 && !(pid in program) && (pid in parent); ++n)
        pid = parent[pid]
      print "  " (pid in program ? program[pid] : "?") ": " $0
    }'
}

failed=0
# Judges the trace of run $1.
judge() {
  local found
  found=$(outside "$logs/$1.trace")
  if [[ -n $found ]]; then
    echo "check-connects: $1 reached outside loopback:"
    program_of "$logs/$1.trace" <<<"$found"
    failed=1
  else
    echo "check-connects: $1: loopback only ($(grep -c 'connect(' "$logs/$1.trace" || true) connects)"
  fi
}

# The check itself must see a connection that leaves, and let loopback and
# local sockets pass.
traced self-outside timeout 5 bash -c 'exec 3<>/dev/tcp/192.0.2.1/80' \
  2>/dev/null || true
traced self-loopback bash -c 'exec 3<>/dev/tcp/127.0.0.1/1; exec 4<>/dev/tcp/::1/1' \
  2>/dev/null || true
if [[ -z $(outside "$logs/self-outside.trace") ]] ||
   [[ -n $(outside "$logs/self-loopback.trace") ]] ||
   ! grep -q 'inet_addr("127.0.0.1")' "$logs/self-loopback.trace"; then
  echo "check-connects: the trace does not tell loopback from outside"
  cat "$logs"/self-*.trace
  exit 1
fi

# Every demo test (each verb of nuvela_demo, the local services, the
# offline synthesis), beside the sample of network tests (connects only).
# Only their connections are judged here: whether they pass is the plain
# run's business, and tracing slows them past what some timed waits allow.
run_tests() {
  local name=$1 tests=$2
  # Their verdicts stay in the log: a test the tracing slows past a timed
  # wait is no finding here.
  traced "$name" ctest --test-dir "$build" -j "$jobs" -R "$tests" \
    >"$logs/$name.out" 2>&1 || true
}
if (($# > 1)); then
  mkdir -p "$logs/cwd"
  (cd "$logs/cwd" && traced demo "$root/scripts/demo.sh" "${@:2}") ||
    { echo "check-connects: scripts/demo.sh ${*:2} failed"; failed=1; }
  judge demo
  exit "$failed"
fi

# An application that names no endpoint: a recognition (whose denoise asks
# for a model file) and an online synthesis, each ending in a key-metrics
# report, with the built-in service hosts. Nothing may be looked up or
# connected to, and each must fail at once with the documented error. In a
# namespace of their own (mount and network) they get a stub name server
# on loopback that logs every query; elsewhere the trace alone judges.
default_endpoints() {
  local demo=$build/demo/nuvela_demo stub=
  python3 - "$logs/tone.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], 'wb') as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
    w.writeframes(b''.join(struct.pack('<h', int(8000 * math.sin(
        2 * math.pi * 440 * n / 16000))) for n in range(8000)))
PY
  local ns=()
  if unshare -rnm true 2>/dev/null; then
    ns=(unshare -rnm --)
    stub=1
  else
    echo "check-connects: no mount namespace here; default endpoints judged by the trace only"
  fi
  # shellcheck disable=SC2016
  STUB=$stub LOGS=$logs ROOT=$root DEMO=$demo ${ns[@]+"${ns[@]}"} bash -c '
    set -u
    if [[ -n $STUB ]]; then
      ip link set lo up || exit 99
      echo "nameserver 127.0.0.1" >"$LOGS/resolv.conf"
      mount --bind "$LOGS/resolv.conf" /etc/resolv.conf || exit 99
      : >"$LOGS/queries"
      python3 "$ROOT/scripts/stub-resolver.py" "$LOGS/queries" "$LOGS/stub-ready" &
      stub_pid=$!
      for _ in $(seq 100); do [[ -e $LOGS/stub-ready ]] && break; sleep 0.05; done
      [[ -e $LOGS/stub-ready ]] || exit 98
      # The stub answers: a query would be seen, not lost.
      getent hosts probe.stub.check >/dev/null
      grep -qx probe.stub.check "$LOGS/queries" || exit 97
      : >"$LOGS/queries"
    fi
    run() {
      local name=$1
      shift
      strace -f -qq --seccomp-bpf -e signal=none -o "$LOGS/$name.trace" \
        -e trace=connect,sendto,sendmsg,sendmmsg "$@" \
        >"$LOGS/$name.out" 2>"$LOGS/$name.err"
      echo $? >"$LOGS/$name.rc"
    }
    cd "$LOGS"
    mkdir -p home
    export HOME=$LOGS/home
    run default-asr timeout 60 "$DEMO" asr --app-id 1400000000 --sig demo \
      --log-level 2 tone.wav
    run default-tts timeout 60 "$DEMO" tts --app-id 1400000000 --user-id demo \
      --sig demo --out tts.wav --log-level 2 hello
    if [[ -n $STUB ]]; then kill "$stub_pid"; wait "$stub_pid" 2>/dev/null; fi
    exit 0' || { echo "check-connects: the default-endpoint runs could not be set up ($?)"; failed=1; return; }
  local run
  for run in default-asr default-tts; do
    local found
    found=$(grep -E 'sa_family=AF_INET6?[,}]' "$logs/$run.trace" || true)
    if [[ -n $found ]]; then
      echo "check-connects: $run connected or sent to an address:"
      echo "$found" | sed 's/^/  /'
      failed=1
    fi
    if ! grep -q 'no service endpoint configured' "$logs/$run.err" "$logs/$run.out"; then
      echo "check-connects: $run did not say \"no service endpoint configured\" (status $(cat "$logs/$run.rc")):"
      tail -5 "$logs/$run.err" | sed 's/^/  /'
      failed=1
    fi
  done
  # The session's error 3002 exits with its low byte; synthesis with its
  # completion code 201 (the online engine's network failure).
  [[ $(cat "$logs/default-asr.rc") == 186 ]] ||
    { echo "check-connects: default-asr exited $(cat "$logs/default-asr.rc"), not 186"; failed=1; }
  [[ $(cat "$logs/default-tts.rc") == 201 ]] ||
    { echo "check-connects: default-tts exited $(cat "$logs/default-tts.rc"), not 201"; failed=1; }
  grep -q 'model files are not downloaded: no service endpoint configured' \
    "$logs/default-asr.err" ||
    { echo "check-connects: default-asr did not refuse its model download"; failed=1; }
  for run in default-asr default-tts; do
    grep -q 'completion report not sent: no service endpoint configured' \
      "$logs/$run.err" ||
      { echo "check-connects: $run did not refuse its key-metrics report"; failed=1; }
  done
  if [[ -n $stub && -s $logs/queries ]]; then
    echo "check-connects: the default-endpoint runs looked up:"
    sort -u "$logs/queries" | sed 's/^/  /'
    failed=1
  fi
  ((failed)) || echo "check-connects: default endpoints: nothing looked up or connected to ($([[ -n $stub ]] && echo "stub resolver: 0 queries" || echo "trace only"))"
}

# Most of the demo tests wait on the clock, as the plain run's do.
jobs=$((3 * $(nproc)))
run_tests demo-tests '^nuvela_demo|_demo_unittests$' &
connects_only=1 run_tests network-tests "$network_tests" &
wait
judge demo-tests
judge network-tests
default_endpoints
exit "$failed"
