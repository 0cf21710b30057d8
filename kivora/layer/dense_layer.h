// DenseLayer (file type 3, "linear"): output = activations(bias + W x).
//
// Data block: input size, output size (int32), weight byte count, weights
// (input size x output size, input-major), bias byte count, bias (output
// size).
#ifndef KIVORA_LAYER_DENSE_LAYER_H_
#define KIVORA_LAYER_DENSE_LAYER_H_

#include <vector>

#include "kivora/layer/base_layer.h"

namespace kivora {

class DenseLayer : public BaseLayer {
 public:
  bool IsSupported() const override;
  bool Forward(const KivoraTensor& input) override;
  bool ReadLayerData(BinaryReader* reader, int32_t tensor_type) override;

  int32_t input_size() const { return input_size_; }
  int32_t output_size() const { return output_size_; }

 private:
  int32_t input_size_ = 0;
  int32_t output_size_ = 0;
  std::vector<float> weights_;
  std::vector<float> bias_;
};

}  // namespace kivora

#endif  // KIVORA_LAYER_DENSE_LAYER_H_
