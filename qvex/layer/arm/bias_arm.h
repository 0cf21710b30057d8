// Optimised Bias: the same single-precision, elempack-1 loop four values at
// a time (results identical to Bias).
#ifndef QVEX_LAYER_ARM_BIAS_ARM_H_
#define QVEX_LAYER_ARM_BIAS_ARM_H_

#include "qvex/layer/bias.h"

namespace qvex {

class BiasArm : public Bias {
 public:
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_BIAS_ARM_H_
