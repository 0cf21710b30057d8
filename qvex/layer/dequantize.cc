/*
 * Turns integer accumulators into floats unit by unit, multiplying each unit by its own scale or a
 * shared one and adding a bias when there is one. load_param has to run before load_model, since
 * the two counts it stores decide how many floats are read. forward then relies on check_input, so
 * that entry_value can index the weight vectors for every unit without further tests.
 */
#include "qvex/layer/dequantize.h"

#include <stdint.h>

#include "qvex/layer/int8.h"

namespace qvex {

Dequantize::Dequantize() : scale_count(1), bias_count(0) { one_blob_only = true; }

int Dequantize::load_param(const ParamDict& pd) {
  scale_count = pd.get_int(0, 1);
  bias_count = pd.get_int(1, 0);
  return 0;
}

int Dequantize::load_model(const ModelBin& mb) {
  if (scale_count <= 0)
    return -100;
  scales = mb.load(scale_count, 1);
  if (scales.empty())
    return -100;
  if (bias_count != 0) {
    if (bias_count < 0)
      return -100;
    biases = mb.load(bias_count, 1);
    if (biases.empty())
      return -100;
  }
  return 0;
}

int Dequantize::check_input(const Tensor& in) const {
  const int entries = int8_entry_count(in);
  if (entries < 0 || in.elembits() != 32 || !covers_entries(scale_count, scales, entries))
    return -1;
  if (bias_count != 0 && !covers_entries(bias_count, biases, entries))
    return -1;
  return 0;
}

int Dequantize::forward(const Tensor& in, Tensor& out, const Option& opt) const {
  if (in.elempack != 1 || check_input(in) != 0)
    return -1;
  const int units = int8_unit_count(in);
  if (!create_int8_output(in, units, 4u, 1, out, opt.blob_allocator))
    return -100;
  const size_t n = int8_unit_size(in);
  const float* s = scales.ptr<const float>();
  // With bias_count 0 no biases were loaded; b is then left unread, since the loop uses it only in
  // the branch for a nonzero count.
  const float* b = biases.ptr<const float>();
  for (int i = 0; i < units; i++) {
    const float scale = entry_value(s, scale_count, i);
    const int32_t* x = int8_unit_ptr<const int32_t>(in, i);
    float* y = int8_unit_ptr<float>(out, i);
    if (bias_count == 0) {
      for (size_t j = 0; j < n; j++)
        y[j] = static_cast<float>(x[j]) * scale;
    } else {
      const float bias = entry_value(b, bias_count, i);
      for (size_t j = 0; j < n; j++)
        y[j] = static_cast<float>(x[j]) * scale + bias;
    }
  }
  return 0;
}

}  // namespace qvex
