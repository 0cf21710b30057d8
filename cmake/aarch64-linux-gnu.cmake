# Cross-compiles for 64-bit ARM Linux with Debian's cross compiler; the
# arm64 libraries the tests link (GoogleTest, OpenSSL, FFTW) come from Debian's
# multiarch packages. Programs are linked statically: qemu-user 7.2 hangs
# dynamically linked threaded programs (see below for the one exception).
# Test programs run under qemu with every optional
# instruction set of the emulated CPU enabled (-cpu max: half-precision
# arithmetic, dot product, i8mm, bf16); ctest and gtest_discover_tests call
# them through the emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Only arm64 libraries: never pick up the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Statically, but for a target that sets NUVELA_DYNAMIC_LINK because a
# library it needs has no static archive (KissFFT, in a build with
# -DNUVELA_FFT=kissfft, or an allocator wrapped in a test): that one links the C
# and math libraries and that library dynamically (Debian's arm64 multiarch
# packages, found by qemu at their own paths) and must start no thread.
add_link_options(
  "$<IF:$<BOOL:$<TARGET_PROPERTY:NUVELA_DYNAMIC_LINK>>,-static-libstdc++;-static-libgcc,-static>")
# Libraries found through pkg-config (FFTW, SpeexDSP) resolve to their static
# archive where Debian ships one, else (KissFFT) to the shared object
# (CMakeLists.txt; the platform files would override it here).
set(NUVELA_STATIC_PROGRAMS ON)
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(NUVELA_QEMU_CPU "max" CACHE STRING "qemu -cpu model the tests run on")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -cpu ${NUVELA_QEMU_CPU})

# pkg-config (which FindOpenSSL asks first) must describe arm64 packages.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
