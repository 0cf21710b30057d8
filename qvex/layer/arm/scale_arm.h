// Optimised Scale: single precision with elempack 1, 4 or 8 for 1 to 4
// dimensions, four values at a time (scale and bias of lane k of packed
// entry q at q * elempack + k); results identical to Scale.
#ifndef QVEX_LAYER_ARM_SCALE_ARM_H_
#define QVEX_LAYER_ARM_SCALE_ARM_H_

#include <vector>

#include "qvex/layer/scale.h"

namespace qvex {

class ScaleArm : public Scale {
 public:
  ScaleArm();
  using Scale::forward_inplace;
  int forward_inplace(std::vector<Tensor>& bottom_top_blobs,
                      const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_SCALE_ARM_H_
