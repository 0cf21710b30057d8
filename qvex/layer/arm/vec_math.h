// Single-precision vector approximations of exp, log, pow, the logistic
// function and tanh, four lanes at a time, for the optimised layers' vector
// blocks (no library call inside a block). Inline: include where a kernel
// needs them.
//
//   float32x4_t y = qvex::vec_exp(vdupq_n_f32(1.f));     // ~2.7182817 per lane
//   float32x4_t l = qvex::vec_log(vdupq_n_f32(-1.f));    // all-ones NaN
//   float32x4_t t = qvex::vec_tanh(vdupq_n_f32(20.f));   // exactly 1
//
// Accuracy against the exact functions (checked by vec_math_unittest.cc):
// vec_exp within 2 ulp on [-87, 88]; vec_log within 2 ulp for positive
// normal inputs; vec_tanh within 8 ulp; vec_sigmoid within 2^-14 relative
// (one Newton step on the reciprocal estimate). Every product and sum is a
// separate operation, so results do not depend on fused multiply-add.
#ifndef QVEX_LAYER_ARM_VEC_MATH_H_
#define QVEX_LAYER_ARM_VEC_MATH_H_

#include "qvex/layer/arm/neon.h"

namespace qvex {

// Beyond this magnitude expf leaves the finite normal range.
constexpr float kVecExpClamp = 88.3762626647949f;

// e^x: x clamped to +-kVecExpClamp, n = round(x * log2 e), the Cephes
// degree-5 polynomial on the remainder, scaled by 2^n through the exponent.
inline float32x4_t vec_exp(float32x4_t x) {
  const float32x4_t one = vdupq_n_f32(1.f);
  x = vminq_f32(x, vdupq_n_f32(kVecExpClamp));
  x = vmaxq_f32(x, vdupq_n_f32(-kVecExpClamp));

  // floor(x * log2 e + 0.5): truncate, then step down where that rounded up.
  float32x4_t fx = vaddq_f32(vmulq_f32(x, vdupq_n_f32(1.44269504088896341f)),
                             vdupq_n_f32(0.5f));
  float32x4_t t = vcvtq_f32_s32(vcvtq_s32_f32(fx));
  const uint32x4_t above = vcgtq_f32(t, fx);
  fx = vsubq_f32(t, vreinterpretq_f32_u32(
                        vandq_u32(above, vreinterpretq_u32_f32(one))));

  // ln 2 in two parts keeps the reduction exact for every clamped x.
  x = vsubq_f32(x, vmulq_f32(fx, vdupq_n_f32(0.693359375f)));
  x = vsubq_f32(x, vmulq_f32(fx, vdupq_n_f32(-2.12194440e-4f)));
  const float32x4_t z = vmulq_f32(x, x);

  float32x4_t y = vdupq_n_f32(1.9875691500e-4f);
  y = vaddq_f32(vmulq_f32(y, x), vdupq_n_f32(1.3981999507e-3f));
  y = vaddq_f32(vmulq_f32(y, x), vdupq_n_f32(8.3334519073e-3f));
  y = vaddq_f32(vmulq_f32(y, x), vdupq_n_f32(4.1665795894e-2f));
  y = vaddq_f32(vmulq_f32(y, x), vdupq_n_f32(1.6666665459e-1f));
  y = vaddq_f32(vmulq_f32(y, x), vdupq_n_f32(5.0000001201e-1f));
  y = vaddq_f32(vmulq_f32(y, z), x);
  y = vaddq_f32(y, one);

  int32x4_t n = vaddq_s32(vcvtq_s32_f32(fx), vdupq_n_s32(127));
  n = vshlq_n_s32(n, 23);
  return vmulq_f32(y, vreinterpretq_f32_s32(n));
}

// ln x: x <= 0 (and NaN raised to 0) gives a NaN with every bit set.
// Mantissa m in [0.5, 1), folded to [sqrt(1/2), sqrt 2) before the Cephes
// degree-8 polynomial.
inline float32x4_t vec_log(float32x4_t x) {
  const float32x4_t one = vdupq_n_f32(1.f);
  x = vmaxq_f32(x, vdupq_n_f32(0.f));
  const uint32x4_t invalid = vcleq_f32(x, vdupq_n_f32(0.f));

  uint32x4_t ux = vreinterpretq_u32_f32(x);
  int32x4_t emm0 = vreinterpretq_s32_u32(vshrq_n_u32(ux, 23));
  ux = vandq_u32(ux, vdupq_n_u32(~0x7f800000u));
  ux = vorrq_u32(ux, vreinterpretq_u32_f32(vdupq_n_f32(0.5f)));
  x = vreinterpretq_f32_u32(ux);
  emm0 = vsubq_s32(emm0, vdupq_n_s32(0x7f));
  float32x4_t e = vaddq_f32(vcvtq_f32_s32(emm0), one);

  const uint32x4_t small = vcltq_f32(x, vdupq_n_f32(0.707106781186547524f));
  const float32x4_t tmp =
      vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(x), small));
  x = vsubq_f32(x, one);
  e = vsubq_f32(e, vreinterpretq_f32_u32(
                       vandq_u32(vreinterpretq_u32_f32(one), small)));
  x = vaddq_f32(x, tmp);

  const float32x4_t z = vmulq_f32(x, x);
  float32x4_t y = vdupq_n_f32(7.0376836292e-2f);
  y = vaddq_f32(vmulq_f32(y, x), vdupq_n_f32(-1.1514610310e-1f));
  y = vaddq_f32(vmulq_f32(y, x), vdupq_n_f32(1.1676998740e-1f));
  y = vaddq_f32(vmulq_f32(y, x), vdupq_n_f32(-1.2420140846e-1f));
  y = vaddq_f32(vmulq_f32(y, x), vdupq_n_f32(1.4249322787e-1f));
  y = vaddq_f32(vmulq_f32(y, x), vdupq_n_f32(-1.6668057665e-1f));
  y = vaddq_f32(vmulq_f32(y, x), vdupq_n_f32(2.0000714765e-1f));
  y = vaddq_f32(vmulq_f32(y, x), vdupq_n_f32(-2.4999993993e-1f));
  y = vaddq_f32(vmulq_f32(y, x), vdupq_n_f32(3.3333331174e-1f));
  y = vmulq_f32(y, x);
  y = vmulq_f32(y, z);

  y = vaddq_f32(y, vmulq_f32(e, vdupq_n_f32(-2.12194440e-4f)));
  y = vsubq_f32(y, vmulq_f32(z, vdupq_n_f32(0.5f)));
  x = vaddq_f32(x, y);
  x = vaddq_f32(x, vmulq_f32(e, vdupq_n_f32(0.693359375f)));
  return vreinterpretq_f32_u32(vorrq_u32(vreinterpretq_u32_f32(x), invalid));
}

// a^b as e^(b ln a): a <= 0 gives NaN.
inline float32x4_t vec_pow(float32x4_t a, float32x4_t b) {
  return vec_exp(vmulq_f32(b, vec_log(a)));
}

// 1 / (1 + e^-x), the reciprocal as the hardware estimate refined by one
// Newton-Raphson step.
inline float32x4_t vec_sigmoid(float32x4_t x) {
  const float32x4_t v = vaddq_f32(vdupq_n_f32(1.f), vec_exp(vnegq_f32(x)));
  float32x4_t r = vrecpeq_f32(v);
  return vmulq_f32(vrecpsq_f32(v, r), r);
}

// tanh x as a rational function of |x| clamped to 9 (exactly +-1 from there
// on); |x| below 1e-4, and NaN, come back unchanged bit for bit.
inline float32x4_t vec_tanh(float32x4_t x) {
  float32x4_t a = vabsq_f32(x);
  const uint32x4_t keep = vcgeq_f32(a, vdupq_n_f32(9.99999975e-5f));
  // A NaN fails the comparison and becomes 9 as well.
  const float32x4_t nine = vdupq_n_f32(9.f);
  a = vbslq_f32(vcleq_f32(a, nine), a, nine);
  const float32x4_t z = vmulq_f32(a, a);

  float32x4_t p = vdupq_n_f32(-2.76076837e-16f);
  p = vaddq_f32(vmulq_f32(p, z), vdupq_n_f32(2.00018794e-13f));
  p = vaddq_f32(vmulq_f32(p, z), vdupq_n_f32(-8.60467184e-11f));
  p = vaddq_f32(vmulq_f32(p, z), vdupq_n_f32(5.12229725e-8f));
  p = vaddq_f32(vmulq_f32(p, z), vdupq_n_f32(1.48572235e-5f));
  p = vaddq_f32(vmulq_f32(p, z), vdupq_n_f32(6.37261954e-4f));
  p = vaddq_f32(vmulq_f32(p, z), vdupq_n_f32(4.89352457e-3f));
  const float32x4_t n = vmulq_f32(p, a);

  float32x4_t q = vdupq_n_f32(1.19825836e-6f);
  q = vaddq_f32(vmulq_f32(q, z), vdupq_n_f32(1.18534706e-4f));
  q = vaddq_f32(vmulq_f32(q, z), vdupq_n_f32(2.26843474e-3f));
  q = vaddq_f32(vmulq_f32(q, z), vdupq_n_f32(4.89352504e-3f));

  const uint32x4_t sign = vdupq_n_u32(0x80000000u);
  const uint32x4_t r = vreinterpretq_u32_f32(vdivq_f32(n, q));
  const uint32x4_t signed_r =
      vorrq_u32(vbicq_u32(r, sign), vandq_u32(vreinterpretq_u32_f32(x), sign));
  return vreinterpretq_f32_u32(
      vbslq_u32(keep, signed_r, vreinterpretq_u32_f32(x)));
}

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_VEC_MATH_H_
