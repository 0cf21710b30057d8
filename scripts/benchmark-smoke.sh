#!/usr/bin/env bash
# Runs every benchmark program of a build once, each benchmark for the
# shortest time (one iteration, or as few as the library allows), so that a
# benchmark that no longer runs, or whose measured code returns an error,
# fails CI instead of reporting a figure. A program fails the step when it
# exits non-zero (a crash, a check), reports an error (a benchmark that
# called SkipWithError prints "ERROR OCCURRED"), runs no benchmark at all, or
# is still running after BENCHMARK_SMOKE_TIMEOUT seconds (default 600), so
# that a hang costs that long and not the whole of CI's time. Figures mean
# nothing here: programs run side by side.
#   [BENCHMARK_SMOKE_TIMEOUT=seconds] scripts/benchmark-smoke.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-out/plain}
# Inputs sized for a measurement add nothing to the check: the text front
# end's 1 MiB documents (three repetitions each, 50 of its 65 s) run only
# when it is measured; so do the denoise player's 25 s stream and the
# recognition floods that hold the application 10 and 30 s.
declare -A skip=([chinese_frontend_benchmark]=/1048576/
                 [denoise_player_stream_benchmark]=Stream/10/
                 [nuvela_voxcore_asr_reply_flood_benchmark]=/hold_ms:[13]0000/)
export SMOKE_SKIP=${skip[*]@K}
export SMOKE_TIMEOUT=${BENCHMARK_SMOKE_TIMEOUT:-600}
smoke_one() {
  local program=$1 log=$1.smoke.log results=$1.smoke.json filter=()
  declare -A skip="($SMOKE_SKIP)"
  local name start=$EPOCHREALTIME status=0
  name=$(basename "$program")
  [[ -z ${skip[$name]:-} ]] || filter=(--benchmark_filter="-${skip[$name]}")
  rm -f "$results"
  # The results file counts the benchmarks run, whatever their names and
  # whatever else the program prints.
  timeout --kill-after=10 "$SMOKE_TIMEOUT" "$program" \
    --benchmark_min_time=0.000001 ${filter[@]+"${filter[@]}"} \
    --benchmark_out="$results" --benchmark_out_format=json \
    >"$log" 2>&1 || status=$?
  if ((status == 124 || status == 137)); then
    tail -n 20 "$log"
    echo "$name did not finish within $SMOKE_TIMEOUT s"
    return 1
  fi
  if ((status != 0)); then
    cat "$log"
    echo "$name failed"
    return 1
  fi
  if grep -q "ERROR OCCURRED" "$log"; then
    grep "ERROR OCCURRED" "$log"
    echo "$name reported an error"
    return 1
  fi
  local count
  count=$(grep -c '"run_type":' "$results" 2>/dev/null) || count=0
  if ((count == 0)); then
    cat "$log"
    echo "$name ran no benchmark"
    return 1
  fi
  local now=$EPOCHREALTIME
  echo "$name: $count benchmarks, $(((${now/./} - ${start/./}) / 1000000)) s"
}
export -f smoke_one
programs=$(find "$dir" -type f -name '*_benchmark' -perm -u+x | sort)
if [[ -z $programs ]]; then
  echo "no benchmark programs under $dir"
  exit 1
fi
# Three per core: the longest (whole recognition sessions, network time)
# mostly wait on the clock.
echo "$programs" | xargs -r -n 1 -P "$((3 * $(nproc)))" \
  bash -c 'smoke_one "$1"' smoke_one
