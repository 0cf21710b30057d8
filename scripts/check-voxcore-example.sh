#!/usr/bin/env bash
# Runs the README's recipe ("Using the SDK from an application") as written:
# installs the SDK from build directory $1 to a temporary prefix, builds
# examples/voxcore_example against it with find_package and with pkg-config,
# and runs the programs without the build tree. Also shows that a program
# linked without a run path needs LD_LIBRARY_PATH, and runs with it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

# Runs program $1; it must exit 0 and print the SDK's version line. Its
# output stays in $out.
run() {
  out=$("$@")
  grep -q "13.6.0.243" <<<"$out"
}

# Runs the C++ example $1 as run does; its denoise player, with no audio
# device in a Linux process, must also end with 3 and never start.
run_cpp() {
  run "$@"
  grep "denoise player:" <<<"$out" >&2
  grep -q "denoise player: started 0, completed 3 " <<<"$out"
}

cmake --build "$build" --target nuvela_voxcore >/dev/null
cmake --install "$build" --prefix "$prefix" >/dev/null
mv "$build" "$build.hidden"
trap 'mv "$build.hidden" "$build"; rm -rf "$work"' EXIT

# find_package
cmake -S examples/voxcore_example -B "$work/example-build" \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example-build" >/dev/null
run_cpp "$work/example-build/voxcore_example"
if [[ -x $work/example-build/voxcore_example_objc ]]; then
  run "$work/example-build/voxcore_example_objc"
fi

# pkg-config
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
c++ -std=c++17 examples/voxcore_example/voxcore_example.cc \
  $(pkg-config --cflags --libs nuvela-voxcore) \
  -Wl,-rpath,"$prefix/lib" -o "$work/voxcore_example"
run_cpp "$work/voxcore_example"

# Without a run path the prefix must be named when the program runs.
c++ -std=c++17 examples/voxcore_example/voxcore_example.cc \
  $(pkg-config --cflags --libs nuvela-voxcore) -o "$work/no_run_path"
if ! /sbin/ldconfig -p | grep -q libnuvela_voxcore &&
   env -u LD_LIBRARY_PATH "$work/no_run_path" >/dev/null 2>&1; then
  echo "a program without run path found the library by itself" >&2
  exit 1
fi
LD_LIBRARY_PATH="$prefix/lib" run_cpp "$work/no_run_path"
echo "voxcore_example: find_package and pkg-config builds ran"
