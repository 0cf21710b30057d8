/*
 * Multiplies floats by their entry's scale and rounds them to int8. load_param must run before
 * load_model, which reads as many scales as it set; forward then walks the input unit by unit,
 * using one scale for each unit.
 */
#include "qvex/layer/quantize.h"

#include "qvex/layer/int8.h"

namespace qvex {

Quantize::Quantize() : scale_count(1) { one_blob_only = true; }

int Quantize::load_param(const ParamDict& pd) {
  scale_count = pd.get_int(0, 1);
  return 0;
}

int Quantize::load_model(const ModelBin& mb) {
  if (scale_count <= 0)
    return -100;
  scales = mb.load(scale_count, 1);
  return scales.empty() ? -100 : 0;
}

int Quantize::forward(const Tensor& in, Tensor& out, const Option& opt) const {
  const int entries = int8_entry_count(in);
  // A negative entry count is refused first, so covers_entries never receives one.
  if (entries < 0 || !is_float32_unpacked(in) || !covers_entries(scale_count, scales, entries))
    return -1;
  const int units = int8_unit_count(in);
  if (!create_int8_output(in, units, 1u, 1, out, opt.blob_allocator))
    return -100;
  const size_t n = int8_unit_size(in);
  const float* s = scales.ptr<const float>();
  for (int i = 0; i < units; i++) {
    const float scale = entry_value(s, scale_count, i);
    const float* x = int8_unit_ptr<const float>(in, i);
    int8_t* y = int8_unit_ptr<int8_t>(out, i);
    for (size_t j = 0; j < n; j++)
      y[j] = round_to_int8(x[j] * scale);
  }
  return 0;
}

}  // namespace qvex
