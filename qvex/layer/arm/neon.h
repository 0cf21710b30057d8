// The NEON intrinsics of the optimised layers: the compiler's own on arm64;
// elsewhere SIMDe's implementation of the same names (fp32, integer and
// half-precision conversion intrinsics), so the same kernels build and are
// tested on x86. Half-precision arithmetic, bf16 and i8mm intrinsics exist
// on arm64 only.
#ifndef QVEX_LAYER_ARM_NEON_H_
#define QVEX_LAYER_ARM_NEON_H_

#if defined(__aarch64__)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
// 64-bit vectors in MMX registers would share the x87 stack without the
// _mm_empty() SIMDe never issues, leaving NaN in later long-double maths.
#define SIMDE_X86_MMX_NO_NATIVE
#include <simde/arm/neon.h>
// Fused multiply-adds round once, as on arm64, so that x86 and arm64
// kernels agree. SIMDe fuses vfmaq_f32 where FMA is enabled (the layer
// library, qvex/CMakeLists.txt); elsewhere (tests) an out-of-line FMA does.
// Its by-lane and scalar forms are a multiply then an add in SIMDe; here
// they go through vfmaq_f32.
#if !defined(__FMA__)
#include <immintrin.h>
__attribute__((target("fma"))) static inline float32x4_t qvex_fused_vfmaq_f32(
    float32x4_t a, float32x4_t b, float32x4_t c) {
  float x[4], y[4], z[4];
  vst1q_f32(x, a);
  vst1q_f32(y, b);
  vst1q_f32(z, c);
  _mm_storeu_ps(x, _mm_fmadd_ps(_mm_loadu_ps(y), _mm_loadu_ps(z), _mm_loadu_ps(x)));
  return vld1q_f32(x);
}
#undef vfmaq_f32
#define vfmaq_f32(a, b, c) qvex_fused_vfmaq_f32((a), (b), (c))
#endif
#undef vfmaq_n_f32
#define vfmaq_n_f32(a, b, c) vfmaq_f32((a), (b), vdupq_n_f32(c))
#undef vfmaq_lane_f32
#define vfmaq_lane_f32(a, b, v, lane) vfmaq_f32((a), (b), vdupq_lane_f32((v), (lane)))
#undef vfmaq_laneq_f32
#define vfmaq_laneq_f32(a, b, v, lane) \
  vfmaq_f32((a), (b), vdupq_laneq_f32((v), (lane)))
// SIMDe has no vector division; lane by lane it rounds as the instruction
// does.
inline float32x4_t vdivq_f32(float32x4_t a, float32x4_t b) {
  float x[4], y[4];
  vst1q_f32(x, a);
  vst1q_f32(y, b);
  for (int k = 0; k < 4; k++)
    x[k] /= y[k];
  return vld1q_f32(x);
}

// Where SIMDe's results differ from an ARMv8 core's, the ARMv8 ones, so that
// a kernel gives the same bits on both: the reciprocal and reciprocal square
// root estimates (FRECPE, FRSQRTE: 8-bit table values, not the x86 rcpps),
// their steps with one rounding (FRECPS, FRSQRTS), and the maximum and
// minimum of zeros of opposite signs (+0 and -0 respectively).
#include <math.h>
#include <stdint.h>
#include <string.h>

namespace qvex {
namespace neon_internal {

inline uint32_t bits_of(float x) {
  uint32_t u;
  memcpy(&u, &x, 4);
  return u;
}
inline float float_of(uint32_t u) {
  float x;
  memcpy(&x, &u, 4);
  return x;
}

// FPRecipEstimate for single precision with FPCR.FZ and DN clear.
inline float frecpe(float x) {
  const uint32_t u = bits_of(x), sign = u & 0x80000000u;
  int exp = static_cast<int>((u >> 23) & 0xff);
  uint32_t fraction = u & 0x7fffffu;
  if (isnan(x))
    return float_of(u | 0x400000u);
  if (isinf(x))
    return float_of(sign);
  // Below 2^-128 the reciprocal overflows (zero included).
  if ((u & 0x7fffffffu) < 0x00200000u)
    return float_of(sign | 0x7f800000u);
  if (exp == 0) {
    if ((fraction & 0x400000u) == 0) {
      exp = -1;
      fraction = (fraction << 2) & 0x7fffffu;
    } else {
      fraction = (fraction << 1) & 0x7fffffu;
    }
  }
  const uint32_t scaled = 256u + (fraction >> 15);
  const uint32_t a = scaled * 2 + 1;
  const uint32_t b = (1u << 19) / a;
  const uint32_t estimate = (b + 1) / 2;
  int result_exp = 253 - exp;
  uint32_t result_fraction = (estimate & 0xffu) << 15;
  if (result_exp == 0) {
    result_fraction = 0x400000u | (result_fraction >> 1);
  } else if (result_exp == -1) {
    result_fraction = 0x200000u | (result_fraction >> 2);
    result_exp = 0;
  }
  return float_of(sign | (static_cast<uint32_t>(result_exp) << 23) |
                  result_fraction);
}

// FPRSqrtEstimate for single precision with FPCR.FZ and DN clear.
inline float frsqrte(float x) {
  const uint32_t u = bits_of(x);
  if (isnan(x))
    return float_of(u | 0x400000u);
  if ((u & 0x7fffffffu) == 0)
    return float_of((u & 0x80000000u) | 0x7f800000u);
  if (u & 0x80000000u)
    return float_of(0x7fc00000u);
  if (isinf(x))
    return 0.f;
  int exp = static_cast<int>(u >> 23);
  uint32_t fraction = u & 0x7fffffu;
  if (exp == 0) {
    while ((fraction & 0x400000u) == 0) {
      fraction <<= 1;
      exp -= 1;
    }
    fraction = (fraction << 1) & 0x7fffffu;
  }
  uint32_t a = (exp & 1) == 0 ? 256u + (fraction >> 15)
                              : 128u + (fraction >> 16);
  if (a < 256) {
    a = a * 2 + 1;
  } else {
    a = (a >> 1) << 1;
    a = (a + 1) * 2;
  }
  uint32_t b = 512;
  while (static_cast<uint64_t>(a) * (b + 1) * (b + 1) < (1u << 28))
    b++;
  const uint32_t estimate = (b + 1) / 2;
  const int result_exp = (380 - exp) / 2;
  return float_of((static_cast<uint32_t>(result_exp) << 23) |
                  ((estimate & 0xffu) << 15));
}

template <typename F>
float32x4_t per_lane(float32x4_t a, float32x4_t b, F f) {
  float x[4], y[4];
  vst1q_f32(x, a);
  vst1q_f32(y, b);
  for (int k = 0; k < 4; k++)
    x[k] = f(x[k], y[k]);
  return vld1q_f32(x);
}

}  // namespace neon_internal
}  // namespace qvex

#undef vrecpeq_f32
// Vectors whose lanes all have a biased exponent of 1 to 252 (normal, with
// a normal estimate: every sigmoid's 1 + e^-x) take the table step in
// vector form; the others go lane by lane. The table value
// floor(2^19 / (2 * scaled + 1)) comes exactly from a single-precision
// quotient: the divisor is odd and below 1024, so the quotient lies at
// least 2^-10 from an integer, far beyond its rounding error of 2^-14 in
// any rounding mode. The step is one chain in every sigmoid, so it stays
// short: the divisor 2 * scaled + 1 = 512 + 2 f + 1 (f the top eight
// fraction bits) is assembled as float bits, and the truncated quotient
// plus 2^23 + 1 holds b + 1 in its low mantissa bits, exactly, without a
// float-to-integer conversion (SIMDe guards those for range and NaN).
inline float32x4_t vrecpeq_f32(float32x4_t a) {
  const uint32x4_t u = vreinterpretq_u32_f32(a);
  const uint32x4_t e = vandq_u32(vshrq_n_u32(u, 23), vdupq_n_u32(0xffu));
  const uint32x4_t fast = vandq_u32(vcgeq_u32(e, vdupq_n_u32(1u)), vcleq_u32(e, vdupq_n_u32(252u)));
  if (vminvq_u32(fast) == 0)
    return qvex::neon_internal::per_lane(
        a, a, [](float x, float) { return qvex::neon_internal::frecpe(x); });
  // 2^9 (1 + (2 f + 1) 2^-10): f at mantissa bits 15 to 22, the 1 at bit 14.
  const float32x4_t divisor = vreinterpretq_f32_u32(
      vorrq_u32(vandq_u32(u, vdupq_n_u32(0x7f8000u)), vdupq_n_u32(0x44004000u)));
  const float32x4_t b_plus_one = vaddq_f32(
      vrndq_f32(vdivq_f32(vdupq_n_f32(524288.f), divisor)), vdupq_n_f32(8388609.f));
  // The estimate (b + 1) / 2 keeps its low eight bits at bit 15: bits 1 to 8
  // of b + 1, moved up by 14.
  const uint32x4_t fraction =
      vandq_u32(vshlq_n_u32(vreinterpretq_u32_f32(b_plus_one), 14), vdupq_n_u32(0x7f8000u));
  const uint32x4_t exponent = vshlq_n_u32(vsubq_u32(vdupq_n_u32(253u), e), 23);
  return vreinterpretq_f32_u32(vorrq_u32(vandq_u32(u, vdupq_n_u32(0x80000000u)),
                                         vorrq_u32(exponent, fraction)));
}
#undef vrsqrteq_f32
inline float32x4_t vrsqrteq_f32(float32x4_t a) {
  return qvex::neon_internal::per_lane(
      a, a, [](float x, float) { return qvex::neon_internal::frsqrte(x); });
}
// 2 - a * b with one rounding; infinity times zero gives 2. In vector form:
// every sigmoid of a vector block takes this step.
#undef vrecpsq_f32
inline float32x4_t vrecpsq_f32(float32x4_t a, float32x4_t b) {
  const float32x4_t two = simde_vdupq_n_f32(2.f);
  const float32x4_t r = vfmaq_f32(two, simde_vnegq_f32(a), b);
  const float32x4_t inf = simde_vdupq_n_f32(INFINITY), zero = simde_vdupq_n_f32(0.f);
  const uint32x4_t inf_zero = simde_vandq_u32(simde_vceqq_f32(simde_vabsq_f32(a), inf),
                                              simde_vceqq_f32(b, zero));
  const uint32x4_t zero_inf = simde_vandq_u32(simde_vceqq_f32(a, zero),
                                              simde_vceqq_f32(simde_vabsq_f32(b), inf));
  return simde_vbslq_f32(simde_vorrq_u32(inf_zero, zero_inf), two, r);
}
// (3 - a * b) / 2 with one rounding; infinity times zero gives 1.5.
#undef vrsqrtsq_f32
inline float32x4_t vrsqrtsq_f32(float32x4_t a, float32x4_t b) {
  return qvex::neon_internal::per_lane(a, b, [](float x, float y) {
    if ((isinf(x) && y == 0.f) || (x == 0.f && isinf(y)))
      return 1.5f;
    return fmaf(-x, y, 3.f) * 0.5f;
  });
}
// SIMDe has no vector square root either; sqrtf rounds correctly as the
// instruction does.
inline float32x4_t vsqrtq_f32(float32x4_t a) {
  return qvex::neon_internal::per_lane(a, a,
                                       [](float x, float) { return sqrtf(x); });
}
// SIMDe's round-to-nearest-even loses the sign of a zero result and
// follows the current rounding mode in its tie fix-up; roundevenf does
// neither.
#undef vrndnq_f32
inline float32x4_t vrndnq_f32(float32x4_t a) {
  return qvex::neon_internal::per_lane(
      a, a, [](float x, float) { return roundevenf(x); });
}
// SIMDe 0.7.4 without AVX-512 turns [2^31, 2^32) into 2^31; FCVTZU
// truncates it, gives 0 for NaN and below 1, and saturates at 2^32.
#undef vcvtq_u32_f32
inline uint32x4_t vcvtq_u32_f32(float32x4_t a) {
  const float32x4_t two31 = simde_vdupq_n_f32(2147483648.f);
  const uint32x4_t high = simde_vcgeq_f32(a, two31);
  // SIMDe's signed conversion saturates and gives 0 for NaN.
  const int32x4_t low = simde_vcvtq_s32_f32(
      simde_vbslq_f32(high, simde_vsubq_f32(a, two31), a));
  const uint32x4_t r =
      simde_vorrq_u32(simde_vreinterpretq_u32_s32(low),
                      simde_vandq_u32(high, simde_vdupq_n_u32(0x80000000u)));
  return simde_vandq_u32(r, simde_vcgtq_f32(a, simde_vdupq_n_f32(0.f)));
}
#undef vmaxq_f32
inline float32x4_t vmaxq_f32(float32x4_t a, float32x4_t b) {
  const float32x4_t r = simde_vmaxq_f32(a, b);
  // Equal lanes (zeros of either sign among them): +0 wins.
  const uint32x4_t eq = simde_vceqq_f32(a, b);
  const uint32x4_t both = simde_vandq_u32(simde_vreinterpretq_u32_f32(a),
                                          simde_vreinterpretq_u32_f32(b));
  return simde_vbslq_f32(eq, simde_vreinterpretq_f32_u32(both), r);
}
#undef vminq_f32
inline float32x4_t vminq_f32(float32x4_t a, float32x4_t b) {
  const float32x4_t r = simde_vminq_f32(a, b);
  // Equal lanes (zeros of either sign among them): -0 wins.
  const uint32x4_t eq = simde_vceqq_f32(a, b);
  const uint32x4_t either = simde_vorrq_u32(simde_vreinterpretq_u32_f32(a),
                                            simde_vreinterpretq_u32_f32(b));
  return simde_vbslq_f32(eq, simde_vreinterpretq_f32_u32(either), r);
}
#endif

#endif  // QVEX_LAYER_ARM_NEON_H_
