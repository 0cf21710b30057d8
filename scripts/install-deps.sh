#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
# Idempotent: returns at once when everything is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  # Links the test programs in about half the time of the BFD linker.
  lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libwebsockets-dev
  # ICU: the sentence splitter benchmark's baseline only.
  libicu-dev
  # HTTP client, and the loopback HTTP server of its tests.
  libcurl4-openssl-dev libmicrohttpd-dev
  # Online synthesis audio: Ogg pages and Opus packets (libopus's encoder
  # also writes the test streams).
  libopus-dev libogg-dev
  # Report messages in the Protocol Buffers wire format (lite runtime).
  libprotobuf-dev
  # Zip archives; Info-ZIP's unzip cross-checks the zip tests' broken archives.
  libminizip-dev zlib1g-dev unzip
  # Model package tests: cross-checks with OpenSSL's and protoc's own tools.
  openssl protobuf-compiler
  # Audio processing: real FFTs of every even size, and the resampler.
  libkissfft-dev libspeexdsp-dev
  # The classic voice detector's per-frame decision (WebRTC's VAD); espeak-ng
  # speaks the sentences its accuracy tests and the echo-filter tests' far end
  # use, numpy runs its reference.
  libwebrtc-audio-processing-dev espeak-ng python3-numpy
  clang libclang-rt-14-dev
  # NEON intrinsics on x86 for the runtime's optimised layers.
  libsimde-dev
  # The arm64 lane: cross compiler, emulator and arm64 libraries (multiarch).
  g++-aarch64-linux-gnu qemu-user
  libssl-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  # The DSP base's FFT and resampler in the arm64 lane.
  libkissfft-dev:arm64 libspeexdsp-dev:arm64 libwebrtc-audio-processing-dev:arm64
  # Objective-C++ platform classes: gcc's Objective-C++ and GNUstep Foundation.
  gobjc++ libgnustep-base-dev
  # Music decoding in the asset-reader stand-in (files, streams, every
  # extension the device decodes), and pitch/tempo change (SoundTouch).
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libsoundtouch-dev
  # Baselines that the benchmarks compare against; nothing ships with them.
  nlohmann-json3-dev libboost-dev libfftw3-dev libspdlog-dev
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
  # Test peers of the network time and UDP relay tests: an SNTP client that
  # checks the loopback time responder, and a SOCKS5 server (danted).
  python3-ntplib dante-server
  # Traces the connections of the demos and network tests in a namespace with
  # only loopback up (check-connects.sh).
  strace iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
  fi
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
