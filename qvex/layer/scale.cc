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

int Scale::forward_inplace(std::vector<Tensor>& blobs, const Option&) const {
  if (blobs.size() < 2)
    return -1;
  Tensor& t = blobs[0];
  if (check_vectors(t, blobs[1]) != 0)
    return -1;
  const float* s = blobs[1].ptr<const float>();
  const float* b = uses_bias() ? biases.ptr<const float>() : nullptr;
  if (t.dims == 1) {
    float* p = t.ptr<float>();
    for (int i = 0; i < t.w; i++)
      p[i] = b ? p[i] * s[i] + b[i] : p[i] * s[i];
    return 0;
  }
  if (t.dims == 2) {
    for (int i = 0; i < t.h; i++) {
      float* p = t.ptr<float>() + static_cast<size_t>(i) * t.w;
      for (int j = 0; j < t.w; j++)
        p[j] = b ? p[j] * s[i] + b[i] : p[j] * s[i];
    }
    return 0;
  }
  for_each_channel_run(t, [&](float* p, size_t n, int q) {
    for (size_t i = 0; i < n; i++)
      p[i] = b ? p[i] * s[q] + b[q] : p[i] * s[q];
  });
  return 0;
}

}  // namespace qvex
