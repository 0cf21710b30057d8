/*
 * Normalises each channel to zero mean and unit variance in place, then applies the optional gain
 * and offset. forward_inplace settles the storage from the options and the element width, and
 * refuses what it cannot handle before writing anything. Elempack 1 takes one channel at a time;
 * packed tensors take four channels per vector. Both paths reduce the work to y = a * x + b, so
 * the statistics need two reading passes and the result one writing pass. All access goes through
 * the int8_neon loads and stores, which lets the same loops serve every storage.
 */
#include "qvex/layer/arm/instance_norm_arm.h"

#include <math.h>

#include "qvex/cpu.h"
#include "qvex/layer/arm/int8_neon.h"

namespace qvex {
namespace {

using int8_neon::Storage;

// Sum of |n| values, as four interleaved partial sums then the leftovers.
template <typename Value>
float InterleavedSum(size_t n, Value value) {
  float s[4] = {0.f, 0.f, 0.f, 0.f};
  // For n = 10 the blocks start at 0 and 4, and values 8 and 9 are added to the combined sum.
  size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (int k = 0; k < 4; k++)
      s[k] += value(i + k);
  float sum = (s[0] + s[1]) + (s[2] + s[3]);
  for (; i < n; i++)
    sum += value(i);
  return sum;
}

// 1 / sqrt(v): the estimate and one Newton-Raphson step.
inline float32x4_t RefinedRsqrt(float32x4_t v) {
  const float32x4_t e = vrsqrteq_f32(v);
  return vmulq_f32(e, vrsqrtsq_f32(vmulq_f32(v, e), e));
}

}  // namespace

InstanceNormArm::InstanceNormArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int InstanceNormArm::forward_inplace(Tensor& t, const Option& opt) const {
  Storage st = Storage::kFloat32;
  // Half is tested first, so it wins when both 16-bit options are on. A 16-bit tensor with neither
  // option stays kFloat32 and is refused by storage_matches below.
  if (support_fp16_storage && opt.use_fp16_storage && t.elembits() == 16)
    st = Storage::kHalf;
  else if (opt.use_bf16_storage && t.elembits() == 16)
    st = Storage::kBfloat16;
  if (t.dims != 0 && !int8_neon::storage_matches(st, t))
    return -1;
  const int pack = t.elempack;
  if (pack != 1 && pack != 4 && !(pack == 8 && st == Storage::kHalf))
    return -1;
  if (affine && (gamma.w < t.c * pack || beta.w < t.c * pack))
    return -1;
  const bool half = st == Storage::kHalf;
  const size_t n = static_cast<size_t>(t.w) * t.h;
  const float* g = gamma.ptr<const float>();
  const float* bt = beta.ptr<const float>();

  if (pack == 1) {
    for (int q = 0; q < t.c; q++) {
      void* p = t.channel_ptr<unsigned char>(q);
      // Reads the storage on every call, so both sums must be finished before the first store.
      auto x = [&](size_t i) { return int8_neon::load1(st, p, i); };
      const float mean = InterleavedSum(n, x) / static_cast<float>(n);
      const float var = InterleavedSum(n, [&](size_t i) {
                          const float d = x(i) - mean;
                          return d * d;
                        }) /
                        static_cast<float>(n);
      float a = (affine ? g[q] : 1.f) / sqrtf(var + epsilon);
      // Folds a * (x - mean) + beta into a * x + (beta - mean * a).
      float b = (affine ? bt[q] : 0.f) - mean * a;
      if (half) {
        a = int8_neon::to_half_and_back(a);
        b = int8_neon::to_half_and_back(b);
      }
      const float32x4_t va = vdupq_n_f32(a), vb = vdupq_n_f32(b);
      size_t i = 0;
      for (; i + 4 <= n; i += 4)
        int8_neon::store4(st, p, i, vaddq_f32(vb, vmulq_f32(va, int8_neon::load4(st, p, i))));
      for (; i < n; i++)
        int8_neon::store1(st, p, i, b + a * x(i));
    }
    return 0;
  }

  // Packed: four lanes (four channels) per vector, one or two vectors.
  const float32x4_t r = vdupq_n_f32(1.f / static_cast<float>(n));
  for (int q = 0; q < t.c; q++) {
    void* p = t.channel_ptr<unsigned char>(q);
    for (int k0 = 0; k0 < pack; k0 += 4) {
      float32x4_t sum = vdupq_n_f32(0.f);
      for (size_t j = 0; j < n; j++)
        sum = vaddq_f32(sum, int8_neon::load4(st, p, j * pack + k0));
      const float32x4_t mean = vmulq_f32(r, sum);
      float32x4_t sq = vdupq_n_f32(0.f);
      for (size_t j = 0; j < n; j++) {
        const float32x4_t d = vsubq_f32(int8_neon::load4(st, p, j * pack + k0), mean);
        sq = vaddq_f32(sq, vmulq_f32(d, d));
      }
      const float32x4_t var = vmulq_f32(r, sq);
      float32x4_t a = RefinedRsqrt(vaddq_f32(var, vdupq_n_f32(epsilon)));
      float32x4_t b;
      // First unpacked channel of this vector: q = 1, pack = 8, k0 = 4 gives 12, so gamma and beta
      // are read at 12 to 15.
      const int c0 = q * pack + k0;
      if (affine) {
        a = vmulq_f32(a, vld1q_f32(g + c0));
        b = vsubq_f32(vld1q_f32(bt + c0), vmulq_f32(mean, a));
      } else {
        b = vnegq_f32(vmulq_f32(mean, a));
      }
      if (half) {
        a = int8_neon::to_half_and_back(a);
        b = int8_neon::to_half_and_back(b);
      }
      for (size_t j = 0; j < n; j++) {
        const float32x4_t x = int8_neon::load4(st, p, j * pack + k0);
        int8_neon::store4(st, p, j * pack + k0, vaddq_f32(vmulq_f32(a, x), b));
      }
    }
  }
  return 0;
}

}  // namespace qvex
