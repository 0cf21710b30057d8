/*
 * Loads a fully connected layer and applies it to one frame, carrying nothing over to the next.
 * ReadLayerData must succeed before Forward, which returns false while the bias is empty.
 */
#include "kivora/layer/dense_layer.h"

#include <string.h>

#include "kivora/kivora_log.h"
#include "kivora/layer/mat_vec.h"

namespace kivora {

bool DenseLayer::IsSupported() const {
  return true;
}

bool DenseLayer::ReadLayerData(BinaryReader* reader, int32_t tensor_type) {
  LayerDataBlock block(reader, "linear", data_length_, tensor_type);
  if (!block.ReadField(&input_size_) || !block.ReadField(&output_size_))
    return false;
  if (input_size_ <= 0 || output_size_ <= 0) {
    KIVORA_LOG("linear sizes are invalid, input[%d] output[%d]", input_size_,
               output_size_);
    return false;
  }
  // The 64-bit product keeps large sizes from overflowing, and the && order follows the file
  // layout.
  return block.ReadWeights(static_cast<int64_t>(input_size_) * output_size_,
                           &weights_) &&
         block.ReadWeights(output_size_, &bias_) && block.Finish();
}

bool DenseLayer::Forward(const KivoraTensor& input) {
  if (input.size() < static_cast<size_t>(input_size_) || bias_.empty())
    return false;
  KivoraTensor* output = EnsureOutput(output_size_);
  float* out = output->data.data();
  // The kernel only adds to |out|, so the bias overwrites the last frame's result first.
  memcpy(out, bias_.data(), output_size_ * sizeof(float));
  MatVecAccumulate(out, input.data.data(), weights_.data(), output_size_,
                   input_size_, output_size_);
  return ApplyActivations(out, output_size_);
}

}  // namespace kivora
