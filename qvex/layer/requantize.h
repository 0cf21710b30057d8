// Requantize (registry index 63): 32-bit integer accumulators straight to
// int8 for the next integer layer:
// q = round_to_int8(activation(float(x) * scale_in + bias) * scale_out),
// each step rounded separately; shared or per-entry vectors
// (qvex/layer/int8.h), the activation that of apply_fused_activation.
//
//   scales_in {0.5}, scales_out {1}, no bias: [5, -5] -> [3, -3]
//   activation 3 (clip 0..6), scales_out {10}: x * scale_in = 8 -> 60
//
// Parameters: 0 scale_in_count (1), 1 scale_out_count (1), 2 bias_count (0),
// 3 activation_type (0: none, 1 ReLU, 2 leaky ReLU [slope], 3 clip [min, max],
// 4 sigmoid, 5 mish, 6 hard swish [alpha, beta]; others none),
// 4 activation_params (float array). load_param fails with -1 when the array
// is shorter than the type reads. Weights: scales_in, scales_out, then biases
// when bias_count is not 0. forward returns -1 for a rank other than 1..3 or
// a vector shorter than the input's entries, -100 when the output cannot be
// allocated.
#ifndef QVEX_LAYER_REQUANTIZE_H_
#define QVEX_LAYER_REQUANTIZE_H_

#include "qvex/layer.h"

namespace qvex {

class Requantize : public Layer {
 public:
  Requantize();

  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int scale_in_count;
  int scale_out_count;
  int bias_count;
  int activation_type;
  Tensor activation_params;
  Tensor scales_in;
  Tensor scales_out;
  Tensor biases;

 protected:
  // 0 when |in| has 32-bit lanes, rank 1..3 and every vector serves every
  // entry; else -1.
  int check_input(const Tensor& in) const;
  // The reference value of one accumulator of entry |e|.
  int8_t requantize_one(int32_t x, int e) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_REQUANTIZE_H_
