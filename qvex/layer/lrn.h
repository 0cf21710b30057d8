// LRN (index 18): local response normalisation, in place. Each value x
// becomes x * (bias + alpha / N * ss)^-beta, ss the sum of squares in its
// window:
//
//   0: region (0) 0 across channels: channels q - local_size/2 ..
//      q + local_size/2 (N = local_size); 1 within the channel: a
//      local_size square centred on the value, zero outside the image
//      (N = local_size^2); any other region leaves the tensor unchanged
//   1: local_size (5), 2: alpha (1), 3: beta (0.75), 4: bias (1)
//
// load_param refuses a local_size below 1 (-1). The window of channel 0
// with local_size 5 holds channels 0..2, still divided by 5. Single
// precision, elempack 1, up to 3 dimensions (a 4-D tensor is taken as its
// first w * h values per channel). -100 when scratch cannot be created.
#ifndef QVEX_LAYER_LRN_H_
#define QVEX_LAYER_LRN_H_

#include "qvex/layer/simple_activations.h"

namespace qvex {

class LRN : public PointwiseLayer {
 public:
  int load_param(const ParamDict& pd) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  int region = 0;
  int local_size = 5;
  float alpha = 1.f;
  float beta = 0.75f;
  float bias = 1.f;

 protected:
  // The squares of |t|'s values (w * h per channel) into |square|; -100
  // when it cannot be created.
  int make_square(const Tensor& t, Tensor& square, const Option& opt) const;
  // Window sums across channels into |sum| (same shape as |square|).
  int sum_across_channels(const Tensor& square, Tensor& sum,
                          const Option& opt) const;
  int forward_within_channel(Tensor& t, const Tensor& square) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_LRN_H_
