/*
 * Centres the values of a tensor and, if asked, scales them to unit deviation. Channel sums are
 * taken first and serve both modes, either added up into one mean or used one by one. The variance
 * pass reads the centred values back from the result, so it has to follow the subtraction.
 */
#include "qvex/layer/mvn.h"

#include <math.h>

namespace qvex {

MVN::MVN() {
  one_blob_only = true;
  support_inplace = false;
}

int MVN::load_param(const ParamDict& pd) {
  norm_variance = pd.get_int(0, 0);
  across_channels = pd.get_int(1, 0);
  epsilon = pd.get_float(2, 0.0001f);
  return 0;
}

int MVN::forward(const Tensor& in, Tensor& out, const Option& opt) const {
  const int w = in.w, h = in.h, c = in.c;
  Tensor result;
  if (in.dims == 4)
    result.create_4d(w, h, in.d, c, in.elemsize, opt.blob_allocator);
  else
    result.create_3d(w, h, c, in.elemsize, opt.blob_allocator);
  if (result.empty())
    return -100;
  const size_t size = static_cast<size_t>(w) * h * (in.dims == 4 ? in.d : 1);

  Tensor sum;
  sum.create_1d(c, 4u, opt.workspace_allocator);
  if (sum.empty())
    return -100;
  float* s = sum.ptr<float>();
  for (int q = 0; q < c; q++) {
    const float* p = in.channel_ptr<const float>(q);
    float acc = 0.f;
    for (size_t i = 0; i < size; i++)
      acc += p[i];
    s[q] = acc;
  }

  if (across_channels) {
    float total = 0.f;
    for (int q = 0; q < c; q++)
      total += s[q];
    // Channels {1, 3} and {5, 7} total 16 over 4 values: mean 4 and centred values -3, -1, 1, 3.
    // Per channel the means are 2 and 6, giving -1, 1 in both.
    const float mean = total / static_cast<float>(size * c);
    for (int q = 0; q < c; q++) {
      const float* p = in.channel_ptr<const float>(q);
      float* o = result.channel_ptr<float>(q);
      for (size_t i = 0; i < size; i++)
        o[i] = p[i] - mean;
    }
  } else {
    for (int q = 0; q < c; q++) {
      const float* p = in.channel_ptr<const float>(q);
      float* o = result.channel_ptr<float>(q);
      for (size_t i = 0; i < size; i++)
        o[i] = p[i] - s[q] / static_cast<float>(size);
    }
  }

  if (norm_variance) {
    Tensor sqsum;
    sqsum.create_1d(c, 4u, opt.workspace_allocator);
    if (sqsum.empty())
      return -100;
    float* sq = sqsum.ptr<float>();
    for (int q = 0; q < c; q++) {
      const float* o = result.channel_ptr<const float>(q);
      float acc = 0.f;
      for (size_t i = 0; i < size; i++)
        acc += o[i] * o[i];
      sq[q] = acc;
    }
    float total = 0.f;
    for (int q = 0; q < c; q++)
      total += sq[q];
    // The values are already centred, so their mean square is the variance. Epsilon is added to
    // the deviation, outside the root, which keeps the divisor above zero for constant input when
    // epsilon is positive.
    const float across =
        1.f / (sqrtf(total / static_cast<float>(size * c)) + epsilon);
    for (int q = 0; q < c; q++) {
      const float norm =
          across_channels
              ? across
              : 1.f / (epsilon + sqrtf(sq[q] / static_cast<float>(size)));
      float* o = result.channel_ptr<float>(q);
      for (size_t i = 0; i < size; i++)
        o[i] *= norm;
    }
  }
  // Assigned last, so a failed allocation leaves out as it was.
  out = result;
  return 0;
}

}  // namespace qvex
