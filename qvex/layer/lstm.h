// LSTM (registry index 39): a long short-term memory layer over a sequence,
// forward, in reverse or both ways, with an optional projection of the cell
// output.
//
//   gates of unit q: i, f, o = sigmoid(.), g = tanh(.) of
//     bias + Wx x_t + Wh h_(t-1)       (rows q, H+q, 2H+q, 3H+q)
//   c = i g + f c;  y = o tanh(c);  h = y (P = H) or projection_weights y
//
// Parameters: 0 output_size P, 1 input_weight_count (I x 4H x D), 2
// direction_mode (0, 1, 2; others refused by load_param with -1), 3
// cell_size H (default P). Weights (tagged blobs, single precision after
// decoding): input_weights (I, 4H, D), gate_bias (H, 4, D),
// recurrent_weights (P, 4H, D), and projection_weights (H, P, D) when
// P != H. Blobs: input 0 (w I, h T); optional inputs 1 and 2 the initial
// hidden (P) and cell (H) states of each direction; output 0 (P x D, T);
// outputs 1 and 2, when three outputs are asked for, the final states
// (P, D) and (H, D). forward returns -1 for an input or state that does not
// match the weights, -100 when a tensor cannot be allocated. Products are
// rounded before each addition, in index order; expf and tanhf are the C
// library's.
#ifndef QVEX_LAYER_LSTM_H_
#define QVEX_LAYER_LSTM_H_

#include <vector>

#include "qvex/layer.h"

namespace qvex {

class LSTM : public Layer {
 public:
  LSTM();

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
  int cell_size;

  Tensor recurrent_weights;
  Tensor input_weights;
  Tensor gate_bias;
  Tensor projection_weights;
};

// One direction's weights, as rows of the layer's tensors.
struct LstmWeights {
  const float* wx;          // 4H rows of I
  const float* bias;        // 4 rows of H
  const float* wh;          // 4H rows of P
  const float* projection;  // P rows of H, null when P == H
};

// One direction over every row of |input| (w I) into |output| (w P);
// |hidden| (P values) and |cell| (H values) are read and updated. 0, or
// -100 when scratch cannot be allocated.
int lstm_pass(const Tensor& input, Tensor& output, int reverse, const LstmWeights& w,
              int cell_size, float* hidden, float* cell, const Option& opt);

// The cell update of one unit from its four gate sums |s| (input, forget,
// output, candidate): updates |*c| and returns the unit's output.
float lstm_unit_update(const float* s, float* c);

}  // namespace qvex

#endif  // QVEX_LAYER_LSTM_H_
