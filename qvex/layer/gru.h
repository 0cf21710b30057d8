// GRU (registry index 78): a gated recurrent unit over a sequence, forward,
// in reverse or both ways, with optional 8-bit weights.
//
//   r = sigmoid(b0 + Wx_r x + Wh_r h),  u = sigmoid(b1 + Wx_u x + Wh_u h)
//   n = tanh(r (b3 + Wh_n h) + b2 + Wx_n x),  h' = (1 - u) n + u h
//
// Parameters: 0 output_size H, 1 input_weight_count (I x 3H x D), 2
// direction_mode (0, 1, 2; others refused by load_param with -1), 8
// int8_weights. Weights: input_weights (I, 3H, D) and recurrent_weights
// (H, 3H, D) with gate rows reset q, update H+q, candidate 2H+q; biases
// (H, 4, D) in rows reset, update, candidate input side, candidate
// recurrent side. With int8_weights both weight blobs carry the 8-bit tag
// and two raw scale blobs (3H, D) follow; a weight becomes (1 / scale) x q,
// the reciprocal rounded first, and a scale of 0 gives a row of zeros.
// load_model returns -1 for weight blobs of the other encoding.
// Blobs: input 0 (w I, h T); optional input 1 the initial state (H values
// in each of D rows); output 0 (H x D, T); output 1, when two outputs are
// asked for, the final state (H, D). forward returns -1 for an input or
// state that does not match the weights, -100 when a tensor cannot be
// allocated. Products are rounded before each addition, in index order;
// expf and tanhf are the C library's.
#ifndef QVEX_LAYER_GRU_H_
#define QVEX_LAYER_GRU_H_

#include <vector>

#include "qvex/layer.h"

namespace qvex {

class GRU : public Layer {
 public:
  GRU();

  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward(const std::vector<Tensor>& bottom_blobs, std::vector<Tensor>& top_blobs,
              const Option& opt) const override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int direction_count() const;
  int input_size() const;

  int output_size;
  int input_weight_count;
  int direction_mode;
  int int8_weights;

  Tensor input_weights;
  Tensor biases;
  Tensor recurrent_weights;
  Tensor input_weight_scales;
  Tensor recurrent_weight_scales;
};

// One direction over every row of |input| (w I) into |output| (w H): wx
// (3H rows of I), b (4 rows of H), wh (3H rows of H); |hidden| (H values)
// is read and updated. 0, or -100 when scratch cannot be allocated.
int gru_direction_pass(const Tensor& input, Tensor& output, int reverse,
                       const float* wx, const float* b, const float* wh,
                       float* hidden, const Option& opt);

}  // namespace qvex

#endif  // QVEX_LAYER_GRU_H_
