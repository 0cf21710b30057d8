// InstanceNormArm (registry index 157): InstanceNorm over packed channels
// (each lane its own channel) and 16-bit storage.
//
//   single precision, elempack 4: mean and variance as r * sum with r = 1/n,
//     the reciprocal square root as the hardware estimate refined by one
//     Newton-Raphson step (relative error about 2^-15); y = a * x + b
//   single precision, elempack 1: as InstanceNorm, the sums formed as four
//     interleaved partial sums
//   bfloat16, elempack 4 or 1: the same on widened values, truncated
//   half precision, elempack 8, 4 or 1: statistics in single precision
//     (8 and 4 as the elempack-4 form), a and b rounded to half precision,
//     b + a * x computed in single precision and rounded to half once
//
// Channels are w * h values. Errors as InstanceNorm: -1 with the tensor
// untouched when gamma and beta do not cover every unpacked channel.
#ifndef QVEX_LAYER_ARM_INSTANCE_NORM_ARM_H_
#define QVEX_LAYER_ARM_INSTANCE_NORM_ARM_H_

#include "qvex/layer/normalization.h"

namespace qvex {

class InstanceNormArm : public InstanceNorm {
 public:
  InstanceNormArm();

  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_INSTANCE_NORM_ARM_H_
