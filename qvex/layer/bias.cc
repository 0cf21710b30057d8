/*
 * Loads one float per channel and adds it in place to that channel's values; load_param must come
 * first, because bias_count sets how many floats load_model asks for.
 */
#include "qvex/layer/bias.h"

#include "qvex/layer/pointwise.h"

namespace qvex {

int Bias::load_param(const ParamDict& pd) {
  bias_count = pd.get_int(0, 0);
  return 0;
}

int Bias::load_model(const ModelBin& mb) {
  bias_values = mb.load(bias_count, 1);
  return bias_values.empty() ? -100 : 0;
}

int Bias::forward_inplace(Tensor& t, const Option&) const {
  if (entries(bias_values) < static_cast<size_t>(t.c))
    return -1;
  const float* b = bias_values.ptr<const float>();
  for_each_channel_run(t, [&](float* p, size_t n, int q) {
    for (size_t i = 0; i < n; i++)
      p[i] += b[q];
  });
  return 0;
}

}  // namespace qvex
