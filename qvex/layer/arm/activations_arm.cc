/*
 * Applies activation functions to a tensor in place, in single precision whatever the storage.
 * Each forward_inplace hands Run two lambdas, one for four lanes and one for a single value, and
 * Run loads, computes and stores channel by channel. StorageOf tells Run how to read 16-bit lanes,
 * using the flags that SetStorageFlags put on the layer at construction. The GELU class also needs
 * its create_pipeline call, which withdraws those flags when the tanh form is not selected.
 */
#include "qvex/layer/arm/activations_arm.h"

#include <math.h>

#include "qvex/cpu.h"
#include "qvex/layer/arm/int8_neon.h"
#include "qvex/layer/arm/vec_math.h"

namespace qvex {
namespace {

using int8_neon::Storage;

// The storage a 16-bit-capable activation reads, from its flag, the options
// and the tensor's element width.
Storage StorageOf(const Layer& layer, const Tensor& t, const Option& opt) {
  // Half is tested before bfloat16, so it wins when both options are on and the layer supports it.
  // The width test matters because a 32-bit tensor must still be read as floats while a 16-bit
  // option is set.
  const int bits = t.elembits();
  if (layer.support_fp16_storage && opt.use_fp16_storage && bits == 16)
    return Storage::kHalf;
  if (opt.use_bf16_storage && bits == 16)
    return Storage::kBfloat16;
  return Storage::kFloat32;
}

// Applies |block| to four lanes at a time and |rest| to the values left over,
// over every channel's run.
template <typename Block, typename Rest>
int Run(Tensor& t, Storage st, Block block, Rest rest) {
  // The check comes before the first store, so a refused tensor is unchanged. A tensor with dims 0
  // is exempt from it.
  if (t.dims != 0 && !int8_neon::storage_matches(st, t))
    return -1;
  // Counts the values in one channel, all lanes included. Starting again from channel_ptr for each
  // q keeps the gap between channels out of the run.
  const size_t n = static_cast<size_t>(t.w) * t.h * t.d * t.elempack;
  for (int q = 0; q < t.c; q++) {
    void* p = t.channel_ptr<unsigned char>(q);
    size_t i = 0;
    // For n = 37 this loop covers 0 to 31, the next one 32 to 35, and the last one value 36. With
    // elempack 4, n is a multiple of four and the scalar loop does not run.
    for (; i + 16 <= n; i += 16) {
      const float32x4_t a = block(int8_neon::load4(st, p, i));
      const float32x4_t b = block(int8_neon::load4(st, p, i + 4));
      const float32x4_t c = block(int8_neon::load4(st, p, i + 8));
      const float32x4_t d = block(int8_neon::load4(st, p, i + 12));
      int8_neon::store4(st, p, i, a);
      int8_neon::store4(st, p, i + 4, b);
      int8_neon::store4(st, p, i + 8, c);
      int8_neon::store4(st, p, i + 12, d);
    }
    for (; i + 4 <= n; i += 4)
      int8_neon::store4(st, p, i, block(int8_neon::load4(st, p, i)));
    for (; i < n; i++)
      int8_neon::store1(st, p, i, rest(int8_neon::load1(st, p, i)));
  }
  return 0;
}

// The half flag follows the CPU at construction time; a later change in what cpu_support_arm_fp16
// reports does not reach an existing layer.
void SetStorageFlags(Layer* layer) {
  layer->support_packing = true;
  layer->support_bf16_storage = true;
  layer->support_fp16_storage = cpu_support_arm_fp16() != 0;
}

inline float32x4_t Clamp01(float32x4_t v) {
  return vminq_f32(vmaxq_f32(v, vdupq_n_f32(0.f)), vdupq_n_f32(1.f));
}

}  // namespace

TanHArm::TanHArm() { SetStorageFlags(this); }

int TanHArm::forward_inplace(Tensor& t, const Option& opt) const {
  return Run(t, StorageOf(*this, t, opt), [](float32x4_t x) { return vec_tanh(x); },
             [](float x) { return tanhf(x); });
}

ClipArm::ClipArm() { SetStorageFlags(this); }

int ClipArm::forward_inplace(Tensor& t, const Option& opt) const {
  const float lo = min_value, hi = max_value;
  const float32x4_t vlo = vdupq_n_f32(lo), vhi = vdupq_n_f32(hi);
  return Run(
      t, StorageOf(*this, t, opt),
      [=](float32x4_t x) {
        // The vector maximum and minimum keep NaN, as the scalar tests do.
        const uint32x4_t nan = vmvnq_u32(vceqq_f32(x, x));
        // Maximum first, then minimum: if lo exceeded hi, the result would be hi. The scalar form
        // tests in the same order.
        const float32x4_t y = vminq_f32(vmaxq_f32(x, vlo), vhi);
        return vbslq_f32(nan, x, y);
      },
      [=](float x) {
        if (x < lo)
          x = lo;
        if (x > hi)
          x = hi;
        return x;
      });
}

HardSigmoidArm::HardSigmoidArm() { SetStorageFlags(this); }

int HardSigmoidArm::forward_inplace(Tensor& t, const Option& opt) const {
  const float a = alpha, b = beta, lo = lower, hi = upper;
  const float32x4_t va = vdupq_n_f32(a), vb = vdupq_n_f32(b);
  // With alpha 0.3 and beta 0.4, x = 1 gives 0.7, and x = 3 gives 1.3, which the block clamps to
  // 1. The scalar form compares x with lower and upper instead, so the two can differ by rounding
  // near the ends of the slope.
  return Run(
      t, StorageOf(*this, t, opt),
      [=](float32x4_t x) { return Clamp01(vaddq_f32(vmulq_f32(x, va), vb)); },
      [=](float x) {
        if (x < lo)
          return 0.f;
        if (x > hi)
          return 1.f;
        return x * a + b;
      });
}

int SELUArm::forward_inplace(Tensor& t, const Option&) const {
  const float k = alpha * lambda, l = lambda;
  const float32x4_t vk = vdupq_n_f32(k), vl = vdupq_n_f32(l);
  return Run(
      t, Storage::kFloat32,
      [=](float32x4_t x) {
        const float32x4_t neg = vmulq_f32(vk, vsubq_f32(vec_exp(x), vdupq_n_f32(1.f)));
        // A NaN fails the comparison and takes the x * l side, so it stays NaN, as in the scalar
        // form.
        return vbslq_f32(vcleq_f32(x, vdupq_n_f32(0.f)), neg, vmulq_f32(x, vl));
      },
      [=](float x) { return x < 0.f ? k * (expf(x) - 1.f) : x * l; });
}

HardSwishArm::HardSwishArm() { SetStorageFlags(this); }

// The block clamps the gate, not the product, so large x is multiplied by exactly 1 and comes back
// unchanged, matching the scalar return of x.
int HardSwishArm::forward_inplace(Tensor& t, const Option& opt) const {
  const float a = alpha, b = beta, lo = lower, hi = upper;
  const float32x4_t va = vdupq_n_f32(a), vb = vdupq_n_f32(b);
  return Run(
      t, StorageOf(*this, t, opt),
      [=](float32x4_t x) { return vmulq_f32(x, Clamp01(vaddq_f32(vmulq_f32(x, va), vb))); },
      [=](float x) {
        if (x < lo)
          return 0.f;
        if (x > hi)
          return x;
        return x * (x * a + b);
      });
}

MishArm::MishArm() { SetStorageFlags(this); }

int MishArm::forward_inplace(Tensor& t, const Option& opt) const {
  return Run(
      t, StorageOf(*this, t, opt),
      [](float32x4_t x) {
        return vmulq_f32(x, vec_tanh(vec_log(vaddq_f32(vec_exp(x), vdupq_n_f32(1.f)))));
      },
      [](float x) { return x * tanhf(logf(expf(x) + 1.f)); });
}

SwishArm::SwishArm() { SetStorageFlags(this); }

int SwishArm::forward_inplace(Tensor& t, const Option& opt) const {
  return Run(
      t, StorageOf(*this, t, opt),
      [](float32x4_t x) {
        return vdivq_f32(x, vaddq_f32(vdupq_n_f32(1.f), vec_exp(vnegq_f32(x))));
      },
      [](float x) { return x / (1.f + expf(-x)); });
}

GELUArm::GELUArm() { SetStorageFlags(this); }

int GELUArm::create_pipeline(const Option&) {
  // Reads tanh_approximation, so the parameters must be loaded before this call.
  if (tanh_approximation == 0) {
    support_packing = false;
    support_bf16_storage = false;
    support_fp16_storage = false;
  }
  return 0;
}

int GELUArm::forward_inplace(Tensor& t, const Option& opt) const {
  if (tanh_approximation == 0)
    return GELU::forward_inplace(t, opt);
  return Run(
      t, StorageOf(*this, t, opt),
      [](float32x4_t x) {
        const float32x4_t cube = vmulq_f32(x, vmulq_f32(x, x));
        const float32x4_t u = vaddq_f32(vmulq_f32(x, vdupq_n_f32(0.797884524f)),
                                        vmulq_f32(cube, vdupq_n_f32(0.0356774069f)));
        const float32x4_t y = vmulq_f32(x, vaddq_f32(vec_tanh(u), vdupq_n_f32(1.f)));
        return vmulq_f32(y, vdupq_n_f32(0.5f));
      },
      [](float x) {
        const float h = 0.5f * x;
        // The same polynomial as in the block with the first coefficient factored out:
        // 0.0447149985 * 0.797884524 is about 0.0356774. The order of rounding differs, so the
        // last bits may too.
        const float u = (x + x * (x * (x * 0.0447149985f))) * 0.797884524f;
        return h * (tanhf(u) + 1.f);
      });
}

}  // namespace qvex
