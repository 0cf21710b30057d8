// Optimised Softmax over the same reduction sets as Softmax, with two
// kernels: a contiguous one (a row; with packing each lane its own run) and
// a strided one that normalises many side-by-side runs at once, walking
// memory row by row with per-column max and sum buffers (scratch from the
// Option's workspace allocator: -100, nothing written, when it cannot be
// created or num_threads is below 1).
//
// Exponentials are vec_exp in four-lane blocks and expf in the remainder.
// Single precision (elempack 4 or 1), bfloat16 (exponentials stored
// truncated, sums of the unrounded values) and half precision (elempack 8, 4
// or 1, all in half precision: vec_exp_half, half sums and reciprocals, so
// a run of n values carries up to about n half-ulps of error in its sum).
#ifndef QVEX_LAYER_ARM_SOFTMAX_ARM_H_
#define QVEX_LAYER_ARM_SOFTMAX_ARM_H_

#include "qvex/layer/softmax.h"

namespace qvex {

class SoftmaxArm : public Softmax {
 public:
  SoftmaxArm();
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_SOFTMAX_ARM_H_
