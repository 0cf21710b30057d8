/*
 * Converts 32-bit integers to int8 through float: scale, optional bias, activation, second scale,
 * rounding. load_param must run before load_model, because the counts it reads decide how many
 * weights are taken from the model. forward has check_input test the input against those counts
 * before it allocates, then passes each value to requantize_one with its unit's index as the
 * entry.
 */
#include "qvex/layer/requantize.h"

#include <stdint.h>

#include "qvex/layer/int8.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Values each activation type reads from its parameter array.
int ParamsNeeded(int activation_type) {
  switch (activation_type) {
    case 2:
      return 1;
    case 3:
    case 6:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

Requantize::Requantize()
    : scale_in_count(1), scale_out_count(1), bias_count(0), activation_type(0) {
  one_blob_only = true;
}

int Requantize::load_param(const ParamDict& pd) {
  scale_in_count = pd.get_int(0, 1);
  scale_out_count = pd.get_int(1, 1);
  bias_count = pd.get_int(2, 0);
  activation_type = pd.get_int(3, 0);
  activation_params = pd.get_array(4, Tensor());
  const int needed = ParamsNeeded(activation_type);
  // A clip with one value, for instance, is refused here, as the activation would read a second.
  if (needed > 0 && (activation_params.empty() || activation_params.w < needed))
    return -1;
  return 0;
}

int Requantize::load_model(const ModelBin& mb) {
  if (scale_in_count <= 0 || scale_out_count <= 0 || bias_count < 0)
    return -100;
  scales_in = mb.load(scale_in_count, 1);
  if (scales_in.empty())
    return -100;
  scales_out = mb.load(scale_out_count, 1);
  if (scales_out.empty())
    return -100;
  // With a count of 0 nothing is read, and |biases| is never touched by the later code, which
  // tests the count first.
  if (bias_count != 0) {
    biases = mb.load(bias_count, 1);
    if (biases.empty())
      return -100;
  }
  return 0;
}

int Requantize::check_input(const Tensor& in) const {
  const int entries = int8_entry_count(in);
  // The rank test comes first, so a negative entry count never reaches covers_entries.
  if (entries < 0 || in.elembits() != 32 || !covers_entries(scale_in_count, scales_in, entries) ||
      !covers_entries(scale_out_count, scales_out, entries))
    return -1;
  if (bias_count != 0 && !covers_entries(bias_count, biases, entries))
    return -1;
  // A parameter array set after load_param is checked again here.
  const int needed = ParamsNeeded(activation_type);
  if (needed > 0 && (activation_params.empty() || activation_params.w < needed))
    return -1;
  return 0;
}

int8_t Requantize::requantize_one(int32_t x, int e) const {
  // Float holds integers exactly only up to 2^24 in magnitude: 16777217 becomes 16777216 before it
  // is scaled.
  float v = static_cast<float>(x) * entry_value(scales_in.ptr<const float>(), scale_in_count, e);
  if (bias_count != 0)
    v = entry_value(biases.ptr<const float>(), bias_count, e) + v;
  const float a = apply_fused_activation(activation_type,
                                         activation_params.ptr<const float>(), v);
  return round_to_int8(a * entry_value(scales_out.ptr<const float>(), scale_out_count, e));
}

int Requantize::forward(const Tensor& in, Tensor& out, const Option& opt) const {
  if (in.elempack != 1 || check_input(in) != 0)
    return -1;
  const int units = int8_unit_count(in);
  if (!create_int8_output(in, units, 1u, 1, out, opt.blob_allocator))
    return -100;
  const size_t n = int8_unit_size(in);
  for (int i = 0; i < units; i++) {
    const int32_t* x = int8_unit_ptr<const int32_t>(in, i);
    int8_t* y = int8_unit_ptr<int8_t>(out, i);
    for (size_t j = 0; j < n; j++)
      y[j] = requantize_one(x[j], i);
  }
  return 0;
}

}  // namespace qvex
