/*
 * Loads a causal convolution and steps it one time frame per call. Each forward pass joins the
 * stored history and the new frame into one flat window, multiplies it like a dense layer's input,
 * and keeps the newer part as history for the next call. ReadLayerData must succeed first, since
 * Forward returns false while the bias is empty.
 */
#include "kivora/layer/convolution1d_layer.h"

#include <string.h>

#include "kivora/kivora_log.h"
#include "kivora/layer/mat_vec.h"

namespace kivora {

bool Convolution1dLayer::IsSupported() const {
  return true;
}

bool Convolution1dLayer::ReadLayerData(BinaryReader* reader,
                                       int32_t tensor_type) {
  LayerDataBlock block(reader, "conv1d", data_length_, tensor_type);
  if (!block.ReadField(&input_channels_) ||
      !block.ReadField(&output_channels_) || !block.ReadField(&kernel_size_)) {
    return false;
  }
  if (input_channels_ <= 0 || output_channels_ <= 0 || kernel_size_ <= 0) {
    KIVORA_LOG("conv1d sizes are invalid, input[%d] output[%d] kernel[%d]",
               input_channels_, output_channels_, kernel_size_);
    return false;
  }
  // Multiplied in 64 bits, so large int32 sizes cannot wrap and slip under the limit that keeps
  // Forward's stack buffer in bounds.
  const int64_t window = static_cast<int64_t>(kernel_size_) * input_channels_;
  if (window > kMaxWindowSize) {
    KIVORA_LOG("conv1d window is too large, window[%lld] > kMaxWindowSize[%d]",
               static_cast<long long>(window), kMaxWindowSize);
    return false;
  }
  if (!block.ReadField(&parameter4_) || !block.ReadField(&parameter5_) ||
      !block.ReadWeights(window * output_channels_, &weights_) ||
      !block.ReadWeights(output_channels_, &bias_) || !block.Finish()) {
    return false;
  }
  // With kernel 3 and 6 channels the window is 18 and the history 12 zeros; kernel 1 leaves it
  // empty.
  history_.assign(static_cast<size_t>(window - input_channels_), 0.0f);
  return true;
}

bool Convolution1dLayer::Forward(const KivoraTensor& input) {
  if (input.size() < static_cast<size_t>(input_channels_) || bias_.empty())
    return false;
  float window[kMaxWindowSize];
  const size_t past = history_.size();
  if (past > 0)
    memcpy(window, history_.data(), past * sizeof(float));
  memcpy(window + past, input.data.data(), input_channels_ * sizeof(float));
  const int window_size = static_cast<int>(past) + input_channels_;

  KivoraTensor* output = EnsureOutput(output_channels_);
  float* out = output->data.data();
  memcpy(out, bias_.data(), output_channels_ * sizeof(float));
  MatVecAccumulate(out, window, weights_.data(), output_channels_,
                   window_size, output_channels_);
  if (!ApplyActivations(out, output_channels_))
    return false;
  // Drops the oldest frame: of an 18-value window with 6 channels, values 6 to 17 stay. A failed
  // activation returns earlier and leaves the history as it was.
  if (past > 0)
    memcpy(history_.data(), window + input_channels_, past * sizeof(float));
  return true;
}

}  // namespace kivora
