// The fused activation of the half-arithmetic kernels, on 8 or 4 half lanes
// (vec_math_half.h's approximations, fused steps, a true division in the
// sigmoid) or on one half value (the C library's expf, logf and tanhf in
// single precision, each result rounded to half). Types as in
// activation_vec4.h; the parameters are rounded to half once per layer;
// other types return the input. Only sources built for arm64 with
// half-precision arithmetic include this (see half_kernels.h).
//
//   const HalfActivationParams hp = round_activation_params(3, clip);
//   float16x8_t y = qvex::apply_fused_activation_fp16_vec(3, hp, x);
//   uint16_t h = qvex::apply_fused_activation_fp16(3, hp, 0x4900);  // 10
//                                                 // -> clip[1] in half
//
// |params| must hold what the type reads.
#ifndef QVEX_LAYER_ARM_ACTIVATION_HALF_H_
#define QVEX_LAYER_ARM_ACTIVATION_HALF_H_

#include <arm_neon.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "qvex/layer/arm/vec_math_half.h"

namespace qvex {
namespace activation_half {

inline float to_float(uint16_t h) {
  __fp16 v;
  memcpy(&v, &h, 2);
  return static_cast<float>(v);
}
// Nearest, ties to even.
inline uint16_t to_half(float f) {
  const __fp16 v = static_cast<__fp16>(f);
  uint16_t h;
  memcpy(&h, &v, 2);
  return h;
}
inline float16x8_t dup(uint16_t h) {
  return vreinterpretq_f16_u16(vdupq_n_u16(h));
}

}  // namespace activation_half

// A layer's activation parameters in half.
struct HalfActivationParams {
  uint16_t p0 = 0, p1 = 0;
};

inline HalfActivationParams round_activation_params(int activation_type,
                                                    const float* params) {
  using activation_half::to_half;
  HalfActivationParams hp;
  if (params && (activation_type == 2 || activation_type == 3 ||
                 activation_type == 6)) {
    hp.p0 = to_half(params[0]);
    if (activation_type != 2)
      hp.p1 = to_half(params[1]);
  }
  return hp;
}

inline float16x8_t apply_fused_activation_fp16_vec(
    int activation_type, const HalfActivationParams& hp, float16x8_t x) {
  using activation_half::dup;
  const float16x8_t zero = vdupq_n_f16(0.f), one = vdupq_n_f16(1.f);
  switch (activation_type) {
    case 1:
      return vmaxq_f16(x, zero);
    case 2:
      // A NaN lane fails the test and stays itself.
      return vbslq_f16(vcleq_f16(x, zero), vmulq_f16(x, dup(hp.p0)), x);
    case 3:
      return vminq_f16(vmaxq_f16(x, dup(hp.p0)), dup(hp.p1));
    case 4:
      return vec_sigmoid_half(x);
    case 5: {
      const float16x8_t l =
          vec_log_half(vmaxq_f16(vaddq_f16(vec_exp_half(x), one), zero));
      return vmulq_f16(x, vec_tanh_half(l));
    }
    case 6: {
      float16x8_t gate = vfmaq_f16(dup(hp.p1), x, dup(hp.p0));
      gate = vminq_f16(vmaxq_f16(gate, zero), one);
      return vmulq_f16(x, gate);
    }
    default:
      return x;
  }
}

inline float16x4_t apply_fused_activation_fp16_vec(
    int activation_type, const HalfActivationParams& hp, float16x4_t x) {
  return vget_low_f16(
      apply_fused_activation_fp16_vec(activation_type, hp, vcombine_f16(x, x)));
}

inline uint16_t apply_fused_activation_fp16(int activation_type,
                                            const HalfActivationParams& hp,
                                            uint16_t xh) {
  using activation_half::to_float;
  using activation_half::to_half;
  const float x = to_float(xh);
  switch (activation_type) {
    case 1:
      // max(x, 0), which keeps a NaN.
      return x > 0.f || x != x ? xh : to_half(0.f);
    case 2:
      return x > 0.f ? xh : to_half(x * to_float(hp.p0));
    case 3: {
      const float lo = to_float(hp.p0);
      const float hi = to_float(hp.p1);
      const float t = lo > x ? lo : x;
      return to_half(t > hi ? hi : t);
    }
    case 4: {
      const float e = to_float(to_half(expf(-x)));
      return to_half(1.f / (e + 1.f));
    }
    case 5: {
      const float h = to_float(to_half(tanhf(logf(expf(x) + 1.f))));
      return to_half(x * h);
    }
    case 6: {
      const float alpha = to_float(hp.p0);
      const float beta = to_float(hp.p1);
      const float lower = to_float(to_half(-beta / alpha));
      if (lower > x)
        return to_half(0.f);
      const float upper = to_float(to_half(lower + 1.f / alpha));
      if (x > upper || x != x)
        return xh;
      return to_half((x * alpha + beta) * x);
    }
    default:
      return xh;
  }
}

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_ACTIVATION_HALF_H_
