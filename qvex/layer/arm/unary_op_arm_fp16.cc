// UnaryOpArm's half-precision kernel, built only for arm64 with
// armv8.2-a+fp16.
#include <arm_neon.h>
#include <math.h>
#include <string.h>

#include "qvex/layer/arm/unary_op_half.h"
#include "qvex/layer/arm/vec_math_half.h"
#include "qvex/layer/unary_op.h"

namespace qvex {
namespace {

// The kernel carries halves as raw uint16_t bits. The copy reinterprets them without breaking
// aliasing rules, and the widening that follows is exact.
inline float ToFloat(uint16_t h) {
  __fp16 v;
  memcpy(&v, &h, 2);
  return static_cast<float>(v);
}
// Round to nearest even, as the conversion instruction does.
inline uint16_t FromFloat(float f) {
  const __fp16 v = static_cast<__fp16>(f);
  uint16_t h;
  memcpy(&h, &v, 2);
  return h;
}

// Takes the bit pattern, so each lane holds exactly that half with no decimal literal to be
// rounded on the way.
inline float16x8_t Constant(uint16_t bits) {
  return vreinterpretq_f16_u16(vdupq_n_u16(bits));
}

// e^x in half precision, saturating at 46368 from 10.7421875 on: the range
// reduction's two products are rounded before they are subtracted and
// added (vec_exp_half fuses them), the polynomial steps are fused.
float16x8_t ExpHalf(float16x8_t x) {
  // The two clamps keep the power of two n within -15 to 15, which the exponent arithmetic at the
  // end depends on. A NaN lane passes through both, gets n = 0 and comes out as NaN.
  x = vminq_f16(x, Constant(0x495F));
  x = vmaxq_f16(x, Constant(0xC95F));
  float16x8_t f = vfmaq_f16(vdupq_n_f16(0.5f), x, Constant(0x3DC5));
  // Floor built from a truncating conversion: where truncation went up, 1 is taken off. For f =
  // -2.3 the conversion gives -2, which is above f, so t becomes -3; for f = 2.3 it gives 2 and
  // stays.
  float16x8_t t = vcvtq_f16_s16(vcvtq_s16_f16(f));
  const uint16x8_t above = vcgtq_f16(t, f);
  t = vsubq_f16(t, vreinterpretq_f16_u16(vandq_u16(
                       above, vreinterpretq_u16_f16(vdupq_n_f16(1.f)))));
  f = t;
  // The multiple of ln 2 is removed in two parts, the large one first and then a small correction.
  // Fusing either product or swapping the steps changes the roundings, and the unit test compares
  // the results bit for bit.
  x = vsubq_f16(x, vmulq_f16(f, Constant(0x398C)));
  x = vaddq_f16(vmulq_f16(f, Constant(0x0AF4)), x);
  const float16x8_t z = vmulq_f16(x, x);
  float16x8_t y = vfmaq_f16(Constant(0x15BA), Constant(0x0A83), x);
  y = vfmaq_f16(Constant(0x2044), x, y);
  y = vfmaq_f16(Constant(0x2955), x, y);
  y = vfmaq_f16(Constant(0x3155), x, y);
  y = vfmaq_f16(vdupq_n_f16(0.5f), x, y);
  x = vfmaq_f16(x, z, y);
  x = vaddq_f16(x, vdupq_n_f16(1.f));
  const int16x8_t n = vcvtq_s16_f16(f);
  // Builds 2^n directly in the exponent field, which starts at bit 10, with 0x3C00 being 1.0. For
  // n = 15 the bits are 0x7800, or 32768. For n = -15 they are 0, so the lane's result is zero.
  const int16x8_t scale = vaddq_s16(vdupq_n_s16(0x3C00), vshlq_n_s16(n, 10));
  return vmulq_f16(x, vreinterpretq_f16_s16(scale));
}

// Both halves of the wide vector hold the same four lanes, so the low half of the result is the
// answer and four-lane blocks match eight-lane ones bit for bit.
float16x4_t ExpHalf(float16x4_t x) {
  return vget_low_f16(ExpHalf(vcombine_f16(x, x)));
}

// Lane by lane through a single-precision function, each result rounded.
template <typename V, int kLanes>
V ViaSingle(V x, float (*f)(float)) {
  // kLanes must be the lane count of V: the copies move sizeof(v) bytes, which has to equal the
  // size of the vector.
  uint16_t v[kLanes];
  memcpy(v, &x, sizeof(v));
  for (uint16_t& h : v)
    h = FromFloat(f(ToFloat(h)));
  V r;
  memcpy(&r, v, sizeof(v));
  return r;
}

template <int kCode, typename V, int kLanes>
V Lanes(V x) {
  // The NEON intrinsics have separate names for eight and four lanes, hence the inner branches.
  // The helpers that are overloaded on the vector type are picked by V and need none.
  constexpr bool kEight = kLanes == 8;
  if constexpr (kCode == UnaryOp::kAbs) {
    if constexpr (kEight)
      return vabsq_f16(x);
    else
      return vabs_f16(x);
  }
  if constexpr (kCode == UnaryOp::kNeg) {
    if constexpr (kEight)
      return vnegq_f16(x);
    else
      return vneg_f16(x);
  }
  if constexpr (kCode == UnaryOp::kFloor) {
    if constexpr (kEight)
      return vrndmq_f16(x);
    else
      return vrndm_f16(x);
  }
  if constexpr (kCode == UnaryOp::kCeil) {
    if constexpr (kEight)
      return vrndpq_f16(x);
    else
      return vrndp_f16(x);
  }
  if constexpr (kCode == UnaryOp::kSquare) {
    if constexpr (kEight)
      return vmulq_f16(x, x);
    else
      return vmul_f16(x, x);
  }
  if constexpr (kCode == UnaryOp::kSqrt) {
    if constexpr (kEight)
      return vsqrtq_f16(x);
    else
      return vsqrt_f16(x);
  }
  if constexpr (kCode == UnaryOp::kRsqrt) {
    if constexpr (kEight) {
      // The product x * e is rounded to half before the step uses it, so this refinement has one
      // more rounding than the reciprocal's.
      const float16x8_t e = vrsqrteq_f16(x);
      return vmulq_f16(e, vrsqrtsq_f16(vmulq_f16(x, e), e));
    } else {
      const float16x4_t e = vrsqrte_f16(x);
      return vmul_f16(e, vrsqrts_f16(vmul_f16(x, e), e));
    }
  }
  if constexpr (kCode == UnaryOp::kExp)
    return ExpHalf(x);
  if constexpr (kCode == UnaryOp::kLog)
    return vec_log_half(x);
  if constexpr (kCode == UnaryOp::kSin)
    return vec_sin_half(x);
  if constexpr (kCode == UnaryOp::kCos)
    return vec_cos_half(x);
  if constexpr (kCode == UnaryOp::kTan)
    return ViaSingle<V, kLanes>(x, tanf);
  if constexpr (kCode == UnaryOp::kAsin)
    return ViaSingle<V, kLanes>(x, asinf);
  if constexpr (kCode == UnaryOp::kAcos)
    return ViaSingle<V, kLanes>(x, acosf);
  if constexpr (kCode == UnaryOp::kAtan)
    return ViaSingle<V, kLanes>(x, atanf);
  if constexpr (kCode == UnaryOp::kReciprocal) {
    if constexpr (kEight) {
      const float16x8_t e = vrecpeq_f16(x);
      return vmulq_f16(e, vrecpsq_f16(x, e));
    } else {
      const float16x4_t e = vrecpe_f16(x);
      return vmul_f16(e, vrecps_f16(x, e));
    }
  }
  if constexpr (kCode == UnaryOp::kTanh)
    return vec_tanh_half(x);
  if constexpr (kCode == UnaryOp::kLog10)
    return vec_log10_half(x);
  if constexpr (kCode == UnaryOp::kRound) {
    if constexpr (kEight)
      return vrndnq_f16(x);
    else
      return vrndn_f16(x);
  }
  if constexpr (kCode == UnaryOp::kTrunc) {
    if constexpr (kEight)
      return vrndq_f16(x);
    else
      return vrnd_f16(x);
  }
  return x;
}

// The last values: half operations where the code has one, else through
// single precision, rounded once.
template <int kCode>
uint16_t Tail(uint16_t h) {
  const float x = ToFloat(h);
  switch (kCode) {
    case UnaryOp::kAbs:
      // Works on the sign bit alone, as does the negation below, so NaN payloads and infinities
      // keep their other bits.
      return h & 0x7fff;
    case UnaryOp::kNeg:
      return h ^ 0x8000;
    case UnaryOp::kSquare:
      return FromFloat(x * x);  // the half product, rounded once
    case UnaryOp::kRsqrt:
      // Follows a half square root and then a half division: the root is rounded to half before
      // the quotient is taken and rounded again. Dividing by the unrounded root could give a
      // different last bit.
      return FromFloat(1.f / ToFloat(FromFloat(sqrtf(x))));
    case UnaryOp::kReciprocal:
      return FromFloat(1.f / x);
    case UnaryOp::kRound:
      return FromFloat(roundevenf(x));
    default:
      return FromFloat(unary_op_scalar(kCode, x));
  }
}

template <int kCode>
void Run(uint16_t* p, size_t n) {
  size_t i = 0;
  // After this loop at most fifteen values remain, so the blocks of eight and four need to run at
  // most once each. A run of 23 goes as 16, then 4, then 3 through Tail.
  for (; i + 16 <= n; i += 16) {
    const float16x8_t a = vreinterpretq_f16_u16(vld1q_u16(p + i));
    const float16x8_t b = vreinterpretq_f16_u16(vld1q_u16(p + i + 8));
    vst1q_u16(p + i, vreinterpretq_u16_f16(Lanes<kCode, float16x8_t, 8>(a)));
    vst1q_u16(p + i + 8,
              vreinterpretq_u16_f16(Lanes<kCode, float16x8_t, 8>(b)));
  }
  if (i + 8 <= n) {
    const float16x8_t a = vreinterpretq_f16_u16(vld1q_u16(p + i));
    vst1q_u16(p + i, vreinterpretq_u16_f16(Lanes<kCode, float16x8_t, 8>(a)));
    i += 8;
  }
  if (i + 4 <= n) {
    const float16x4_t a = vreinterpret_f16_u16(vld1_u16(p + i));
    vst1_u16(p + i, vreinterpret_u16_f16(Lanes<kCode, float16x4_t, 4>(a)));
    i += 4;
  }
  for (; i < n; i++)
    p[i] = Tail<kCode>(p[i]);
}

using RunFn = void (*)(uint16_t*, size_t);

template <int... kCodes>
struct HalfTable {
  // Indexed directly by operation code, so the list must stay in code order without gaps.
  static constexpr RunFn fn[] = {Run<kCodes>...};
};
using HalfCodeTable = HalfTable<0,
                                1,
                                2,
                                3,
                                4,
                                5,
                                6,
                                7,
                                8,
                                9,
                                10,
                                11,
                                12,
                                13,
                                14,
                                15,
                                16,
                                17,
                                18,
                                19>;

}  // namespace

void unary_op_half_run(uint16_t* data, size_t n, int code) {
  // The bound check protects the table lookup. A code outside the table, negative ones included,
  // leaves the data untouched.
  if (static_cast<unsigned>(code) <= UnaryOp::kTrunc)
    HalfCodeTable::fn[code](data, n);
}

}  // namespace qvex
