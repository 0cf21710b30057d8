/*
 * Normalises a tensor in place: each value is multiplied by (bias + alpha / local_size * sum) to
 * the power -beta, where the sum runs over squares of neighbouring channels. Squares and sums are
 * complete before the loop overwrites the input, so no scaled value enters another value's window.
 * A nonzero region goes to LRN instead.
 */
#include "qvex/layer/arm/lrn_arm.h"

#include <math.h>

#include "qvex/layer/arm/pointwise_arm.h"
#include "qvex/layer/arm/vec_math.h"

namespace qvex {

int LRNArm::forward_inplace(Tensor& t, const Option& opt) const {
  if (region != 0)
    return LRN::forward_inplace(t, opt);
  Tensor square, sum;
  if (int r = make_square(t, square, opt))
    return r;
  if (int r = sum_across_channels(square, sum, opt))
    return r;
  const float factor = alpha / static_cast<float>(local_size);
  const float32x4_t k = vdupq_n_f32(factor);
  const float32x4_t b = vdupq_n_f32(bias);
  const float32x4_t e = vdupq_n_f32(-beta);
  const float32x4_t zero = vdupq_n_f32(0.f);
  const size_t size = static_cast<size_t>(t.w) * t.h;
  for (int q = 0; q < t.c; q++) {
    float* p = t.channel_ptr<float>(q);
    const float* ss = sum.channel_ptr<const float>(q);
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
      const float32x4_t v =
          vmaxq_f32(vaddq_f32(b, vmulq_f32(k, vld1q_f32(ss + i))), zero);
      vst1q_f32(p + i, vmulq_f32(vld1q_f32(p + i), vec_pow(v, e)));
    }
    for (; i < size; i++)
      p[i] *= powf(bias + factor * ss[i], -beta);
  }
  return 0;
}

}  // namespace qvex
