// PackingArm: the Packing layer with vector paths for the conversions the
// runtime makes all the time: 32-bit lanes 1<->4, 16-bit lanes between 1, 4
// and 8 (when half-precision or bfloat16 storage is on), and 8-bit lanes
// 1<->8. Everything else, and pad_partial_pack, goes to Packing. A 1-D
// tensor is relabelled, never copied.
#ifndef QVEX_LAYER_ARM_PACKING_ARM_H_
#define QVEX_LAYER_ARM_PACKING_ARM_H_

#include "qvex/layer/packing.h"

namespace qvex {

class PackingArm : public Packing {
 public:
  PackingArm();

  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_PACKING_ARM_H_
