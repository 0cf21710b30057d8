/*
 * Loading folds the four weight vectors into one scale and one offset vector, and inference reads
 * only those two. load_param has to run before load_model, because channel_count sizes every
 * vector and epsilon enters the folding. forward_inplace is const and changes nothing but the
 * tensor.
 */
#include "qvex/layer/batch_norm.h"

#include <math.h>

#include "qvex/layer/pointwise.h"

namespace qvex {

int BatchNorm::load_param(const ParamDict& pd) {
  channel_count = pd.get_int(0, 0);
  epsilon = pd.get_float(1, 0.f);
  return 0;
}

int BatchNorm::load_model(const ModelBin& mb) {
  // The array order is the order of reading from mb, so it must match the order in which the
  // weights were stored.
  Tensor* const vectors[] = {&gamma, &mean, &variance, &beta};
  for (Tensor* v : vectors) {
    *v = mb.load(channel_count, 1);
    // A reader that hands back fewer values must not make the folding
    // below read past them.
    if (v->empty() || entries(*v) < static_cast<size_t>(channel_count))
      return -100;
  }
  fused_offset.create_1d(channel_count, 4u, nullptr);
  fused_scale.create_1d(channel_count, 4u, nullptr);
  if (fused_offset.empty() || fused_scale.empty())
    return -100;
  for (int i = 0; i < channel_count; i++) {
    // With gamma 2, mean 3, variance 4, beta 1 and epsilon 0, s is 2, the scale 1 and the offset 1
    // - 2 * 3 / 2 = -2; an input of 5 becomes 3.
    float s = sqrtf(variance.ptr<float>()[i] + epsilon);
    if (s == 0.f)
      s = 0.0001f;
    const float g = gamma.ptr<float>()[i];
    fused_offset.ptr<float>()[i] = beta.ptr<float>()[i] - g * mean.ptr<float>()[i] / s;
    fused_scale.ptr<float>()[i] = g / s;
  }
  return 0;
}

int BatchNorm::forward_inplace(Tensor& t, const Option&) const {
  if (entries(fused_scale) < per_entry_count(t))
    return -1;
  const float* a = fused_scale.ptr<const float>();
  const float* b = fused_offset.ptr<const float>();
  if (t.dims == 1) {
    float* p = t.ptr<float>();
    for (int i = 0; i < t.w; i++)
      p[i] = b[i] + a[i] * p[i];
    return 0;
  }
  if (t.dims == 2) {
    for (int i = 0; i < t.h; i++) {
      float* p = t.ptr<float>() + static_cast<size_t>(i) * t.w;
      for (int j = 0; j < t.w; j++)
        p[j] = b[i] + a[i] * p[j];
    }
    return 0;
  }
  for_each_channel_run(t, [&](float* p, size_t n, int q) {
    for (size_t i = 0; i < n; i++)
      p[i] = b[q] + a[q] * p[i];
  });
  return 0;
}

}  // namespace qvex
