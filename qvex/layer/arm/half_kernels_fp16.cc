// Half-arithmetic kernels, built only for arm64 with armv8.2-a+fp16.
#include <arm_neon.h>
#include <math.h>
#include <string.h>

#include "qvex/layer/arm/half_kernels.h"
#include "qvex/layer/arm/vec_math_half.h"

namespace qvex {
namespace {

inline float16x8_t Load8(const uint16_t* p) {
  return vreinterpretq_f16_u16(vld1q_u16(p));
}
inline void Store8(uint16_t* p, float16x8_t v) {
  vst1q_u16(p, vreinterpretq_u16_f16(v));
}
inline float16x4_t Load4(const uint16_t* p) {
  return vreinterpret_f16_u16(vld1_u16(p));
}
inline void Store4(uint16_t* p, float16x4_t v) {
  vst1_u16(p, vreinterpret_u16_f16(v));
}
// Copying the two bytes reinterprets the pattern; a plain cast would convert the integer's value
// instead.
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
inline __fp16 AsHalf(uint16_t h) {
  __fp16 v;
  memcpy(&v, &h, 2);
  return v;
}
// An argument of type float is rounded to half as it is passed, which is how the product in Relu's
// tail gets its rounding.
inline uint16_t Bits(__fp16 v) {
  uint16_t h;
  memcpy(&h, &v, 2);
  return h;
}

// Runs |op8| over blocks of 32, 16 and 8 lanes, |op4| over a block of 4,
// and |tail| over what remains.
template <typename Op8, typename Op4, typename Tail>
void Run(uint16_t* p, size_t n, Op8 op8, Op4 op4, Tail tail) {
  // One index runs through all the loops, so each picks up where the last stopped: n = 47 takes
  // one block of 32, one of 8, one of 4 and 3 tail values.
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    Store8(p + i, op8(Load8(p + i)));
    Store8(p + i + 8, op8(Load8(p + i + 8)));
    Store8(p + i + 16, op8(Load8(p + i + 16)));
    Store8(p + i + 24, op8(Load8(p + i + 24)));
  }
  for (; i + 16 <= n; i += 16) {
    Store8(p + i, op8(Load8(p + i)));
    Store8(p + i + 8, op8(Load8(p + i + 8)));
  }
  for (; i + 8 <= n; i += 8)
    Store8(p + i, op8(Load8(p + i)));
  for (; i + 4 <= n; i += 4)
    Store4(p + i, op4(Load4(p + i)));
  for (; i < n; i++)
    p[i] = tail(p[i]);
}

// Works in whole groups of 8 and leaves the rest of out unwritten, hence the multiple of 8 asked
// of n.
void Exp(const uint16_t* in, uint16_t* out, size_t n) {
  for (size_t i = 0; i + 8 <= n; i += 8)
    Store8(out + i, vec_exp_half(Load8(in + i)));
}
void Log(const uint16_t* in, uint16_t* out, size_t n) {
  for (size_t i = 0; i + 8 <= n; i += 8)
    Store8(out + i, vec_log_half(Load8(in + i)));
}
void Tanh(const uint16_t* in, uint16_t* out, size_t n) {
  for (size_t i = 0; i + 8 <= n; i += 8)
    Store8(out + i, vec_tanh_half(Load8(in + i)));
}

void Relu(uint16_t* data, size_t n, float slope) {
  // Slope 0 has its own branch because multiplying by zero would turn negative infinity into NaN
  // and other negatives into -0.
  if (slope == 0.f) {
    const float16x8_t zero8 = vdupq_n_f16(0.f);
    const float16x4_t zero4 = vdup_n_f16(0.f);
    Run(data, n, [&](float16x8_t v) { return vmaxq_f16(v, zero8); },
        [&](float16x4_t v) { return vmax_f16(v, zero4); },
        [](uint16_t h) { return AsHalf(h) < 0 ? Bits(0) : h; });
    return;
  }
  // Rounded once here so that lanes and tail scale by the same factor.
  const __fp16 s = static_cast<__fp16>(slope);
  const float16x8_t s8 = vdupq_n_f16(s);
  const float16x4_t s4 = vdup_n_f16(s);
  const float16x8_t zero8 = vdupq_n_f16(0.f);
  const float16x4_t zero4 = vdup_n_f16(0.f);
  // NaN fails the comparison in the lanes and in the tail, so it passes through unchanged.
  Run(data, n,
      [&](float16x8_t v) { return vbslq_f16(vcleq_f16(v, zero8), vmulq_f16(v, s8), v); },
      [&](float16x4_t v) { return vbsl_f16(vcle_f16(v, zero4), vmul_f16(v, s4), v); },
      [&](uint16_t h) { return AsHalf(h) <= 0 ? Bits(AsHalf(h) * s) : h; });
}

// The lanes work wholly in half precision while the tail computes in single and rounds once, so
// the last bits of a result can depend on where the value sits in the run.
void Sigmoid(uint16_t* data, size_t n) {
  const float16x8_t one8 = vdupq_n_f16(1.f);
  const float16x4_t one4 = vdup_n_f16(1.f);
  Run(data, n,
      [&](float16x8_t v) {
        return vdivq_f16(one8, vaddq_f16(one8, vec_exp_half(vnegq_f16(v))));
      },
      [&](float16x4_t v) {
        return vdiv_f16(one4, vadd_f16(one4, vec_exp_half(vneg_f16(v))));
      },
      [](uint16_t h) { return FromFloat(1.f / (1.f + expf(-ToFloat(h)))); });
}

}  // namespace

// A const object at namespace scope has internal linkage in C++; this declaration makes the table
// visible to the accessor in half_kernels.cc.
extern const HalfArithmeticKernels kHalfArithmeticKernels;
// The order must follow the struct's fields. The first three share one signature, so swapping them
// would still compile.
const HalfArithmeticKernels kHalfArithmeticKernels = {
    Exp, Log, Tanh, Relu, Sigmoid,
};

}  // namespace qvex
