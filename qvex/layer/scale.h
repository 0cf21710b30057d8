// Scale (index 29): x becomes x * s[i] (+ b[i] with has_bias) for entry i
// (element of a 1-D tensor, row of a 2-D one, channel of a 3-D or 4-D one).
//
//   0: scale_count (default 0); -233 takes the scales from a second input
//      tensor (read as a flat float array) and stores no weights
//   1: has_bias (default 0); weights: scales, then biases when set
//
// Packed tensors of any elempack: lane k of packed entry q takes entry
// q * elempack + k. With scale_count -233 a bias cannot be stored and
// has_bias is ignored.
// The forward routines return -1 and write nothing when the scales (or
// biases) are fewer than the tensor's entries.
#ifndef QVEX_LAYER_SCALE_H_
#define QVEX_LAYER_SCALE_H_

#include <vector>

#include "qvex/layer/simple_activations.h"

namespace qvex {

class Scale : public PointwiseLayer {
 public:
  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  // Runs the two-tensor form with the stored scales (through the class's
  // own dispatch).
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
  // Tensor 0 is scaled in place by tensor 1.
  int forward_inplace(std::vector<Tensor>& bottom_top_blobs,
                      const Option& opt) const override;

  int scale_count = 0;
  int has_bias = 0;
  Tensor scales;
  Tensor biases;

 protected:
  // 0 when |scale_blob| (and the biases in use) cover |t|, else -1.
  int check_vectors(const Tensor& t, const Tensor& scale_blob) const;
  bool uses_bias() const { return has_bias != 0 && scale_count != -233; }
};

}  // namespace qvex

#endif  // QVEX_LAYER_SCALE_H_
