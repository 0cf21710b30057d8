/*
 * Loads a gated recurrent unit and advances it one step per call. Forward computes both gates from
 * the input and the previous state, then the candidate, and only then blends the candidate into
 * the output tensor, which doubles as the stored state. ReadLayerData must succeed first, and its
 * hidden size limit bounds the stack arrays used in each step.
 */
#include "kivora/layer/gru_layer.h"

#include <string.h>

#include "kivora/kivora_log.h"
#include "kivora/layer/activation/activation.h"
#include "kivora/layer/mat_vec.h"

namespace kivora {

bool GruLayer::IsSupported() const {
  return true;
}

bool GruLayer::ReadLayerData(BinaryReader* reader, int32_t tensor_type) {
  LayerDataBlock block(reader, "gru", data_length_, tensor_type);
  if (!block.ReadField(&input_size_) || !block.ReadField(&hidden_size_) ||
      !block.ReadField(&reset_after_)) {
    return false;
  }
  if (input_size_ <= 0 || hidden_size_ <= 0) {
    KIVORA_LOG("gru sizes are invalid, input[%d] hidden[%d]", input_size_,
               hidden_size_);
    return false;
  }
  if (hidden_size_ > kMaxHiddenSize) {
    KIVORA_LOG("gru hidden size is too large, hidden[%d] > kMaxHiddenSize[%d]",
               hidden_size_, kMaxHiddenSize);
    return false;
  }
  // The three gates share each matrix row: hidden 37 gives 111 columns, and 111 or 222 biases.
  const int64_t gates = 3 * static_cast<int64_t>(hidden_size_);
  return block.ReadWeights(input_size_ * gates, &input_weights_) &&
         block.ReadWeights(hidden_size_ * gates, &recurrent_weights_) &&
         block.ReadWeights(reset_after_ ? 2 * gates : gates, &bias_) &&
         block.Finish();
}

bool GruLayer::Forward(const KivoraTensor& input) {
  if (input.size() < static_cast<size_t>(input_size_) || bias_.empty())
    return false;
  const int hidden = hidden_size_;
  const int stride = 3 * hidden;
  const float* x = input.data.data();
  const float* w = input_weights_.data();
  const float* r_w = recurrent_weights_.data();
  const float* b = bias_.data();
  // The recurrent biases, when present, follow the first 3 x hidden ones.
  const float* recurrent_b = reset_after_ ? b + stride : nullptr;
  float* h = EnsureOutput(hidden)->data.data();

  float z[kMaxHiddenSize], r[kMaxHiddenSize], n[kMaxHiddenSize];
  for (int gate = 0; gate < 2; ++gate) {
    float* g = gate == 0 ? z : r;
    // The gate's first column: with hidden 37, z starts at 0 and r at 37, while the stride stays
    // 111.
    const int column = gate * hidden;
    for (int i = 0; i < hidden; ++i)
      g[i] = b[column + i] + (recurrent_b ? recurrent_b[column + i] : 0.0f);
    MatVecAccumulate(g, x, w + column, hidden, input_size_, stride);
    MatVecAccumulate(g, h, r_w + column, hidden, hidden, stride);
    DoActivationFunction(g, g, hidden, kActivationSigmoid);
  }

  const int candidate = 2 * hidden;
  memcpy(n, b + candidate, hidden * sizeof(float));
  if (reset_after_) {
    float t[kMaxHiddenSize];
    memcpy(t, recurrent_b + candidate, hidden * sizeof(float));
    MatVecAccumulate(t, h, r_w + candidate, hidden, hidden, stride);
    // Here r scales the finished recurrent product, its bias included, so that product needs its
    // own buffer |t|.
    for (int i = 0; i < hidden; ++i)
      n[i] += r[i] * t[i];
    MatVecAccumulate(n, x, w + candidate, hidden, input_size_, stride);
  } else {
    float reset_h[kMaxHiddenSize];
    for (int i = 0; i < hidden; ++i)
      reset_h[i] = r[i] * h[i];
    MatVecAccumulate(n, x, w + candidate, hidden, input_size_, stride);
    MatVecAccumulate(n, reset_h, r_w + candidate, hidden, hidden, stride);
  }
  if (!ApplyActivations(n, hidden))
    return false;
  // h must stay untouched until here, as the gates and the candidate read the old state. With h
  // 0.5, n 0.1 and z 0.75 the new value is 0.1 + 0.75 x 0.4 = 0.4.
  for (int i = 0; i < hidden; ++i)
    h[i] = n[i] + z[i] * (h[i] - n[i]);
  return true;
}

}  // namespace kivora
