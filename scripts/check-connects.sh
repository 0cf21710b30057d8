#!/usr/bin/env bash
# Runs every demo test (each verb of nuvela_demo, against the local services
# where it has one: the invocations of scripts/demo.sh asr-local and
# tts-local among them) and a sample of the network test programs with each
# connect, and each datagram sent to an address, traced (strace), and fails
# when one goes anywhere but loopback (127.0.0.0/8, ::1). Local sockets
# (AF_UNIX, netlink) do not count. Where unshare allows, the runs get a
# network namespace of their own with only lo up, so that a stray
# connection fails at once instead of leaving the machine; the trace still
# shows it.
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

# Most of the demo tests wait on the clock, as the plain run's do.
jobs=$((3 * $(nproc)))
run_tests demo-tests '^nuvela_demo|_demo_unittests$' &
connects_only=1 run_tests network-tests "$network_tests" &
wait
judge demo-tests
judge network-tests
exit "$failed"
