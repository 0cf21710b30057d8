// Single-precision vector approximations of exp, log, log10, pow, sin, cos,
// tan, asin, acos, the logistic function and tanh, four lanes at a time,
// for the optimised layers' vector blocks (no library call inside a block).
// Inline: include where a kernel needs them.
//
//   float32x4_t y = qvex::vec_exp(vdupq_n_f32(1.f));     // ~2.7182817 per lane
//   float32x4_t l = qvex::vec_log(vdupq_n_f32(-1.f));    // all-ones NaN
//   float32x4_t t = qvex::vec_tanh(vdupq_n_f32(20.f));   // exactly 1
//   qvex::vec_exp_n<4>(v);   // v[0..3] in place: vec_exp(v[k]) each, same bits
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

#include <utility>

#include "qvex/layer/arm/neon.h"

namespace qvex {

// Beyond this magnitude expf leaves the finite normal range.
constexpr float kVecExpClamp = 88.3762626647949f;

// The approximations below also come in a form over |N| vectors in place
// (vec_exp_n<4>(v) and so on), every step taken for all of them before the
// next: the same operations on each lane, so the same results, but the N
// dependency chains sit side by side in the instruction stream. An in-order
// core overlaps them only so, an out-of-order one even when its window of
// instructions is shorter than N whole chains.
namespace vec_math_internal {
template <typename F, int... I>
__attribute__((always_inline)) inline void each_of(F& f, std::integer_sequence<int, I...>) {
  (f(I), ...);
}
// f(0), ..., f(N - 1), unrolled whatever the compiler's loop heuristics.
// The N-vector forms are always inlined: out of line their vectors would
// pass through memory, and the one-vector functions, their N = 1 forms,
// would become calls.
template <int N, typename F>
__attribute__((always_inline)) inline void each(F f) {
  each_of(f, std::make_integer_sequence<int, N>());
}
}  // namespace vec_math_internal

// e^x: x clamped to +-kVecExpClamp, n = round(x * log2 e), the Cephes
// degree-5 polynomial on the remainder, scaled by 2^n through the exponent.
template <int N>
__attribute__((always_inline)) inline void vec_exp_n(float32x4_t* v) {
  using vec_math_internal::each;
  const float32x4_t one = vdupq_n_f32(1.f);
  // Compare and select rather than minimum and maximum: the bounds are not
  // zero, so no signed-zero rule applies, a NaN passes through as it would,
  // and SIMDe needs two operations instead of seven.
  const float32x4_t hi = vdupq_n_f32(kVecExpClamp);
  const float32x4_t lo = vdupq_n_f32(-kVecExpClamp);
  float32x4_t x[N], fx[N], z[N], y[N];
  each<N>([&](int i) { x[i] = vbslq_f32(vcgtq_f32(v[i], hi), hi, v[i]); });
  each<N>([&](int i) { x[i] = vbslq_f32(vcltq_f32(x[i], lo), lo, x[i]); });

  // floor(x * log2 e + 0.5), a whole number in [-127, 128].
  each<N>([&](int i) {
    fx[i] = vrndmq_f32(vaddq_f32(vmulq_f32(x[i], vdupq_n_f32(1.44269504088896341f)),
                                 vdupq_n_f32(0.5f)));
  });

  // ln 2 in two parts keeps the reduction exact for every clamped x.
  each<N>([&](int i) { x[i] = vsubq_f32(x[i], vmulq_f32(fx[i], vdupq_n_f32(0.693359375f))); });
  each<N>([&](int i) { x[i] = vsubq_f32(x[i], vmulq_f32(fx[i], vdupq_n_f32(-2.12194440e-4f))); });
  each<N>([&](int i) { z[i] = vmulq_f32(x[i], x[i]); });

  each<N>([&](int i) { y[i] = vdupq_n_f32(1.9875691500e-4f); });
  const auto step = [&](float c) {
    each<N>([&](int i) { y[i] = vaddq_f32(vmulq_f32(y[i], x[i]), vdupq_n_f32(c)); });
  };
  step(1.3981999507e-3f);
  step(8.3334519073e-3f);
  step(4.1665795894e-2f);
  step(1.6666665459e-1f);
  step(5.0000001201e-1f);
  each<N>([&](int i) { y[i] = vaddq_f32(vaddq_f32(vmulq_f32(y[i], z[i]), x[i]), one); });

  // 2^n through the exponent field. Adding 1.5 * 2^23 leaves the whole
  // number fx in the low mantissa bits: no float-to-integer conversion,
  // which SIMDe guards for range and NaN at several operations a call.
  each<N>([&](int i) {
    const int32x4_t shifted =
        vreinterpretq_s32_f32(vaddq_f32(fx[i], vdupq_n_f32(12582912.f)));
    const int32x4_t n = vaddq_s32(shifted, vdupq_n_s32(127 - 0x4B400000));
    v[i] = vmulq_f32(y[i], vreinterpretq_f32_s32(vshlq_n_s32(n, 23)));
  });
}

inline float32x4_t vec_exp(float32x4_t x) {
  vec_exp_n<1>(&x);
  return x;
}

// ln x before the invalid lanes are set: the log of the bits' mantissa and
// exponent, and the mask of lanes whose result stands (x > 0).
namespace vec_math_internal {
template <int N>
__attribute__((always_inline)) inline void log_unmasked(const float32x4_t* x, float32x4_t* r,
                                                        uint32x4_t* positive) {
  const float32x4_t one = vdupq_n_f32(1.f);
  float32x4_t m[N], e[N], z[N], p[N];
  uint32x4_t small[N];
  each<N>([&](int i) { positive[i] = vcgtq_f32(x[i], vdupq_n_f32(0.f)); });
  each<N>([&](int i) {
    const uint32x4_t ux = vreinterpretq_u32_f32(x[i]);
    // The exponent for m in [0.5, 1): the unbiased one plus one, formed in
    // integers.
    const int32x4_t emm0 =
        vsubq_s32(vshrq_n_s32(vreinterpretq_s32_u32(ux), 23), vdupq_n_s32(126));
    m[i] = vreinterpretq_f32_u32(vorrq_u32(vandq_u32(ux, vdupq_n_u32(0x807fffffu)),
                                           vdupq_n_u32(0x3f000000u)));
    e[i] = vcvtq_f32_s32(emm0);
  });
  each<N>([&](int i) {
    small[i] = vcgtq_f32(vdupq_n_f32(0.707106769f), m[i]);
    const float32x4_t t =
        vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(m[i]), small[i]));
    m[i] = vaddq_f32(vsubq_f32(m[i], one), t);
    e[i] = vsubq_f32(e[i], vreinterpretq_f32_u32(
                               vandq_u32(vreinterpretq_u32_f32(one), small[i])));
  });
  each<N>([&](int i) { z[i] = vmulq_f32(m[i], m[i]); });
  each<N>([&](int i) {
    p[i] = vaddq_f32(vmulq_f32(vdupq_n_f32(0.0703768358f), m[i]), vdupq_n_f32(-0.115146101f));
  });
  const auto step = [&](float c) {
    each<N>([&](int i) { p[i] = vaddq_f32(vmulq_f32(p[i], m[i]), vdupq_n_f32(c)); });
  };
  step(0.116769984f);
  step(-0.12420141f);
  step(0.142493233f);
  step(-0.166680574f);
  step(0.200007141f);
  step(-0.24999994f);
  step(0.333333313f);
  each<N>([&](int i) {
    float32x4_t y = vmulq_f32(vmulq_f32(p[i], m[i]), z[i]);
    y = vaddq_f32(y, vmulq_f32(e[i], vdupq_n_f32(-0.000212194442f)));
    y = vaddq_f32(y, vmulq_f32(z[i], vdupq_n_f32(-0.5f)));
    r[i] = vaddq_f32(vmulq_f32(e[i], vdupq_n_f32(0.693359375f)), vaddq_f32(m[i], y));
  });
}

// r where |valid|, else a NaN with every bit set.
inline float32x4_t nan_unless(float32x4_t r, uint32x4_t valid) {
  return vreinterpretq_f32_u32(vornq_u32(vreinterpretq_u32_f32(r), valid));
}

// The shared range reduction of sine and cosine: |x| reduced by multiples
// of pi/4 (j, cleared of its low bit), with both polynomials on the rest.
struct SinCosParts {
  float32x4_t sin_poly, cos_poly;
  uint32x4_t j, pick, quad;
};

template <int N>
__attribute__((always_inline)) inline void sin_cos_parts(const float32x4_t* x, SinCosParts* r) {
  float32x4_t a[N], v[N], y[N], z[N];
  uint32x4_t j[N];
  each<N>([&](int i) {
    a[i] = vabsq_f32(x[i]);
    v[i] = vmulq_f32(a[i], vdupq_n_f32(1.27323949f));
  });
  uint32x4_t small = vcltq_f32(v[0], vdupq_n_f32(4194304.f));
  each<N>([&](int i) {
    if (i > 0)
      small = vandq_u32(small, vcltq_f32(v[i], vdupq_n_f32(4194304.f)));
  });
  const uint32x2_t halves = vand_u32(vget_low_u32(small), vget_high_u32(small));
  if ((vget_lane_u32(halves, 0) & vget_lane_u32(halves, 1)) != 0) {
    // Every lane below 2^22: 2^23 + trunc(v) + 1 holds the whole number in
    // its low mantissa bits, so no float-to-integer conversion is needed
    // (SIMDe spends a dozen operations on each). The conversions below give
    // the same j.
    each<N>([&](int i) {
      const float32x4_t big =
          vaddq_f32(vaddq_f32(vrndq_f32(v[i]), vdupq_n_f32(1.f)), vdupq_n_f32(8388608.f));
      j[i] = vreinterpretq_u32_f32(big);
      const uint32x4_t even = vandq_u32(j[i], vdupq_n_u32(~1u));
      y[i] = vsubq_f32(vreinterpretq_f32_u32(even), vdupq_n_f32(8388608.f));
    });
  } else {
    each<N>([&](int i) {
      j[i] = vaddq_u32(vcvtq_u32_f32(v[i]), vdupq_n_u32(1));
      y[i] = vcvtq_f32_u32(vandq_u32(j[i], vdupq_n_u32(~1u)));
    });
  }
  each<N>([&](int i) {
    r[i].pick = vceqq_u32(vandq_u32(j[i], vdupq_n_u32(2)), vdupq_n_u32(0));
    r[i].quad = vceqq_u32(vandq_u32(j[i], vdupq_n_u32(4)), vdupq_n_u32(0));
    r[i].j = vandq_u32(j[i], vdupq_n_u32(~1u));
  });
  each<N>([&](int i) { a[i] = vsubq_f32(a[i], vmulq_f32(y[i], vdupq_n_f32(0.78515625f))); });
  each<N>([&](int i) { a[i] = vsubq_f32(a[i], vmulq_f32(y[i], vdupq_n_f32(0.000241875648f))); });
  each<N>([&](int i) { a[i] = vsubq_f32(a[i], vmulq_f32(y[i], vdupq_n_f32(3.77489506e-8f))); });
  each<N>([&](int i) { z[i] = vmulq_f32(a[i], a[i]); });
  each<N>([&](int i) {
    float32x4_t k = vsubq_f32(vmulq_f32(vdupq_n_f32(2.44331568e-5f), z[i]),
                              vdupq_n_f32(0.00138873165f));
    float32x4_t s = vaddq_f32(vmulq_f32(vdupq_n_f32(-0.000195152956f), z[i]),
                              vdupq_n_f32(0.00833216123f));
    k = vaddq_f32(vmulq_f32(k, z[i]), vdupq_n_f32(0.0416666456f));
    s = vsubq_f32(vmulq_f32(s, z[i]), vdupq_n_f32(0.166666552f));
    k = vmulq_f32(vmulq_f32(k, z[i]), z[i]);
    s = vmulq_f32(s, z[i]);
    k = vsubq_f32(k, vmulq_f32(z[i], vdupq_n_f32(0.5f)));
    r[i].cos_poly = vaddq_f32(k, vdupq_n_f32(1.f));
    r[i].sin_poly = vaddq_f32(a[i], vmulq_f32(a[i], s));
  });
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
template <int N>
__attribute__((always_inline)) inline void vec_log_n(float32x4_t* x) {
  float32x4_t r[N];
  uint32x4_t positive[N];
  vec_math_internal::log_unmasked<N>(x, r, positive);
  vec_math_internal::each<N>(
      [&](int i) { x[i] = vec_math_internal::nan_unless(r[i], positive[i]); });
}

inline float32x4_t vec_log(float32x4_t x) {
  vec_log_n<1>(&x);
  return x;
}

// log10 x: ln x times log10 e, with vec_log's invalid lanes (x <= 0, NaN).
template <int N>
__attribute__((always_inline)) inline void vec_log10_n(float32x4_t* x) {
  float32x4_t r[N];
  uint32x4_t positive[N];
  vec_math_internal::log_unmasked<N>(x, r, positive);
  vec_math_internal::each<N>([&](int i) {
    x[i] = vec_math_internal::nan_unless(vmulq_f32(r[i], vdupq_n_f32(0.434294492f)),
                                         positive[i]);
  });
}

inline float32x4_t vec_log10(float32x4_t x) {
  vec_log10_n<1>(&x);
  return x;
}

// sin x by reduction to [-pi/4, pi/4] and the Cephes polynomials; accurate
// to a few ulp for |x| up to about 8192.
template <int N>
__attribute__((always_inline)) inline void vec_sin_n(float32x4_t* x) {
  vec_math_internal::SinCosParts p[N];
  vec_math_internal::sin_cos_parts<N>(x, p);
  vec_math_internal::each<N>([&](int i) { x[i] = vec_math_internal::sin_from(p[i], x[i]); });
}

inline float32x4_t vec_sin(float32x4_t x) {
  vec_sin_n<1>(&x);
  return x;
}

template <int N>
__attribute__((always_inline)) inline void vec_cos_n(float32x4_t* x) {
  vec_math_internal::SinCosParts p[N];
  vec_math_internal::sin_cos_parts<N>(x, p);
  vec_math_internal::each<N>([&](int i) { x[i] = vec_math_internal::cos_from(p[i]); });
}

inline float32x4_t vec_cos(float32x4_t x) {
  vec_cos_n<1>(&x);
  return x;
}

// sin x / cos x, one division.
inline float32x4_t vec_tan(float32x4_t x) {
  vec_math_internal::SinCosParts p;
  vec_math_internal::sin_cos_parts<1>(&x, &p);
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
template <int N>
__attribute__((always_inline)) inline void vec_sigmoid_n(float32x4_t* x) {
  float32x4_t e[N];
  vec_math_internal::each<N>([&](int i) { e[i] = vnegq_f32(x[i]); });
  vec_exp_n<N>(e);
  vec_math_internal::each<N>([&](int i) {
    const float32x4_t v = vaddq_f32(vdupq_n_f32(1.f), e[i]);
    const float32x4_t r = vrecpeq_f32(v);
    x[i] = vmulq_f32(vrecpsq_f32(v, r), r);
  });
}

inline float32x4_t vec_sigmoid(float32x4_t x) {
  vec_sigmoid_n<1>(&x);
  return x;
}

// tanh x as a rational function of |x| clamped to 9 (exactly +-1 from there
// on); |x| below 1e-4, and NaN, come back unchanged bit for bit.
template <int N>
__attribute__((always_inline)) inline void vec_tanh_n(float32x4_t* x) {
  using vec_math_internal::each;
  float32x4_t a[N], z[N], p[N], q[N];
  uint32x4_t keep[N];
  // A NaN fails the comparison and becomes 9 as well.
  const float32x4_t nine = vdupq_n_f32(9.f);
  each<N>([&](int i) {
    a[i] = vabsq_f32(x[i]);
    keep[i] = vcgeq_f32(a[i], vdupq_n_f32(9.99999975e-5f));
    a[i] = vbslq_f32(vcleq_f32(a[i], nine), a[i], nine);
  });
  each<N>([&](int i) { z[i] = vmulq_f32(a[i], a[i]); });
  each<N>([&](int i) {
    p[i] = vdupq_n_f32(-2.76076837e-16f);
    q[i] = vdupq_n_f32(1.19825836e-6f);
  });
  const auto step_p = [&](float c) {
    each<N>([&](int i) { p[i] = vaddq_f32(vmulq_f32(p[i], z[i]), vdupq_n_f32(c)); });
  };
  const auto step_q = [&](float c) {
    each<N>([&](int i) { q[i] = vaddq_f32(vmulq_f32(q[i], z[i]), vdupq_n_f32(c)); });
  };
  step_p(2.00018794e-13f);
  step_q(1.18534706e-4f);
  step_p(-8.60467184e-11f);
  step_q(2.26843474e-3f);
  step_p(5.12229725e-8f);
  step_q(4.89352504e-3f);
  step_p(1.48572235e-5f);
  step_p(6.37261954e-4f);
  step_p(4.89352457e-3f);

  const uint32x4_t sign = vdupq_n_u32(0x80000000u);
  each<N>([&](int i) {
    const float32x4_t n = vmulq_f32(p[i], a[i]);
    const uint32x4_t r = vreinterpretq_u32_f32(vdivq_f32(n, q[i]));
    const uint32x4_t signed_r =
        vorrq_u32(vbicq_u32(r, sign), vandq_u32(vreinterpretq_u32_f32(x[i]), sign));
    x[i] = vreinterpretq_f32_u32(vbslq_u32(keep[i], signed_r, vreinterpretq_u32_f32(x[i])));
  });
}

inline float32x4_t vec_tanh(float32x4_t x) {
  vec_tanh_n<1>(&x);
  return x;
}

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_VEC_MATH_H_
