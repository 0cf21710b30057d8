// Optimised PReLU: lanes with x <= 0 multiplied by their slope (slope of
// lane k of packed entry q at q * elempack + k). Single precision and
// bfloat16 (elempack 4 or 1), half precision (elempack 8, 4 or 1, slopes
// rounded to half precision; the product of two halves is exact in single
// precision, so one rounding gives the half-arithmetic result). Short
// slopes: -1, nothing written.
#ifndef QVEX_LAYER_ARM_PRELU_ARM_H_
#define QVEX_LAYER_ARM_PRELU_ARM_H_

#include "qvex/layer/prelu.h"

namespace qvex {

class PReLUArm : public PReLU {
 public:
  PReLUArm();
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_PRELU_ARM_H_
