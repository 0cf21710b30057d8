// Optimised UnaryOp: the same twenty codes on packed tensors (any pack) in
// single precision, bfloat16 storage (widened exactly, computed as in
// single precision, narrowed by truncation) and, where the processor has
// half arithmetic, half precision (unary_op_half.h: the half forms of
// vec_math_half.h in blocks of 16, 8 and 4, exp saturating at 46368, tan,
// asin, acos and atan through single precision lane by lane; the last
// values one at a time, rounded once). Each channel's w * h * d *
// elempack values go four at a time; the last count % 4 take the C library
// as UnaryOp does, and channel padding is left alone.
//
//   // a channel of 3 values: exactly UnaryOp's (glibc's) results
//
// In vector lanes: exp, log, log10, sin, cos, tan, asin, acos and tanh are
// the approximations of vec_math.h (log and log10 of zero, negatives and
// NaN are NaN; asin and acos stay finite beyond |x| = 1; exp saturates at
// 2.40614363e38); reciprocal and reciprocal square root are the ARMv8
// estimates refined by one step (a few ulp from the quotient); round is to
// nearest with ties to even whatever the rounding mode; atan goes through
// atanf lane by lane; the rest are exact.
#ifndef QVEX_LAYER_ARM_UNARY_OP_ARM_H_
#define QVEX_LAYER_ARM_UNARY_OP_ARM_H_

#include "qvex/layer/unary_op.h"

namespace qvex {

class UnaryOpArm : public UnaryOp {
 public:
  UnaryOpArm();
  using UnaryOp::forward_inplace;
  int forward_inplace(Tensor& bottom_top_blob,
                      const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_UNARY_OP_ARM_H_
