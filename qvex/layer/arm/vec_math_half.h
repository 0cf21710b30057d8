// Half-precision forms of the vector approximations (exp, log, log10, sin,
// cos, tanh, the logistic function), eight lanes at a time,
// for half-arithmetic kernels. Only sources built for arm64 with
// half-precision arithmetic include this (see half_kernels.h); the layers
// reach those kernels through that table.
//
//   float16x8_t y = qvex::vec_exp_half(vdupq_n_f16(1));   // ~2.719
//   float16x8_t z = qvex::vec_exp_half(vdupq_n_f16(-11)); // exactly 0
//
// Every constant is the half-precision rounding of its single-precision
// counterpart in vec_math.h; products followed by sums are fused. exp
// clamps its input to +-10.7421875 (inputs below about -10.05 give 0); log
// gives a NaN with every bit set for inputs <= 0; tanh is capped at
// magnitude 1 (exactly +-1 from 9 on).
#ifndef QVEX_LAYER_ARM_VEC_MATH_HALF_H_
#define QVEX_LAYER_ARM_VEC_MATH_HALF_H_

#include <arm_neon.h>

#ifndef __ARM_FEATURE_FP16_VECTOR_ARITHMETIC
#error "vec_math_half.h needs half-precision vector arithmetic"
#endif

namespace qvex {

inline float16x8_t vec_exp_half(float16x8_t x) {
  const float16x8_t one = vdupq_n_f16(1.f);
  x = vminq_f16(x, vdupq_n_f16(10.7421875f));
  x = vmaxq_f16(x, vdupq_n_f16(-10.7421875f));

  float16x8_t fx = vfmaq_f16(vdupq_n_f16(0.5f), x, vdupq_n_f16(1.4423828125f));
  const float16x8_t t = vcvtq_f16_s16(vcvtq_s16_f16(fx));
  const uint16x8_t above = vcgtq_f16(t, fx);
  fx = vsubq_f16(t, vreinterpretq_f16_u16(
                        vandq_u16(above, vreinterpretq_u16_f16(one))));

  x = vfmsq_f16(x, fx, vdupq_n_f16(0.693359375f));
  x = vfmsq_f16(x, fx, vdupq_n_f16(-2.12194440e-4f));
  const float16x8_t z = vmulq_f16(x, x);

  float16x8_t y = vdupq_n_f16(1.9875691500e-4f);
  y = vfmaq_f16(vdupq_n_f16(1.3981999507e-3f), y, x);
  y = vfmaq_f16(vdupq_n_f16(8.3334519073e-3f), y, x);
  y = vfmaq_f16(vdupq_n_f16(4.1665795894e-2f), y, x);
  y = vfmaq_f16(vdupq_n_f16(1.6666665459e-1f), y, x);
  y = vfmaq_f16(vdupq_n_f16(5.0000001201e-1f), y, x);
  y = vfmaq_f16(x, y, z);
  y = vaddq_f16(y, one);

  // n + 15 in the 5-bit exponent field; n = -15 leaves it 0: exactly 0.
  int16x8_t n = vaddq_s16(vcvtq_s16_f16(fx), vdupq_n_s16(15));
  n = vshlq_n_s16(n, 10);
  return vmulq_f16(y, vreinterpretq_f16_s16(n));
}

inline float16x8_t vec_log_half(float16x8_t x) {
  const float16x8_t one = vdupq_n_f16(1.f);
  x = vmaxq_f16(x, vdupq_n_f16(0.f));
  const uint16x8_t invalid = vcleq_f16(x, vdupq_n_f16(0.f));

  uint16x8_t ux = vreinterpretq_u16_f16(x);
  const int16x8_t emm0 = vsubq_s16(
      vreinterpretq_s16_u16(vshrq_n_u16(ux, 10)), vdupq_n_s16(15));
  ux = vandq_u16(ux, vdupq_n_u16(static_cast<uint16_t>(~0x7c00u)));
  ux = vorrq_u16(ux, vdupq_n_u16(0x3800));  // 0.5
  x = vreinterpretq_f16_u16(ux);
  float16x8_t e = vaddq_f16(vcvtq_f16_s16(emm0), one);

  const uint16x8_t small = vcltq_f16(x, vdupq_n_f16(0.70703125f));
  const float16x8_t tmp =
      vreinterpretq_f16_u16(vandq_u16(vreinterpretq_u16_f16(x), small));
  x = vsubq_f16(x, one);
  e = vsubq_f16(e, vreinterpretq_f16_u16(
                       vandq_u16(vreinterpretq_u16_f16(one), small)));
  x = vaddq_f16(x, tmp);

  const float16x8_t z = vmulq_f16(x, x);
  float16x8_t y = vdupq_n_f16(7.0376836292e-2f);
  y = vfmaq_f16(vdupq_n_f16(-1.1514610310e-1f), y, x);
  y = vfmaq_f16(vdupq_n_f16(1.1676998740e-1f), y, x);
  y = vfmaq_f16(vdupq_n_f16(-1.2420140846e-1f), y, x);
  y = vfmaq_f16(vdupq_n_f16(1.4249322787e-1f), y, x);
  y = vfmaq_f16(vdupq_n_f16(-1.6668057665e-1f), y, x);
  y = vfmaq_f16(vdupq_n_f16(2.0000714765e-1f), y, x);
  y = vfmaq_f16(vdupq_n_f16(-2.4999993993e-1f), y, x);
  y = vfmaq_f16(vdupq_n_f16(3.3333331174e-1f), y, x);
  y = vmulq_f16(y, x);
  y = vmulq_f16(y, z);

  y = vfmaq_f16(y, e, vdupq_n_f16(-2.12194440e-4f));
  y = vfmsq_f16(y, z, vdupq_n_f16(0.5f));
  x = vaddq_f16(x, y);
  x = vfmaq_f16(x, e, vdupq_n_f16(0.693359375f));
  return vreinterpretq_f16_u16(vorrq_u16(vreinterpretq_u16_f16(x), invalid));
}

inline float16x8_t vec_tanh_half(float16x8_t x) {
  float16x8_t a = vabsq_f16(x);
  const uint16x8_t keep = vcgeq_f16(a, vdupq_n_f16(1.00016594e-4f));
  const float16x8_t nine = vdupq_n_f16(9.f);
  a = vbslq_f16(vcleq_f16(a, nine), a, nine);
  const float16x8_t z = vmulq_f16(a, a);

  float16x8_t p = vdupq_n_f16(-0.f);
  p = vfmaq_f16(vdupq_n_f16(0.f), p, z);
  p = vfmaq_f16(vdupq_n_f16(0.f), p, z);
  p = vfmaq_f16(vdupq_n_f16(5.96046448e-8f), p, z);
  p = vfmaq_f16(vdupq_n_f16(1.48415565e-5f), p, z);
  p = vfmaq_f16(vdupq_n_f16(6.37054443e-4f), p, z);
  p = vfmaq_f16(vdupq_n_f16(4.89425659e-3f), p, z);
  const float16x8_t n = vmulq_f16(p, a);

  float16x8_t q = vdupq_n_f16(1.19209290e-6f);
  q = vfmaq_f16(vdupq_n_f16(1.18553638e-4f), q, z);
  q = vfmaq_f16(vdupq_n_f16(2.26783752e-3f), q, z);
  q = vfmaq_f16(vdupq_n_f16(4.89425659e-3f), q, z);

  const uint16x8_t sign = vdupq_n_u16(0x8000);
  // The half-rounded coefficients overshoot to about 1.045 near the clamp;
  // a tanh above 1 would break callers (Mish, GELU), so cap the magnitude.
  const uint16x8_t r =
      vreinterpretq_u16_f16(vminq_f16(vdivq_f16(n, q), vdupq_n_f16(1.f)));
  const uint16x8_t signed_r =
      vorrq_u16(vbicq_u16(r, sign), vandq_u16(vreinterpretq_u16_f16(x), sign));
  return vreinterpretq_f16_u16(
      vbslq_u16(keep, signed_r, vreinterpretq_u16_f16(x)));
}

inline float16x8_t vec_half_constant(uint16_t bits) {
  return vreinterpretq_f16_u16(vdupq_n_u16(bits));
}

// log10 x: ln x times log10 e rounded to half (0.434326172).
inline float16x8_t vec_log10_half(float16x8_t x) {
  return vmulq_f16(vec_log_half(x), vec_half_constant(0x36F3));
}

// sin x and cos x: |x| reduced by multiples of pi/4 (the multiple j from a
// saturating 16-bit conversion), half-rounded Cephes polynomials with fused
// steps; meaningful for |x| up to a few hundred.
struct HalfSinCos {
  float16x8_t sin, cos;
};

inline HalfSinCos vec_sin_cos_half(float16x8_t x) {
  float16x8_t a = vabsq_f16(x);
  uint16x8_t j = vaddq_u16(
      vcvtq_u16_f16(vmulq_f16(a, vec_half_constant(0x3D18))), vdupq_n_u16(1));
  const uint16x8_t pick =
      vceqq_u16(vandq_u16(j, vdupq_n_u16(2)), vdupq_n_u16(0));
  const uint16x8_t quad =
      vceqq_u16(vandq_u16(j, vdupq_n_u16(4)), vdupq_n_u16(0));
  j = vandq_u16(j, vdupq_n_u16(0xFFFE));
  const float16x8_t y = vcvtq_f16_u16(j);
  a = vfmaq_f16(a, y, vec_half_constant(0xBA48));
  a = vfmaq_f16(a, y, vec_half_constant(0x8BED));
  a = vfmaq_f16(a, y, vec_half_constant(0x8001));
  const float16x8_t z = vmulq_f16(a, a);
  float16x8_t k =
      vfmaq_f16(vec_half_constant(0x95B0), vec_half_constant(0x019A), z);
  k = vfmaq_f16(vec_half_constant(0x2955), z, k);
  k = vmulq_f16(z, k);
  k = vmulq_f16(z, k);
  k = vfmsq_f16(k, vdupq_n_f16(0.5f), z);
  k = vaddq_f16(k, vdupq_n_f16(1.f));
  float16x8_t s =
      vfmaq_f16(vec_half_constant(0x2044), vec_half_constant(0x8A65), z);
  s = vfmaq_f16(vec_half_constant(0xB155), z, s);
  s = vmulq_f16(z, s);
  s = vfmaq_f16(a, a, s);
  HalfSinCos r;
  const float16x8_t vs = vbslq_f16(pick, s, k);
  const uint16x8_t negative = vcltq_f16(x, vdupq_n_f16(0.f));
  r.sin = vbslq_f16(veorq_u16(quad, negative), vs, vnegq_f16(vs));
  const float16x8_t vc = vbslq_f16(pick, k, s);
  const uint16x8_t flip = vceqq_u16(
      vandq_u16(vaddq_u16(j, vdupq_n_u16(6)), vdupq_n_u16(4)), vdupq_n_u16(0));
  r.cos = vbslq_f16(flip, vnegq_f16(vc), vc);
  return r;
}

inline float16x8_t vec_sin_half(float16x8_t x) {
  return vec_sin_cos_half(x).sin;
}
inline float16x8_t vec_cos_half(float16x8_t x) {
  return vec_sin_cos_half(x).cos;
}

// Four-lane forms, for elempack-4 and tail blocks.
inline float16x4_t vec_exp_half(float16x4_t x) {
  return vget_low_f16(vec_exp_half(vcombine_f16(x, x)));
}
inline float16x4_t vec_log_half(float16x4_t x) {
  return vget_low_f16(vec_log_half(vcombine_f16(x, x)));
}
inline float16x4_t vec_tanh_half(float16x4_t x) {
  return vget_low_f16(vec_tanh_half(vcombine_f16(x, x)));
}

inline float16x4_t vec_log10_half(float16x4_t x) {
  return vget_low_f16(vec_log10_half(vcombine_f16(x, x)));
}
inline float16x4_t vec_sin_half(float16x4_t x) {
  return vget_low_f16(vec_sin_half(vcombine_f16(x, x)));
}
inline float16x4_t vec_cos_half(float16x4_t x) {
  return vget_low_f16(vec_cos_half(vcombine_f16(x, x)));
}

// 1 / (1 + e^-x) with a true half-precision division.
inline float16x8_t vec_sigmoid_half(float16x8_t x) {
  const float16x8_t one = vdupq_n_f16(1.f);
  return vdivq_f16(one, vaddq_f16(one, vec_exp_half(vnegq_f16(x))));
}

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_VEC_MATH_HALF_H_
