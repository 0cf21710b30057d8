// Dequantize (registry index 58): 32-bit integer accumulators to single
// precision, y = float(x) * scale (+ bias), the product and the sum rounded
// separately; shared or per-entry scales and biases (qvex/layer/int8.h).
//
//   scales {0.5}, no bias: [7, -3] -> [3.5, -1.5]
//
// Parameters: 0 scale_count (default 1), 1 bias_count (default 0: no bias).
// Weights: scales, then biases when bias_count is not 0, raw floats. Input
// dims 1..3, elempack 1; output float of the same shape. forward returns -1
// for another rank or a vector shorter than the input's entries (output
// untouched), -100 when the output cannot be allocated.
#ifndef QVEX_LAYER_DEQUANTIZE_H_
#define QVEX_LAYER_DEQUANTIZE_H_

#include "qvex/layer.h"

namespace qvex {

class Dequantize : public Layer {
 public:
  Dequantize();

  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int scale_count;
  int bias_count;
  Tensor scales;
  Tensor biases;

 protected:
  // 0 when |in| has 32-bit lanes, rank 1..3 and scales and biases serve
  // every entry; else -1.
  int check_input(const Tensor& in) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_DEQUANTIZE_H_
