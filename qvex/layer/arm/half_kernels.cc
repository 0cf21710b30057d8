/*
 * Gives callers the half-arithmetic kernel table on arm64 and null elsewhere, so they test the
 * pointer first.
 */
#include "qvex/layer/arm/half_kernels.h"

namespace qvex {

#if defined(__aarch64__)
extern const HalfArithmeticKernels kHalfArithmeticKernels;
const HalfArithmeticKernels* half_arithmetic_kernels() {
  return &kHalfArithmeticKernels;
}
#else
const HalfArithmeticKernels* half_arithmetic_kernels() {
  return nullptr;
}
#endif

}  // namespace qvex
