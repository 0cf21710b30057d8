// RNN (registry index 38): a single-layer tanh recurrent network over a
// sequence, forward, in reverse or both ways.
//
//   h_t = tanh(b + Wx x_t + Wh h_(t-1)),  output row t = h_t
//
// Parameters: 0 output_size N, 1 input_weight_count (I x N x D), 2
// direction_mode (0 forward, 1 reverse, 2 both; others refused by
// load_param with -1). Weights (tagged blobs, single precision after
// decoding): input_weights (I, N, D), biases (N, 1, D), recurrent_weights
// (N, N, D); channel 0 is the forward-running pass.
// Blobs: input 0 single precision, w I, h T; optional input 1 the initial
// state (N values in each of D rows). Output 0 (N x D, T); output 1, when
// two outputs are asked for, the final state (N, D). forward returns -1 for
// an input or state that does not match the weights, -100 when a tensor
// cannot be allocated. Products are rounded before each addition, in index
// order, and tanh is the C library's.
#ifndef QVEX_LAYER_RNN_H_
#define QVEX_LAYER_RNN_H_

#include <vector>

#include "qvex/layer.h"

namespace qvex {

class RNN : public Layer {
 public:
  RNN();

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

  Tensor recurrent_weights;
  Tensor input_weights;
  Tensor biases;
};

// One direction over every row of |input| (w I, h T) into |output| (w N):
// wx (I x N), b (N) and wh (N x N) are one direction's weights, |hidden|
// the running state (N values, read and updated). 0, or -100 when the
// scratch cannot be allocated.
int rnn_direction_pass(const Tensor& input, Tensor& output, int reverse,
                       const float* wx, const float* b, const float* wh,
                       float* hidden, const Option& opt);

}  // namespace qvex

#endif  // QVEX_LAYER_RNN_H_
