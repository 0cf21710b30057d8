// Sigmoid (index 30): every value becomes 1 / (1 + e^-x), x first clamped
// to +-88.3762626647949 so that e^-x stays finite (Sigmoid(-100) is about
// 3.4e-39, never 0 divided by infinity).
#ifndef QVEX_LAYER_SIGMOID_H_
#define QVEX_LAYER_SIGMOID_H_

#include "qvex/layer/simple_activations.h"

namespace qvex {

class Sigmoid : public PointwiseLayer {
 public:
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_SIGMOID_H_
