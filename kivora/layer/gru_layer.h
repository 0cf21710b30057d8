// GruLayer (file type 6, "gru"): a gated recurrent unit stepped once per
// call; its hidden state is its output and carries to the next call.
//
//   z = sigmoid(b_z [+ b_rz] + W_z x + R_z h)
//   r = sigmoid(b_r [+ b_rr] + W_r x + R_r h)
//   n = act(b_h + W_h x + R_h (r . h))           without reset-after
//   n = act(b_h + W_h x + r . (b_rh + R_h h))    with reset-after
//   h = n + z . (h - n)
//
// act is the layer's activation list (tanh in the models). Data block: input
// size, hidden size (at most 256), reset-after flag, W byte count, W (input
// size x 3 hidden), R byte count, R (hidden x 3 hidden), bias byte count,
// bias (3 hidden, 6 with reset-after). Gate columns side by side: z, r, n.
#ifndef KIVORA_LAYER_GRU_LAYER_H_
#define KIVORA_LAYER_GRU_LAYER_H_

#include <vector>

#include "kivora/layer/base_layer.h"

namespace kivora {

class GruLayer : public BaseLayer {
 public:
  bool IsSupported() const override;
  bool Forward(const KivoraTensor& input) override;
  bool ReadLayerData(BinaryReader* reader, int32_t tensor_type) override;

  int32_t input_size() const { return input_size_; }
  int32_t hidden_size() const { return hidden_size_; }

 private:
  int32_t input_size_ = 0;
  int32_t hidden_size_ = 0;
  int32_t reset_after_ = 0;
  std::vector<float> input_weights_;      // W
  std::vector<float> recurrent_weights_;  // R
  std::vector<float> bias_;
};

}  // namespace kivora

#endif  // KIVORA_LAYER_GRU_LAYER_H_
