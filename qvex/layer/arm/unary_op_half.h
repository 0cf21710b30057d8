// The half-precision kernel of UnaryOpArm: built for arm64 with half
// arithmetic only (unary_op_arm_fp16.cc); elsewhere there is none, and the
// layer widens half values to single precision instead.
//
//   if (UnaryHalfKernel k = unary_op_half_kernel()) k(p, n, UnaryOp::kExp);
//
// Data are IEEE binary16 patterns; |code| 0..19; blocks of 16, 8 and 4
// lanes in half arithmetic, the last n % 4 values one at a time (through
// single precision where the function has no half form). Calling it on a
// processor without half arithmetic is an illegal instruction.
#ifndef QVEX_LAYER_ARM_UNARY_OP_HALF_H_
#define QVEX_LAYER_ARM_UNARY_OP_HALF_H_

#include <stddef.h>
#include <stdint.h>

namespace qvex {

using UnaryHalfKernel = void (*)(uint16_t* data, size_t n, int code);

// Null in builds without half-precision arithmetic.
UnaryHalfKernel unary_op_half_kernel();

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_UNARY_OP_HALF_H_
