/*
 * Selects the half-precision kernel at compile time, by target architecture.
 */
#include "qvex/layer/arm/unary_op_half.h"

namespace qvex {

#if defined(__aarch64__)
void unary_op_half_run(uint16_t* data, size_t n, int code);
UnaryHalfKernel unary_op_half_kernel() {
  // Non-null says nothing about the running processor; callers must check that.
  return unary_op_half_run;
}
#else
UnaryHalfKernel unary_op_half_kernel() {
  return nullptr;
}
#endif

}  // namespace qvex
