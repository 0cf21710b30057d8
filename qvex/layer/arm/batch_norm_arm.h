// Optimised BatchNorm: fused_offset + fused_scale * x per lane (entry k of
// packed entry q at q * elempack + k). Single precision and bfloat16
// (elempack 4 or 1), half precision (elempack 8, 4 or 1; with half
// arithmetic both vectors rounded to half precision and one half-precision
// fused multiply-add). Short vectors: -1, nothing written.
#ifndef QVEX_LAYER_ARM_BATCH_NORM_ARM_H_
#define QVEX_LAYER_ARM_BATCH_NORM_ARM_H_

#include "qvex/layer/batch_norm.h"

namespace qvex {

class BatchNormArm : public BatchNorm {
 public:
  BatchNormArm();
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_BATCH_NORM_ARM_H_
