// InterpArm's half-arithmetic kernels, built only for arm64 with
// armv8.2-a+fp16.
#include <arm_neon.h>
#include <string.h>

#include "qvex/layer/arm/interp_half_kernels.h"

namespace qvex {
namespace {

// The bits are copied, not converted, into __fp16. Widening to float is then exact, since single
// precision holds every half value, subnormals included.
inline float ToFloat(uint16_t h) {
  __fp16 v;
  memcpy(&v, &h, 2);
  return static_cast<float>(v);
}
// Round to nearest even, as the conversion instruction does.
inline uint16_t FromFloat(float f) {
  // A tie shows the rule: 2049.0f lies halfway between the halves 2048 and 2050 and becomes 2048,
  // the one with the even significand. Magnitudes from 65520 up become infinity.
  const __fp16 v = static_cast<__fp16>(f);
  uint16_t h;
  memcpy(&h, &v, 2);
  return h;
}

// Vectors of one packed element (4 or 8 halves).
template <int P>
struct Vec;

// Both widths offer the same operations, so the templates below are written once. Load, Store and
// Dup keep bit patterns unchanged, so Dup takes a table weight as it is. Fma(acc, a, b) is acc + a
// * b with a single rounding.
template <>
struct Vec<8> {
  using T = float16x8_t;
  static T Load(const uint16_t* p) { return vreinterpretq_f16_u16(vld1q_u16(p)); }
  static void Store(uint16_t* p, T v) { vst1q_u16(p, vreinterpretq_u16_f16(v)); }
  static T Dup(uint16_t bits) { return vreinterpretq_f16_u16(vdupq_n_u16(bits)); }
  static T Mul(T a, T b) { return vmulq_f16(a, b); }
  static T Fma(T acc, T a, T b) { return vfmaq_f16(acc, a, b); }
};

template <>
struct Vec<4> {
  using T = float16x4_t;
  static T Load(const uint16_t* p) { return vreinterpret_f16_u16(vld1_u16(p)); }
  static void Store(uint16_t* p, T v) { vst1_u16(p, vreinterpret_u16_f16(v)); }
  static T Dup(uint16_t bits) { return vreinterpret_f16_u16(vdup_n_u16(bits)); }
  static T Mul(T a, T b) { return vmul_f16(a, b); }
  static T Fma(T acc, T a, T b) { return vfma_f16(acc, a, b); }
};

// Packed rows: one vector per output element, the taps in order.
template <int P, int kTaps>
void ResizePacked(const uint16_t* in, int w, const int* xofs,
                  const uint16_t* alpha, uint16_t* out, int outw) {
  using V = Vec<P>;
  // Four taps start one element left of the offset, two taps on it. With w = 5 and xofs[x] = 0,
  // bicubic gives s = -1, so the unchecked loads are skipped and the taps become zero, element 0,
  // element 1, element 2.
  const int base = kTaps == 4 ? -1 : 0;
  const typename V::T zero = V::Dup(0);
  for (int x = 0; x < outw; x++) {
    const int s = xofs[x] + base;
    const uint16_t* a = alpha + kTaps * x;
    typename V::T v[kTaps];
    if (s >= 0 && s + kTaps <= w) {
      for (int t = 0; t < kTaps; t++)
        v[t] = V::Load(in + static_cast<size_t>(s + t) * P);
    } else {
      // Each tap is tested by itself because a window can overhang either end: with w = 1 and two
      // taps, s = 0 loads element 0 and takes zero for element 1.
      for (int t = 0; t < kTaps; t++)
        v[t] = s + t >= 0 && s + t < w ? V::Load(in + static_cast<size_t>(s + t) * P)
                                       : zero;
    }
    typename V::T acc = V::Mul(v[0], V::Dup(a[0]));
    // Every step rounds to half precision, so changing the order of the taps can change the
    // result.
    for (int t = 1; t < kTaps; t++)
      acc = V::Fma(acc, v[t], V::Dup(a[t]));
    V::Store(out + static_cast<size_t>(x) * P, acc);
  }
}

// Unpacked rows: single-precision sums of exact products, rounded once.
template <int kTaps>
void ResizeUnpacked(const uint16_t* in, int w, const int* xofs,
                    const uint16_t* alpha, uint16_t* out, int outw) {
  const int base = kTaps == 4 ? -1 : 0;
  for (int x = 0; x < outw; x++) {
    const int s = xofs[x] + base;
    const uint16_t* a = alpha + kTaps * x;
    float v[kTaps];
    for (int t = 0; t < kTaps; t++)
      v[t] = s + t >= 0 && s + t < w ? ToFloat(in[s + t]) : 0.f;
    // Two 11-bit significands multiply to at most 22 bits, which fit in the 24 of single
    // precision, so only the additions and the final conversion round.
    float acc = v[0] * ToFloat(a[0]);
    for (int t = 1; t < kTaps; t++)
      acc = acc + v[t] * ToFloat(a[t]);
    out[x] = FromFloat(acc);
  }
}

// Turns the run-time pack and taps into template arguments. Values are not checked: taps other
// than 4 run as 2, and packs other than 8 and 4 run as 1.
void ResizeRow(const uint16_t* in, int w, int pack, int taps, const int* xofs,
               const uint16_t* alpha, uint16_t* out, int outw) {
  if (pack == 8) {
    if (taps == 4)
      ResizePacked<8, 4>(in, w, xofs, alpha, out, outw);
    else
      ResizePacked<8, 2>(in, w, xofs, alpha, out, outw);
  } else if (pack == 4) {
    if (taps == 4)
      ResizePacked<4, 4>(in, w, xofs, alpha, out, outw);
    else
      ResizePacked<4, 2>(in, w, xofs, alpha, out, outw);
  } else if (taps == 4) {
    ResizeUnpacked<4>(in, w, xofs, alpha, out, outw);
  } else {
    ResizeUnpacked<2>(in, w, xofs, alpha, out, outw);
  }
}

// Half-precision blend of |n| values (a multiple of 4): every lane takes
// the same weights, so packs of 4 run two elements per vector.
template <int kTaps>
void BlendHalf(const uint16_t* const* r, const uint16_t* beta, uint16_t* out,
               size_t n) {
  float16x8_t b8[kTaps];
  float16x4_t b4[kTaps];
  for (int t = 0; t < kTaps; t++) {
    b8[t] = Vec<8>::Dup(beta[t]);
    b4[t] = Vec<4>::Dup(beta[t]);
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    float16x8_t acc = vmulq_f16(Vec<8>::Load(r[0] + i), b8[0]);
    for (int t = 1; t < kTaps; t++)
      acc = vfmaq_f16(acc, Vec<8>::Load(r[t] + i), b8[t]);
    Vec<8>::Store(out + i, acc);
  }
  // Takes the four lanes left when packs of 4 have an odd width: outw = 3 gives n = 12, one step
  // of eight and one of four.
  for (; i + 4 <= n; i += 4) {
    float16x4_t acc = vmul_f16(Vec<4>::Load(r[0] + i), b4[0]);
    for (int t = 1; t < kTaps; t++)
      acc = vfma_f16(acc, Vec<4>::Load(r[t] + i), b4[t]);
    Vec<4>::Store(out + i, acc);
  }
}

void BlendRows(const uint16_t* const* r, int taps, int pack,
               const uint16_t* beta, uint16_t* out, int outw) {
  const size_t n = static_cast<size_t>(outw) * pack;
  if (pack != 1) {
    if (taps == 4)
      BlendHalf<4>(r, beta, out, n);
    else
      BlendHalf<2>(r, beta, out, n);
    return;
  }
  size_t x = 0;
  if (taps == 2) {
    // BlendHalf would leave a remainder below four unwritten, so it gets only whole groups of
    // eight: n = 13 gives body = 8, and columns 8 to 12 follow one by one.
    const size_t body = n - n % 8;
    BlendHalf<2>(r, beta, out, body);
    const float b0 = ToFloat(beta[0]), b1 = ToFloat(beta[1]);
    for (x = body; x < n; x++)
      out[x] = FromFloat(ToFloat(r[0][x]) * b0 + ToFloat(r[1][x]) * b1);
    return;
  }
  // Bicubic: single precision, four columns per step.
  float32x4_t b[4];
  float bs[4];
  for (int t = 0; t < 4; t++) {
    bs[t] = ToFloat(beta[t]);
    b[t] = vdupq_n_f32(bs[t]);
  }
  auto widen = [](const uint16_t* p) {
    return vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(p)));
  };
  for (; x + 4 <= n; x += 4) {
    float32x4_t acc = vmulq_f32(widen(r[0] + x), b[0]);
    for (int t = 1; t < 4; t++)
      acc = vaddq_f32(acc, vmulq_f32(widen(r[t] + x), b[t]));
    vst1_u16(out + x, vreinterpret_u16_f16(vcvt_f16_f32(acc)));
  }
  // Adds in the same order as the vector loop, so a column's value does not depend on which loop
  // computes it.
  for (; x < n; x++)
    out[x] = FromFloat(((ToFloat(r[0][x]) * bs[0] + ToFloat(r[1][x]) * bs[1]) +
                        ToFloat(r[2][x]) * bs[2]) +
                       ToFloat(r[3][x]) * bs[3]);
}

}  // namespace

// A namespace-scope const has internal linkage by default; this declaration makes the table
// visible to other translation units.
extern const InterpHalfKernels kInterpHalfKernels;
const InterpHalfKernels kInterpHalfKernels = {ResizeRow, BlendRows};

}  // namespace qvex
