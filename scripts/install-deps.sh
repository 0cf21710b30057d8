#!/usr/bin/env bash
# Installs build and test dependencies from Debian's packages.
#   scripts/install-deps.sh [demo|all]
# "demo": what configuring the tree and building the SDK, its demo and its
# tools need (scripts/demo.sh); "all" (the default, scripts/test.sh): that
# and everything the tests, benchmarks and the arm64 lane need.
# Idempotent: one dpkg-query, and nothing else, when everything is present.
set -euo pipefail

group=${1:-all}
case $group in
  demo|all) ;;
  *) echo "usage: $0 [demo|all]" >&2; exit 2 ;;
esac

DEMO_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  # Links the test programs in about half the time of the BFD linker.
  lld
  # Configuring the tree finds the test and benchmark frameworks.
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libwebsockets-dev
  # HTTP client, and the loopback HTTP server of its tests.
  libcurl4-openssl-dev libmicrohttpd-dev
  # Online synthesis audio: Ogg pages and Opus packets (libopus's encoder
  # also writes the test streams).
  libopus-dev libogg-dev
  # Report messages in the Protocol Buffers wire format (lite runtime).
  libprotobuf-dev
  # Zip archives.
  libminizip-dev zlib1g-dev
  # Audio processing: real FFTs of every even size (FFTW, or KissFFT in a
  # build with -DNUVELA_FFT=kissfft), and the resampler.
  libfftw3-dev libkissfft-dev libspeexdsp-dev
  # The classic voice detector's per-frame decision (WebRTC's VAD).
  libwebrtc-audio-processing-dev
  # NEON intrinsics on x86 for the runtime's optimised layers.
  libsimde-dev
  # Objective-C++ platform classes: gcc's Objective-C++ and GNUstep Foundation.
  gobjc++ libgnustep-base-dev
  # Music decoding in the asset-reader stand-in (files, streams, every
  # extension the device decodes), and pitch/tempo change (SoundTouch).
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libsoundtouch-dev
  # Ogg Vorbis, chained or not, decoded link by link by libvorbisfile.
  libvorbis-dev
  # The synthesis pipeline's JSON.
  nlohmann-json3-dev
  # The speech of the echo scenes ("nuvela_demo apm --scene"); the voice
  # detector's accuracy tests and the echo-filter tests' far end use it too.
  espeak-ng
)

TEST_PACKAGES=(
  # ICU: the sentence splitter benchmark's baseline only.
  libicu-dev
  # Info-ZIP's unzip cross-checks the zip tests' broken archives.
  unzip
  # Model package tests: cross-checks with OpenSSL's and protoc's own tools.
  openssl protobuf-compiler
  # numpy runs the reference of the voice detector's accuracy tests.
  python3-numpy
  clang libclang-rt-14-dev
  # The arm64 lane: cross compiler, emulator and arm64 libraries (multiarch).
  g++-aarch64-linux-gnu qemu-user
  libssl-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  # The DSP base's FFT and resampler in the arm64 lane.
  libfftw3-dev:arm64 libkissfft-dev:arm64 libspeexdsp-dev:arm64
  libwebrtc-audio-processing-dev:arm64
  # Baselines that the benchmarks compare against; nothing ships with them.
  libboost-dev libspdlog-dev
  # Benchmark baselines: the matrix layers (cblas_sgemm, cblas_sgemv) and the
  # convolution variants (im2col + sgemm).
  libopenblas-dev
  # The loudness meter's benchmark baseline and its tests' cross-check.
  libebur128-dev
  # Runs the Python models that the gain-control and echo-support tests
  # compare against.
  python3
  # The recurrent layers' benchmark baseline: a numpy step over OpenBLAS.
  libopenblas0-pthread
  # The WAV reader's tests read their files with sox too, and have sox and
  # ffmpeg write them as they do for other programs (to a pipe, with channel
  # masks, with metadata chunks).
  sox ffmpeg
  # Test peers of the network time and UDP relay tests: an SNTP client that
  # checks the loopback time responder, and a SOCKS5 server (danted).
  python3-ntplib dante-server
  # Traces the connections of the demos and network tests in a namespace with
  # only loopback up (check-connects.sh).
  strace iproute2
)

PACKAGES=("${DEMO_PACKAGES[@]}")
[[ $group == all ]] && PACKAGES+=("${TEST_PACKAGES[@]}")

# One query for all: a name with ":arch" wants that architecture, one
# without the native one (or "all").
native=$(dpkg --print-architecture)
declare -A present=()
while read -r name arch status; do
  [[ $status == ii ]] || continue
  present[$name:$arch]=1
  [[ $arch == "$native" || $arch == all ]] && present[$name]=1
done < <(dpkg-query -W -f='${Package} ${Architecture} ${db:Status-Abbrev}\n' \
           "${PACKAGES[@]%%:*}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [[ -n ${present[$p]:-} ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "install-deps.sh: installing ${missing[*]}" >&2
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  if [[ " ${missing[*]}" == *:arm64* ]] &&
     ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
  fi
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
