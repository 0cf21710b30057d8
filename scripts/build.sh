#!/usr/bin/env bash
# Configures and builds one configuration.
#   scripts/build.sh <dir> <build-type> [sanitizer] [cmake args...]
# sanitizer: none | address | thread
set -euo pipefail
cd "$(dirname "$0")/.."

dir=$1 type=$2 sanitizer=${3:-none}
shift $(( $# < 3 ? $# : 3 ))
cmake -S . -B "$dir" -G Ninja \
  -DCMAKE_BUILD_TYPE="$type" -DNUVELA_SANITIZER="$sanitizer" "$@" >/dev/null
cmake --build "$dir"
