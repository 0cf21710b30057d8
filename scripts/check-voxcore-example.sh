#!/usr/bin/env bash
# Installs the SDK from build directory $1 to a temporary prefix, builds
# examples/voxcore_example against it with find_package and with pkg-config,
# and runs the programs without the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs program $1; it must exit 0 and print the SDK's version line.
run() {
  local out
  out=$("$1")
  grep -q "13.6.0.243" <<<"$out"
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
mv "$build" "$build.hidden"
trap 'mv "$build.hidden" "$build"; rm -rf "$work"' EXIT

# find_package
CC=${CC:-cc} CXX=${CXX:-c++} cmake -S examples/voxcore_example -B "$work/cmake" \
  -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_OBJCXX_COMPILER=g++ \
  >/dev/null
cmake --build "$work/cmake" >/dev/null
run "$work/cmake/voxcore_example"
if [[ -x $work/cmake/voxcore_example_objc ]]; then
  run "$work/cmake/voxcore_example_objc"
fi

# pkg-config
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
${CXX:-c++} -std=c++17 -o "$work/pc_example" \
  examples/voxcore_example/voxcore_example.cc \
  $(pkg-config --cflags --libs nuvela-voxcore) \
  -Wl,-rpath,"$work/prefix/lib"
run "$work/pc_example"
echo "voxcore_example: find_package and pkg-config builds ran"
