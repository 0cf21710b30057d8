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
# A directory configured with the same arguments (and compilers) is not
# configured again: the build itself re-runs cmake when a CMakeLists.txt
# changed.
arguments=$(printf '%s\n' "$type" "$sanitizer" "CC=${CC:-}" "CXX=${CXX:-}" \
  ${configure[@]+"${configure[@]}"})
stamp=$dir/.nuvela-configure-arguments
if [[ ! -f $dir/build.ninja || ! -f $stamp || $(<"$stamp") != "$arguments" ]]; then
  echo "configuring $dir" >&2
  rm -f "$stamp"
  cmake -S . -B "$dir" -G Ninja \
    -DCMAKE_BUILD_TYPE="$type" -DNUVELA_SANITIZER="$sanitizer" \
    ${configure[@]+"${configure[@]}"} >/dev/null
  printf '%s\n' "$arguments" >"$stamp"
fi
cmake --build "$dir" ${targets[@]+"${targets[@]}"}
