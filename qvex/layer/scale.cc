#include "qvex/layer/scale.h"

#include "qvex/layer/pointwise.h"

namespace qvex {

int Scale::load_param(const ParamDict& pd) {
  scale_count = pd.get_int(0, 0);
  has_bias = pd.get_int(1, 0);
  if (scale_count == -233)
    one_blob_only = false;
  return 0;
}

int Scale::load_model(const ModelBin& mb) {
  if (scale_count == -233)
    return 0;
  scales = mb.load(scale_count, 1);
  if (scales.empty())
    return -100;
  if (has_bias) {
    biases = mb.load(scale_count, 1);
    if (biases.empty())
      return -100;
  }
  return 0;
}

int Scale::forward_inplace(Tensor& t, const Option& opt) const {
  std::vector<Tensor> blobs(2);
  blobs[0] = t;
  blobs[1] = scales;
  return forward_inplace(blobs, opt);
}

int Scale::check_vectors(const Tensor& t, const Tensor& scale_blob) const {
  const size_t need = per_entry_count(t);
  if (entries(scale_blob) < need)
    return -1;
  if (uses_bias() && entries(biases) < need)
    return -1;
  return 0;
}

// Packed layouts take entry q * elempack + k for lane k of packed unit q,
// so that an optimised class may hand over any packing it does not serve.
int Scale::forward_inplace(std::vector<Tensor>& blobs, const Option&) const {
  if (blobs.size() < 2)
    return -1;
  Tensor& t = blobs[0];
  if (check_vectors(t, blobs[1]) != 0)
    return -1;
  const float* s = blobs[1].ptr<const float>();
  const float* b = uses_bias() ? biases.ptr<const float>() : nullptr;
  const int pack = t.elempack > 0 ? t.elempack : 1;
  // |n| values of |pack| lanes each at |p|, lane k taking entry e0 + k.
  auto apply = [&](float* p, size_t n, size_t e0) {
    for (size_t i = 0; i < n; i++) {
      const size_t e = e0 + i % pack;
      p[i] = b ? p[i] * s[e] + b[e] : p[i] * s[e];
    }
  };
  if (t.dims == 1) {
    // Scalar i of a 1-D tensor takes entry i whatever the packing.
    float* p = t.ptr<float>();
    const size_t n = static_cast<size_t>(t.w) * pack;
    for (size_t i = 0; i < n; i++)
      p[i] = b ? p[i] * s[i] + b[i] : p[i] * s[i];
    return 0;
  }
  if (t.dims == 2) {
    const size_t row = static_cast<size_t>(t.w) * pack;
    for (int i = 0; i < t.h; i++)
      apply(t.ptr<float>() + row * i, row, static_cast<size_t>(i) * pack);
    return 0;
  }
  for_each_channel_run(t, [&](float* p, size_t n, int q) {
    apply(p, n, static_cast<size_t>(q) * pack);
  });
  return 0;
}

}  // namespace qvex
