/*
 * Scales negative values in place by slopes taken from the model. load_param must run before
 * load_model, which loads slope_count values, and forward_inplace consults check_slopes before it
 * writes, so a refused tensor stays unchanged.
 */
#include "qvex/layer/prelu.h"

#include "qvex/layer/pointwise.h"

namespace qvex {

int PReLU::load_param(const ParamDict& pd) {
  slope_count = pd.get_int(0, 0);
  return 0;
}

int PReLU::load_model(const ModelBin& mb) {
  slopes = mb.load(slope_count, 1);
  return slopes.empty() ? -100 : 0;
}

int PReLU::check_slopes(const Tensor& t) const {
  if (slopes.empty())
    return -1;
  if (slope_count > 1 && entries(slopes) < per_entry_count(t))
    return -1;
  return 0;
}

int PReLU::forward_inplace(Tensor& t, const Option&) const {
  if (check_slopes(t) != 0)
    return -1;
  const float* s = slopes.ptr<const float>();
  // One slope serves all values if slope_count is at most 1; otherwise slopes go by element in
  // 1-D, by row in 2-D and by channel beyond that.
  const bool shared = slope_count <= 1;
  if (t.dims == 1) {
    float* p = t.ptr<float>();
    for (int i = 0; i < t.w; i++)
      if (p[i] < 0)
        p[i] *= shared ? s[0] : s[i];
    return 0;
  }
  if (t.dims == 2) {
    for (int i = 0; i < t.h; i++) {
      float* p = t.ptr<float>() + static_cast<size_t>(i) * t.w;
      const float slope = shared ? s[0] : s[i];
      for (int j = 0; j < t.w; j++)
        if (p[j] < 0)
          p[j] *= slope;
    }
    return 0;
  }
  for_each_channel_run(t, [&](float* p, size_t n, int q) {
    const float slope = shared ? s[0] : s[q];
    for (size_t i = 0; i < n; i++)
      if (p[i] < 0)
        p[i] *= slope;
  });
  return 0;
}

}  // namespace qvex
