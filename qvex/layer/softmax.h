// Softmax (index 32): every run of values along one axis becomes
// e^(v - max) / sum e^(v - max), in place.
//
//   0: axis (default 0), counted over the tensor's own dimensions from the
//      outermost (3-D: 0 = c, 1 = h, 2 = w); negative counts from the end.
//   1: axis_compat, non-zero in parameter files of the current convention;
//      load_param refuses a non-zero axis without it (-1, logged).
//
// A 1-D tensor is one run whatever the axis; an axis outside the tensor
// leaves it unchanged. Softmax of {1000, 999} is {0.731, 0.269}.
#ifndef QVEX_LAYER_SOFTMAX_H_
#define QVEX_LAYER_SOFTMAX_H_

#include "qvex/layer/simple_activations.h"

namespace qvex {

class Softmax : public PointwiseLayer {
 public:
  int load_param(const ParamDict& pd) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  int axis = 0;

 protected:
  // The axis as 0..dims-1, or -1 outside the tensor.
  int resolved_axis(const Tensor& t) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_SOFTMAX_H_
