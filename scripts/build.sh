#!/usr/bin/env bash
# Configures and builds one configuration.
#   scripts/build.sh <dir> <build-type> [sanitizer] [cmake args...]
# sanitizer: none | address | thread. A "--target NAME" pair among the cmake
# args builds NAME (and what it needs) in place of everything; it may repeat.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=$1 type=$2 sanitizer=${3:-none}
shift $(( $# < 3 ? $# : 3 ))
configure=() targets=()
while (($#)); do
  if [[ $1 == --target && $# -ge 2 ]]; then
    targets+=(--target "$2")
    shift 2
  else
    configure+=("$1")
    shift
  fi
done
cmake -S . -B "$dir" -G Ninja \
  -DCMAKE_BUILD_TYPE="$type" -DNUVELA_SANITIZER="$sanitizer" \
  ${configure[@]+"${configure[@]}"} >/dev/null
cmake --build "$dir" ${targets[@]+"${targets[@]}"}
