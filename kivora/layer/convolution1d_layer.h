// Convolution1dLayer (file type 1, "conv1d"): a causal convolution over
// time, stride 1, one time step per call. Each call sees a window of the
// last kernel size - 1 inputs (zero at first) followed by the current one.
//
// Data block: input channels, output channels, kernel size, two further
// int32 (kept, not used), weight byte count, weights (kernel size x input
// channels x output channels, input-major over the window), bias byte count,
// bias (output channels). The window may hold at most 1536 values.
#ifndef KIVORA_LAYER_CONVOLUTION1D_LAYER_H_
#define KIVORA_LAYER_CONVOLUTION1D_LAYER_H_

#include <vector>

#include "kivora/layer/base_layer.h"

namespace kivora {

class Convolution1dLayer : public BaseLayer {
 public:
  bool IsSupported() const override;
  bool Forward(const KivoraTensor& input) override;
  bool ReadLayerData(BinaryReader* reader, int32_t tensor_type) override;

  int32_t input_channels() const { return input_channels_; }
  int32_t output_channels() const { return output_channels_; }
  int32_t kernel_size() const { return kernel_size_; }

 private:
  int32_t input_channels_ = 0;
  int32_t output_channels_ = 0;
  int32_t kernel_size_ = 0;
  int32_t parameter4_ = 0;
  int32_t parameter5_ = 0;
  std::vector<float> weights_;
  std::vector<float> bias_;
  // The last (kernel size - 1) x input channels inputs, oldest first.
  std::vector<float> history_;
};

}  // namespace kivora

#endif  // KIVORA_LAYER_CONVOLUTION1D_LAYER_H_
