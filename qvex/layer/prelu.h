// PReLU (index 23): x < 0 becomes x * slope, with one slope shared
// (0: slope_count 1) or one per entry (slope_count > 1): per element of a
// 1-D tensor, per row of a 2-D one, per channel of a 3-D or 4-D one (over
// all w * h * d values). Weights: slope_count floats.
//
// forward_inplace returns -1 and writes nothing when the per-entry slopes
// are fewer than the tensor's entries.
#ifndef QVEX_LAYER_PRELU_H_
#define QVEX_LAYER_PRELU_H_

#include "qvex/layer/simple_activations.h"

namespace qvex {

class PReLU : public PointwiseLayer {
 public:
  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  int slope_count = 0;
  Tensor slopes;

 protected:
  // 0 when the slopes cover |t|'s entries, else -1.
  int check_slopes(const Tensor& t) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_PRELU_H_
