/*
 * Adds one bias value per channel in place, through a four-lane formula and a matching scalar one,
 * after refusing with -1 a bias array shorter than the channel count.
 */
#include "qvex/layer/arm/bias_arm.h"

#include "qvex/layer/arm/pointwise_arm.h"
#include "qvex/layer/pointwise.h"

namespace qvex {

int BiasArm::forward_inplace(Tensor& t, const Option&) const {
  if (entries(bias_values) < static_cast<size_t>(t.c))
    return -1;
  const float* b = bias_values.ptr<const float>();
  for_each_channel_run(t, [&](float* p, size_t n, int q) {
    const float32x4_t k = vdupq_n_f32(b[q]);
    run_lanes<Fp32Lanes>(p, n, [&](float32x4_t v) { return vaddq_f32(v, k); },
                         [&](float x) { return x + b[q]; });
  });
  return 0;
}

}  // namespace qvex
