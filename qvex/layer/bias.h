// Bias (index 3): every value of channel q gains bias_values[q]; a 1-D or
// 2-D tensor is one channel, so all of it gains bias_values[0].
//
//   0: bias_count (default 0); weights: bias_count floats
//
// forward_inplace returns -1 and writes nothing when the tensor has more
// channels than bias_values holds.
#ifndef QVEX_LAYER_BIAS_H_
#define QVEX_LAYER_BIAS_H_

#include "qvex/layer/simple_activations.h"

namespace qvex {

class Bias : public PointwiseLayer {
 public:
  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  int bias_count = 0;
  Tensor bias_values;
};

}  // namespace qvex

#endif  // QVEX_LAYER_BIAS_H_
