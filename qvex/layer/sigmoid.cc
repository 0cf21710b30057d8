/*
 * Applies the logistic function in place to each run that for_each_channel_run hands over.
 */
#include "qvex/layer/sigmoid.h"

#include <math.h>

#include "qvex/layer/pointwise.h"

namespace qvex {

int Sigmoid::forward_inplace(Tensor& t, const Option&) const {
  const float limit = 88.3762626647949f;
  for_each_channel_run(t, [&](float* p, size_t n, int) {
    for (size_t i = 0; i < n; i++) {
      float x = p[i];
      // A NaN fails both comparisons and comes out as NaN.
      x = x < -limit ? -limit : x > limit ? limit : x;
      p[i] = 1.f / (1.f + expf(-x));
    }
  });
  return 0;
}

}  // namespace qvex
