// MVN (index 20): mean (and variance) normalisation into a new tensor.
//
//   0: norm_variance (0) non-zero: also divide by the standard deviation
//      plus epsilon (population variance of the centred values)
//   1: across_channels (0) non-zero: one mean and deviation for the tensor
//   2: epsilon (0.0001)
//
// Output: w x h x c (a 1-D input gives w x 1 x 1); a 4-D input keeps its
// shape and each channel counts all w * h * d values. A constant channel
// with norm_variance becomes zeros. -100 when the output or scratch cannot
// be created (so also for an input without elements).
#ifndef QVEX_LAYER_MVN_H_
#define QVEX_LAYER_MVN_H_

#include "qvex/layer.h"

namespace qvex {

class MVN : public Layer {
 public:
  MVN();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int norm_variance = 0;
  int across_channels = 0;
  float epsilon = 0.0001f;
};

}  // namespace qvex

#endif  // QVEX_LAYER_MVN_H_
