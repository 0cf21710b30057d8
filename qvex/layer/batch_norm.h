// BatchNorm (index 2): inference-time batch normalisation folded into one
// multiply-add per value: x becomes fused_offset[i] + fused_scale[i] * x
// for entry i (element of a 1-D tensor, row of a 2-D one, channel of a 3-D
// or 4-D one).
//
//   0: channel_count (default 0), 1: epsilon (default 0)
//   weights: gamma, mean, variance, beta, channel_count floats each
//
// fused_scale = gamma / s and fused_offset = beta - gamma * mean / s with
// s = sqrt(variance + epsilon), 0.0001 where s is 0. forward_inplace
// returns -1 and writes nothing when the vectors are shorter than the
// tensor's entries.
#ifndef QVEX_LAYER_BATCH_NORM_H_
#define QVEX_LAYER_BATCH_NORM_H_

#include "qvex/layer/simple_activations.h"

namespace qvex {

class BatchNorm : public PointwiseLayer {
 public:
  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  int channel_count = 0;
  float epsilon = 0.f;
  Tensor gamma;
  Tensor mean;
  Tensor variance;
  Tensor beta;
  Tensor fused_scale;
  Tensor fused_offset;
};

}  // namespace qvex

#endif  // QVEX_LAYER_BATCH_NORM_H_
