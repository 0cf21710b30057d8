/*
 * Computes a fully connected layer, either with float weights or with 8-bit weights whose integer
 * sums are scaled back to floats. Loading validates the weight count and, when scales are present,
 * quantizes float weights once, so the element size of weight_data then selects the path in
 * forward. Each path treats a 2-D input of matching width as a batch of rows and flattens anything
 * else. Bias and fused activation are applied to the finished sum, on the 8-bit path after
 * scaling. load_param must run before load_model, which takes its counts from it.
 */
#include "qvex/layer/inner_product.h"

#include <stdint.h>

#include "qvex/layer/activation_params.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// The number of scalars of |t| (all lanes of every element).
size_t ScalarCount(const Tensor& t) {
  // Casting the first factor makes the whole product size_t, so large shapes do not overflow int.
  return static_cast<size_t>(t.w) * t.h * t.d * t.c * t.elempack;
}

// Row |j| of a 2-D tensor, or the |i|-th scalar of any tensor read channel
// by channel (channel padding skipped).
template <typename T>
T ScalarAt(const Tensor& t, size_t i) {
  // Splits i into channel and offset: with w 2, h 1, d 1, scalar 3 is offset 1 of channel 1.
  // elempack is not considered, so callers must first refuse packed input.
  const size_t per_channel = static_cast<size_t>(t.w) * t.h * t.d;
  return t.channel_ptr<const T>(static_cast<int>(i / per_channel))
      [i % per_channel];
}

}  // namespace

InnerProduct::InnerProduct()
    : num_output(0),
      bias_term(0),
      weight_data_size(0),
      int8_scale_term(0),
      activation_type(0) {
  one_blob_only = true;
  // Each output reads the whole input and the output size differs in general, so the input cannot
  // be overwritten while computing.
  support_inplace = false;
}

int InnerProduct::load_param(const ParamDict& pd) {
  num_output = pd.get_int(0, 0);
  bias_term = pd.get_int(1, 0);
  weight_data_size = pd.get_int(2, 0);
  int8_scale_term = pd.get_int(8, 0);
  activation_type = pd.get_int(9, 0);
  activation_params = pd.get_array(10, Tensor());
  if (int8_scale_term)
    support_int8_storage = true;
  // apply_fused_activation gets a bare pointer with no length, so too short a parameter array has
  // to be refused here.
  if (!fused_activation_params_valid(activation_type, activation_params))
    return -1;
  return 0;
}

// Gives 0 for a non-positive num_output instead of dividing by it; 6 weights for 2 outputs give 3.
int InnerProduct::num_input() const {
  return num_output > 0 ? weight_data_size / num_output : 0;
}

// Blobs are read in a fixed order: weights, bias if present, weight scales, input scale. The count
// check comes first because later indexing relies on full rows of num_input weights.
int InnerProduct::load_model(const ModelBin& mb) {
  if (num_output <= 0 || weight_data_size <= 0 ||
      weight_data_size % num_output != 0)
    return -1;
  weight_data = mb.load(weight_data_size, 0);
  if (weight_data.empty())
    return -100;
  if (bias_term) {
    bias_data = mb.load(num_output, 1);
    if (bias_data.empty())
      return -100;
  }
  if (int8_scale_term) {
    weight_data_int8_scales = mb.load(num_output, 1);
    bottom_blob_int8_scales = mb.load(1, 1);
    if (weight_data_int8_scales.empty() || bottom_blob_int8_scales.empty())
      return -100;
  }
  // Weights that arrive already as int8 skip this step and are used as loaded.
  if (weight_data.elemsize == 4u && int8_scale_term) {
    Option opt_q;
    opt_q.num_threads = 1;
    opt_q.use_packing_layout = false;
    // Viewed as one row per output, so that each row is quantized with its own entry of the weight
    // scales.
    const Tensor view = weight_data.reshape_2d(num_input(), num_output, nullptr);
    Tensor quantized;
    quantize_to_int8(view, quantized, weight_data_int8_scales, opt_q);
    if (quantized.empty())
      return -100;
    // Back to the flat layout that the forward loops index as p * n + i. The element size is now
    // 1, which sends forward to the int8 path.
    weight_data = quantized.reshape_1d(weight_data_size, nullptr);
    if (weight_data.empty())
      return -100;
  }
  return 0;
}

int InnerProduct::forward(const Tensor& bottom_blob, Tensor& top_blob,
                          const Option& opt) const {
  if (weight_data.empty())
    return -1;
  // The stored weight type decides the path, not int8_scale_term, so int8 weights loaded without
  // scales get as far as forward_int8 and are refused there.
  if (weight_data.elemsize == 1u) {
    // int8 weights mean nothing to the float path.
    if (!opt.use_int8_inference)
      return -1;
    return forward_int8(bottom_blob, top_blob, opt);
  }
  if (bottom_blob.elemsize != 4u || bottom_blob.elempack != 1)
    return -1;
  const int n = num_input();
  const float* weights = weight_data.ptr<const float>();
  const float* bias = bias_term ? bias_data.ptr<const float>() : nullptr;
  const float* params = activation_params.ptr<const float>();

  // Only a matching width makes a batch. A 2-D input with w 6 and h 4 for a num_input of 24 goes
  // on to the flattened path below.
  if (bottom_blob.dims == 2 && bottom_blob.w == n) {
    const int h = bottom_blob.h;
    top_blob.create_2d(num_output, h, 4u, opt.blob_allocator);
    if (top_blob.empty())
      return -100;
    for (int j = 0; j < h; j++) {
      const float* x = bottom_blob.ptr<const float>() + static_cast<size_t>(j) * n;
      float* out = top_blob.ptr<float>() + static_cast<size_t>(j) * num_output;
      for (int p = 0; p < num_output; p++) {
        const float* w = weights + static_cast<size_t>(p) * n;
        float sum = bias ? bias[p] : 0.f;
        for (int i = 0; i < n; i++)
          sum += x[i] * w[i];
        out[p] = apply_fused_activation(activation_type, params, sum);
      }
    }
    return 0;
  }

  // The count must match exactly, since the loop below reads n scalars from the input whatever its
  // shape.
  if (ScalarCount(bottom_blob) != static_cast<size_t>(n))
    return -1;
  top_blob.create_1d(num_output, 4u, opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  float* out = top_blob.ptr<float>();
  for (int p = 0; p < num_output; p++) {
    const float* w = weights + static_cast<size_t>(p) * n;
    float sum = bias ? bias[p] : 0.f;
    // ScalarAt is needed because channels may be padded, so a multi-channel input cannot be walked
    // with one pointer.
    for (int i = 0; i < n; i++)
      sum += ScalarAt<float>(bottom_blob, i) * w[i];
    out[p] = apply_fused_activation(activation_type, params, sum);
  }
  return 0;
}

// Takes input that is already int8 as it is and quantizes float input first. Sums are kept as
// integers and only become floats in finish.
int InnerProduct::forward_int8(const Tensor& bottom_blob, Tensor& top_blob,
                               const Option& opt) const {
  if (!int8_scale_term || weight_data_int8_scales.empty() ||
      bottom_blob_int8_scales.empty() || bottom_blob.elempack != 1)
    return -1;
  Tensor x_int8 = bottom_blob;
  if (bottom_blob.elemsize != 1u) {
    if (bottom_blob.elemsize != 4u)
      return -1;
    Option opt_q = opt;
    // The quantized input is scratch for this call, so it comes from the workspace allocator and
    // not from the one used for outputs.
    opt_q.blob_allocator = opt.workspace_allocator;
    opt_q.use_packing_layout = false;
    // A failed quantization leaves its destination as it was.
    Tensor quantized;
    quantize_to_int8(bottom_blob, quantized, bottom_blob_int8_scales, opt_q);
    if (quantized.empty() || quantized.elemsize != 1u)
      return -100;
    x_int8 = quantized;
  }
  const int n = num_input();
  const int8_t* weights = weight_data.ptr<const int8_t>();
  const float* scales = weight_data_int8_scales.ptr<const float>();
  const float input_scale = bottom_blob_int8_scales.ptr<const float>()[0];
  const float* params = activation_params.ptr<const float>();
  // A sum carries both scales as factors, so it is divided by their product: weight scale 2, input
  // scale 3 and sum 12 give 2. A zero weight scale gives 0, leaving the bias alone to reach the
  // activation.
  auto finish = [&](int p, int32_t sum) {
    const float scale_in =
        scales[p] == 0.f ? 0.f : 1.f / (scales[p] * input_scale);
    float v = static_cast<float>(sum) * scale_in;
    if (bias_term)
      v += bias_data.ptr<const float>()[p];
    return apply_fused_activation(activation_type, params, v);
  };

  if (x_int8.dims == 2 && x_int8.w == n) {
    const int h = x_int8.h;
    top_blob.create_2d(num_output, h, 4u, opt.blob_allocator);
    if (top_blob.empty())
      return -100;
    for (int j = 0; j < h; j++) {
      const int8_t* x = x_int8.ptr<const int8_t>() + static_cast<size_t>(j) * n;
      float* out = top_blob.ptr<float>() + static_cast<size_t>(j) * num_output;
      for (int p = 0; p < num_output; p++) {
        const int8_t* w = weights + static_cast<size_t>(p) * n;
        // An int8 product is at most 16384 in magnitude, so 32 bits hold the sum of at least
        // 131071 of them.
        int32_t sum = 0;
        for (int i = 0; i < n; i++)
          sum += static_cast<int32_t>(x[i]) * w[i];
        out[p] = finish(p, sum);
      }
    }
    return 0;
  }

  // Checked after quantization, on the tensor that is actually read below.
  if (ScalarCount(x_int8) != static_cast<size_t>(n))
    return -1;
  top_blob.create_1d(num_output, 4u, opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  float* out = top_blob.ptr<float>();
  for (int p = 0; p < num_output; p++) {
    const int8_t* w = weights + static_cast<size_t>(p) * n;
    int32_t sum = 0;
    for (int i = 0; i < n; i++)
      sum += static_cast<int32_t>(ScalarAt<int8_t>(x_int8, i)) * w[i];
    out[p] = finish(p, sum);
  }
  return 0;
}

}  // namespace qvex
