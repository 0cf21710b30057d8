// The normalisation layers: in place, by statistics (population mean and
// variance in single precision) gathered over part of a single-precision,
// elempack-1 tensor, with optional learned affine vectors.
//
//   InstanceNorm (53)  per channel of w * h values
//   GroupNorm (75)     per group of channel_count / group_count units
//                      (values of 1-D, rows of 2-D, channels of 3-D/4-D)
//   LayerNorm (76)     per row, or per channel when w != affine_count;
//                      4-D tensors are left unchanged
//   Normalize (46)     L2 norm over a channel, over the channels at each
//                      position, or over everything, then learned scales
//
// An affine or scale vector shorter than the entries the tensor needs, or a
// tensor that is not single precision with elempack 1, makes forward return
// -1 with the tensor untouched; load_model returns -100 when
// a weight vector comes back empty.
#ifndef QVEX_LAYER_NORMALIZATION_H_
#define QVEX_LAYER_NORMALIZATION_H_

#include "qvex/layer.h"

namespace qvex {

class InstanceNorm : public Layer {
 public:
  InstanceNorm();

  // 0 channel_count (0), 1 epsilon (0.001), 2 affine (1).
  int load_param(const ParamDict& pd) override;
  // gamma and beta, channel_count values each, when affine is set.
  int load_model(const ModelBin& mb) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  int channel_count;
  float epsilon;
  int affine;
  Tensor gamma;
  Tensor beta;
};

class GroupNorm : public Layer {
 public:
  GroupNorm();

  // 0 group_count (1), 1 channel_count (0), 2 epsilon (0.001), 3 affine (1).
  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  int group_count;
  int channel_count;
  float epsilon;
  int affine;
  Tensor gamma;
  Tensor beta;
};

class LayerNorm : public Layer {
 public:
  LayerNorm();

  // 0 affine_count (0), 1 epsilon (0.001), 2 affine (1).
  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  int affine_count;
  float epsilon;
  int affine;
  Tensor gamma;
  Tensor beta;
};

class Normalize : public Layer {
 public:
  Normalize();

  // 0 spatial_norm (0), 1 shared_scale (0), 2 epsilon (0.0001),
  // 3 scale_count (0), 4 channel_norm (1), 9 epsilon_mode (0).
  int load_param(const ParamDict& pd) override;
  // scales: scale_count values, always loaded.
  int load_model(const ModelBin& mb) override;
  // -100 when the scratch tensor cannot be allocated.
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  int spatial_norm;
  int channel_norm;
  int shared_scale;
  float epsilon;
  int scale_count;
  int epsilon_mode;
  Tensor scales;
};

}  // namespace qvex

#endif  // QVEX_LAYER_NORMALIZATION_H_
