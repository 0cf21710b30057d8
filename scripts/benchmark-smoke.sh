#!/usr/bin/env bash
# Runs every benchmark program of a build once, each benchmark for the
# shortest time (one iteration, or as few as the library allows), so that a
# benchmark that no longer runs, or whose measured code returns an error,
# fails CI instead of reporting a figure. A program fails the step when it
# exits non-zero (a crash, a check) or reports an error (a benchmark that
# called SkipWithError prints "ERROR OCCURRED"). Figures mean nothing here:
# programs run side by side.
#   scripts/benchmark-smoke.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-out/plain}
# Inputs sized for a measurement add nothing to the check: the text front
# end's 1 MiB documents (three repetitions each, 50 of its 65 s) run only
# when it is measured.
declare -A skip=([chinese_frontend_benchmark]=/1048576/)
export SMOKE_SKIP=${skip[*]@K}
smoke_one() {
  local program=$1 log=$1.smoke.log filter=()
  declare -A skip="($SMOKE_SKIP)"
  local name start=$EPOCHREALTIME
  name=$(basename "$program")
  [[ -z ${skip[$name]:-} ]] || filter=(--benchmark_filter="-${skip[$name]}")
  if ! "$program" --benchmark_min_time=0.000001 ${filter[@]+"${filter[@]}"} \
       >"$log" 2>&1; then
    cat "$log"
    echo "$(basename "$program") failed"
    return 1
  fi
  if grep -q "ERROR OCCURRED" "$log"; then
    grep "ERROR OCCURRED" "$log"
    echo "$(basename "$program") reported an error"
    return 1
  fi
  local now=$EPOCHREALTIME
  echo "$name: $(grep -c '^BM_' "$log") benchmarks," \
    "$(((${now/./} - ${start/./}) / 1000000)) s"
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
