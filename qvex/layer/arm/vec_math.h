// Single-precision vector approximations of exp, log, log10, pow, sin, cos,
// tan, asin, acos, the logistic function and tanh, four lanes at a time,
// for the optimised layers' vector blocks (no library call inside a block).
// Inline: include where a kernel needs them.
//
//   float32x4_t y = qvex::vec_exp(vdupq_n_f32(1.f));     // ~2.7182817 per lane
//   float32x4_t l = qvex::vec_log(vdupq_n_f32(-1.f));    // all-ones NaN
//   float32x4_t t = qvex::vec_tanh(vdupq_n_f32(20.f));   // exactly 1
//
// Accuracy against the exact functions (checked by vec_math_unittest.cc):
// vec_exp within 2 ulp on [-87, 88]; vec_log within 2 ulp for positive
// normal inputs; vec_tanh within 8 ulp; vec_sigmoid within 2^-14 relative
// (one Newton step on the reciprocal estimate); vec_log10, vec_sin, vec_cos,
// vec_tan, vec_asin and vec_acos within a few ulp on their main ranges
// (vec_asin and vec_acos finite beyond |x| = 1). Every product and sum is a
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
  // Compare and select rather than minimum and maximum: the bounds are not
  // zero, so no signed-zero rule applies, a NaN passes through as it would,
  // and SIMDe needs two operations instead of seven.
  const float32x4_t hi = vdupq_n_f32(kVecExpClamp);
  const float32x4_t lo = vdupq_n_f32(-kVecExpClamp);
  x = vbslq_f32(vcgtq_f32(x, hi), hi, x);
  x = vbslq_f32(vcltq_f32(x, lo), lo, x);

  // floor(x * log2 e + 0.5), a whole number in [-127, 128].
  const float32x4_t fx = vrndmq_f32(vaddq_f32(
      vmulq_f32(x, vdupq_n_f32(1.44269504088896341f)), vdupq_n_f32(0.5f)));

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

  // 2^n through the exponent field. Adding 1.5 * 2^23 leaves the whole
  // number fx in the low mantissa bits: no float-to-integer conversion,
  // which SIMDe guards for range and NaN at several operations a call.
  const int32x4_t shifted =
      vreinterpretq_s32_f32(vaddq_f32(fx, vdupq_n_f32(12582912.f)));
  const int32x4_t n = vaddq_s32(shifted, vdupq_n_s32(127 - 0x4B400000));
  return vmulq_f32(y, vreinterpretq_f32_s32(vshlq_n_s32(n, 23)));
}

// ln x before the invalid lanes are set: the log of the bits' mantissa and
// exponent, and the mask of lanes whose result is NaN (x <= 0 or NaN).
namespace vec_math_internal {
inline float32x4_t log_unmasked(float32x4_t x, uint32x4_t* invalid) {
  const float32x4_t one = vdupq_n_f32(1.f);
  *invalid = vmvnq_u32(vcgtq_f32(x, vdupq_n_f32(0.f)));
  uint32x4_t ux = vreinterpretq_u32_f32(x);
  const int32x4_t emm0 =
      vsubq_s32(vshrq_n_s32(vreinterpretq_s32_u32(ux), 23), vdupq_n_s32(127));
  ux = vorrq_u32(vandq_u32(ux, vdupq_n_u32(0x807fffffu)),
                 vdupq_n_u32(0x3f000000u));
  float32x4_t m = vreinterpretq_f32_u32(ux);
  float32x4_t e = vaddq_f32(vcvtq_f32_s32(emm0), one);
  const uint32x4_t small = vcgtq_f32(vdupq_n_f32(0.707106769f), m);
  const float32x4_t t =
      vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(m), small));
  m = vsubq_f32(m, one);
  e = vsubq_f32(e, vreinterpretq_f32_u32(
                       vandq_u32(vreinterpretq_u32_f32(one), small)));
  m = vaddq_f32(m, t);
  const float32x4_t z = vmulq_f32(m, m);
  float32x4_t p = vaddq_f32(vmulq_f32(vdupq_n_f32(0.0703768358f), m),
                            vdupq_n_f32(-0.115146101f));
  p = vaddq_f32(vmulq_f32(p, m), vdupq_n_f32(0.116769984f));
  p = vaddq_f32(vmulq_f32(p, m), vdupq_n_f32(-0.12420141f));
  p = vaddq_f32(vmulq_f32(p, m), vdupq_n_f32(0.142493233f));
  p = vaddq_f32(vmulq_f32(p, m), vdupq_n_f32(-0.166680574f));
  p = vaddq_f32(vmulq_f32(p, m), vdupq_n_f32(0.200007141f));
  p = vaddq_f32(vmulq_f32(p, m), vdupq_n_f32(-0.24999994f));
  p = vaddq_f32(vmulq_f32(p, m), vdupq_n_f32(0.333333313f));
  float32x4_t y = vmulq_f32(vmulq_f32(p, m), z);
  y = vaddq_f32(y, vmulq_f32(e, vdupq_n_f32(-0.000212194442f)));
  y = vaddq_f32(y, vmulq_f32(z, vdupq_n_f32(-0.5f)));
  const float32x4_t r = vaddq_f32(m, y);
  return vaddq_f32(vmulq_f32(e, vdupq_n_f32(0.693359375f)), r);
}

inline float32x4_t set_invalid(float32x4_t r, uint32x4_t invalid) {
  return vreinterpretq_f32_u32(vorrq_u32(vreinterpretq_u32_f32(r), invalid));
}

// The shared range reduction of sine and cosine: |x| reduced by multiples
// of pi/4 (j, cleared of its low bit), with both polynomials on the rest.
struct SinCosParts {
  float32x4_t sin_poly, cos_poly;
  uint32x4_t j, pick, quad;
};

inline SinCosParts sin_cos_parts(float32x4_t x) {
  SinCosParts r;
  float32x4_t a = vabsq_f32(x);
  const float32x4_t v = vmulq_f32(a, vdupq_n_f32(1.27323949f));
  uint32x4_t j;
  float32x4_t y;
  const uint32x4_t small = vcltq_f32(v, vdupq_n_f32(4194304.f));
  const uint32x2_t halves = vand_u32(vget_low_u32(small), vget_high_u32(small));
  if ((vget_lane_u32(halves, 0) & vget_lane_u32(halves, 1)) != 0) {
    // Every lane below 2^22: 2^23 + trunc(v) + 1 holds the whole number in
    // its low mantissa bits, so no float-to-integer conversion is needed
    // (SIMDe spends a dozen operations on each).
    const float32x4_t big =
        vaddq_f32(vaddq_f32(vrndq_f32(v), vdupq_n_f32(1.f)),
                  vdupq_n_f32(8388608.f));
    j = vreinterpretq_u32_f32(big);
    const uint32x4_t even = vandq_u32(j, vdupq_n_u32(~1u));
    y = vsubq_f32(vreinterpretq_f32_u32(even), vdupq_n_f32(8388608.f));
  } else {
    j = vaddq_u32(vcvtq_u32_f32(v), vdupq_n_u32(1));
    y = vcvtq_f32_u32(vandq_u32(j, vdupq_n_u32(~1u)));
  }
  r.pick = vceqq_u32(vandq_u32(j, vdupq_n_u32(2)), vdupq_n_u32(0));
  r.quad = vceqq_u32(vandq_u32(j, vdupq_n_u32(4)), vdupq_n_u32(0));
  r.j = vandq_u32(j, vdupq_n_u32(~1u));
  a = vsubq_f32(a, vmulq_f32(y, vdupq_n_f32(0.78515625f)));
  a = vsubq_f32(a, vmulq_f32(y, vdupq_n_f32(0.000241875648f)));
  a = vsubq_f32(a, vmulq_f32(y, vdupq_n_f32(3.77489506e-8f)));
  const float32x4_t z = vmulq_f32(a, a);
  float32x4_t k = vsubq_f32(vmulq_f32(vdupq_n_f32(2.44331568e-5f), z),
                            vdupq_n_f32(0.00138873165f));
  k = vaddq_f32(vmulq_f32(k, z), vdupq_n_f32(0.0416666456f));
  k = vmulq_f32(vmulq_f32(k, z), z);
  k = vsubq_f32(k, vmulq_f32(z, vdupq_n_f32(0.5f)));
  r.cos_poly = vaddq_f32(k, vdupq_n_f32(1.f));
  float32x4_t s = vaddq_f32(vmulq_f32(vdupq_n_f32(-0.000195152956f), z),
                            vdupq_n_f32(0.00833216123f));
  s = vsubq_f32(vmulq_f32(s, z), vdupq_n_f32(0.166666552f));
  s = vmulq_f32(s, z);
  r.sin_poly = vaddq_f32(a, vmulq_f32(a, s));
  return r;
}

inline float32x4_t sin_from(const SinCosParts& p, float32x4_t x) {
  const float32x4_t v = vbslq_f32(p.pick, p.sin_poly, p.cos_poly);
  const uint32x4_t negative = vcltq_f32(x, vdupq_n_f32(0.f));
  // quad != (x < 0) keeps v.
  const uint32x4_t keep = veorq_u32(p.quad, negative);
  return vbslq_f32(keep, v, vnegq_f32(v));
}

inline float32x4_t cos_from(const SinCosParts& p) {
  const float32x4_t v = vbslq_f32(p.pick, p.cos_poly, p.sin_poly);
  const uint32x4_t flip =
      vceqq_u32(vandq_u32(vaddq_u32(p.j, vdupq_n_u32(6)), vdupq_n_u32(4)),
                vdupq_n_u32(0));
  return vbslq_f32(flip, vnegq_f32(v), v);
}
}  // namespace vec_math_internal

// ln x: x <= 0 and NaN give a NaN with every bit set.
// Mantissa m in [0.5, 1), folded to [sqrt(1/2), sqrt 2) before the Cephes
// degree-8 polynomial.
inline float32x4_t vec_log(float32x4_t x) {
  uint32x4_t invalid;
  const float32x4_t r = vec_math_internal::log_unmasked(x, &invalid);
  return vec_math_internal::set_invalid(r, invalid);
}

// log10 x: ln x times log10 e, with vec_log's invalid lanes (x <= 0, NaN).
inline float32x4_t vec_log10(float32x4_t x) {
  uint32x4_t invalid;
  const float32x4_t r = vec_math_internal::log_unmasked(x, &invalid);
  return vec_math_internal::set_invalid(
      vmulq_f32(r, vdupq_n_f32(0.434294492f)), invalid);
}

// sin x by reduction to [-pi/4, pi/4] and the Cephes polynomials; accurate
// to a few ulp for |x| up to about 8192.
inline float32x4_t vec_sin(float32x4_t x) {
  return vec_math_internal::sin_from(vec_math_internal::sin_cos_parts(x), x);
}

inline float32x4_t vec_cos(float32x4_t x) {
  return vec_math_internal::cos_from(vec_math_internal::sin_cos_parts(x));
}

// sin x / cos x, one division.
inline float32x4_t vec_tan(float32x4_t x) {
  const vec_math_internal::SinCosParts p = vec_math_internal::sin_cos_parts(x);
  return vdivq_f32(vec_math_internal::sin_from(p, x),
                   vec_math_internal::cos_from(p));
}

// asin x as pi/2 - sqrt(1 - |x|) P(|x|); |x| >= 1 is taken as 0.999999881,
// so the result stays finite (1.57030809 at 1 and beyond).
inline float32x4_t vec_asin(float32x4_t x) {
  float32x4_t a = vabsq_f32(x);
  a = vbslq_f32(vcgeq_f32(a, vdupq_n_f32(1.f)), vdupq_n_f32(0.999999881f), a);
  const float32x4_t z = vmulq_f32(a, a);
  const float32x4_t a3 = vmulq_f32(a, z);
  const float32x4_t a4 = vmulq_f32(a, a3);
  const float32x4_t a5 = vmulq_f32(a, a4);
  const float32x4_t a6 = vmulq_f32(a, a5);
  const float32x4_t s = vsqrtq_f32(vsubq_f32(vdupq_n_f32(1.f), a));
  const float32x4_t p01 = vaddq_f32(vdupq_n_f32(1.57079613f),
                                    vmulq_f32(a, vdupq_n_f32(-0.21458526f)));
  const float32x4_t p23 = vaddq_f32(vmulq_f32(z, vdupq_n_f32(0.08875563f)),
                                    vmulq_f32(vdupq_n_f32(-0.0488025025f), a3));
  const float32x4_t p45 =
      vaddq_f32(vmulq_f32(vdupq_n_f32(0.0268999487f), a4),
                vmulq_f32(vdupq_n_f32(-0.0111462297f), a5));
  const float32x4_t p = vaddq_f32(vaddq_f32(p01, vaddq_f32(p23, p45)),
                                  vmulq_f32(vdupq_n_f32(0.00229596486f), a6));
  const float32x4_t r = vsubq_f32(vdupq_n_f32(1.57079637f), vmulq_f32(s, p));
  return vbslq_f32(vcltq_f32(x, vdupq_n_f32(0.f)), vnegq_f32(r), r);
}

inline float32x4_t vec_acos(float32x4_t x) {
  return vsubq_f32(vdupq_n_f32(1.57079637f), vec_asin(x));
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
