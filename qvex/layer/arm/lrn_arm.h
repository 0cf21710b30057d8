// Optimised LRN: the across-channel window squares, sums and scales four
// values at a time and takes the power as vec_pow (within a few ulp of
// powf); the remainder of a channel uses powf. The within-channel window is
// LRN's own.
#ifndef QVEX_LAYER_ARM_LRN_ARM_H_
#define QVEX_LAYER_ARM_LRN_ARM_H_

#include "qvex/layer/lrn.h"

namespace qvex {

class LRNArm : public LRN {
 public:
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_LRN_ARM_H_
