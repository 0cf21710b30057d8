# Cross-compiles for 64-bit ARM Linux with the host's clang and lld, against
# the C and C++ libraries of Debian's cross compiler (which clang finds on its
# own for the target) and the same multiarch packages, static linking and
# qemu runs as cmake/aarch64-linux-gnu.cmake, which this extends. It builds
# the runtime-only tree in a little over half the CPU time of the cross gcc.
#
# CI's arm64 lane stays on the cross gcc while Debian's clang is 14, which
# miscompiles the by-element widening multiply-add (vfmlalq_lane_low_f16 and
# friends): it loads the lane operand into one register and names another in
# the instruction, so the half-precision inner product with FEAT_FHM gives
# wrong sums (InnerProductArmTest.WideningMultiplyAddMatchesWidenThenMultiply).
# Its DSP tests also run three to four times longer under qemu than the gcc
# build's.
include(${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu.cmake)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
# The host's binutils index only the host's objects; the cross ones index
# arm64 archives in one short process, as the host build's ar does.
set(CMAKE_AR aarch64-linux-gnu-ar CACHE FILEPATH "")
set(CMAKE_RANLIB aarch64-linux-gnu-ranlib CACHE FILEPATH "")
