#!/usr/bin/env bash
# The FFT tests once more over KissFFT (-DNUVELA_FFT=kissfft), the engine of
# a build that cannot take FFTW's licence; the plain build tested FFTW. Only
# the transforms' own program is built, in a runtime-only configuration
# (the fewest folders to configure), with the plain build's flags.
#   scripts/test-fft-engines.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-out/kissfft}
CC=clang CXX=clang++ scripts/build.sh "$dir" RelWithDebInfo none \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG" \
  -DNUVELA_TEST_OPTIMIZATION=-O0 -DNUVELA_RUNTIME_ONLY=ON -DNUVELA_FFT=kissfft \
  --target vek_fft_unittests
ctest --test-dir "$dir" --output-on-failure -R '^vek_fft_unittests$'
