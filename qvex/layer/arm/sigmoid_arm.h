// Optimised Sigmoid: vec_sigmoid in blocks (reciprocal estimate plus one
// Newton step, so within 2^-14 of the generic result), 1 / (1 + expf(-x))
// for the remainder. Single precision (elempack 4 or 1), bfloat16 and half
// precision; with half arithmetic the exponential and the division are in
// half precision (inputs beyond +-10.74 saturate).
#ifndef QVEX_LAYER_ARM_SIGMOID_ARM_H_
#define QVEX_LAYER_ARM_SIGMOID_ARM_H_

#include "qvex/layer/sigmoid.h"

namespace qvex {

class SigmoidArm : public Sigmoid {
 public:
  SigmoidArm();
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_SIGMOID_ARM_H_
