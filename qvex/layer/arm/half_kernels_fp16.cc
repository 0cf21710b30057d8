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
inline uint16_t Bits(__fp16 v) {
  uint16_t h;
  memcpy(&h, &v, 2);
  return h;
}

// Runs |op8| over blocks of 32, 16 and 8 lanes, |op4| over a block of 4,
// and |tail| over what remains.
template <typename Op8, typename Op4, typename Tail>
void Run(uint16_t* p, size_t n, Op8 op8, Op4 op4, Tail tail) {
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
  if (slope == 0.f) {
    const float16x8_t zero8 = vdupq_n_f16(0.f);
    const float16x4_t zero4 = vdup_n_f16(0.f);
    Run(data, n, [&](float16x8_t v) { return vmaxq_f16(v, zero8); },
        [&](float16x4_t v) { return vmax_f16(v, zero4); },
        [](uint16_t h) { return AsHalf(h) < 0 ? Bits(0) : h; });
    return;
  }
  const __fp16 s = static_cast<__fp16>(slope);
  const float16x8_t s8 = vdupq_n_f16(s);
  const float16x4_t s4 = vdup_n_f16(s);
  const float16x8_t zero8 = vdupq_n_f16(0.f);
  const float16x4_t zero4 = vdup_n_f16(0.f);
  Run(data, n,
      [&](float16x8_t v) { return vbslq_f16(vcleq_f16(v, zero8), vmulq_f16(v, s8), v); },
      [&](float16x4_t v) { return vbsl_f16(vcle_f16(v, zero4), vmul_f16(v, s4), v); },
      [&](uint16_t h) { return AsHalf(h) <= 0 ? Bits(AsHalf(h) * s) : h; });
}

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

void Affine(uint16_t* data, size_t n, int elempack, const uint16_t* a,
            const uint16_t* b) {
  if (elempack == 1) {
    const __fp16 ha = AsHalf(a[0]), hb = AsHalf(b[0]);
    const float16x8_t a8 = vdupq_n_f16(ha), b8 = vdupq_n_f16(hb);
    const float16x4_t a4 = vdup_n_f16(ha), b4 = vdup_n_f16(hb);
    Run(data, n, [&](float16x8_t v) { return vfmaq_f16(b8, v, a8); },
        [&](float16x4_t v) { return vfma_f16(b4, v, a4); },
        [&](uint16_t h) {
          // The scalar fused form: one rounding of a * x + b.
          return FromFloat(fmaf(ToFloat(h), static_cast<float>(ha),
                                static_cast<float>(hb)));
        });
    return;
  }
  if (elempack == 4) {
    const float16x4_t a4 = Load4(a), b4 = Load4(b);
    for (size_t i = 0; i + 4 <= n; i += 4)
      Store4(data + i, vfma_f16(b4, Load4(data + i), a4));
    return;
  }
  if (elempack == 8) {
    const float16x8_t a8 = Load8(a), b8 = Load8(b);
    for (size_t i = 0; i + 8 <= n; i += 8)
      Store8(data + i, vfmaq_f16(b8, Load8(data + i), a8));
    return;
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    Store8(data + i, vfmaq_f16(Load8(b + i), Load8(data + i), Load8(a + i)));
  for (; i < n; i++)
    data[i] = Bits(static_cast<__fp16>(
        fmaf(ToFloat(data[i]), ToFloat(a[i]), ToFloat(b[i]))));
}

constexpr float kHalfLowest = -65504.f;

__fp16 SumLanes(float16x8_t v) {
  float16x8_t p = vpaddq_f16(v, v);
  p = vpaddq_f16(p, p);
  p = vpaddq_f16(p, p);
  return vgetq_lane_f16(p, 0);
}

// e^(x - m) of one remainder value: the difference in half precision, the
// exponential in single precision, rounded.
__fp16 TailExp(__fp16 x, __fp16 m) {
  return static_cast<__fp16>(expf(static_cast<float>(static_cast<__fp16>(x - m))));
}

void SoftmaxContiguous(uint16_t* p, size_t count, int elempack) {
  if (elempack == 1) {
    const size_t n = count;
    float16x8_t m8 = vdupq_n_f16(kHalfLowest);
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
      m8 = vmaxq_f16(m8, Load8(p + i));
    __fp16 m = vmaxvq_f16(m8);
    for (; i < n; i++)
      m = AsHalf(p[i]) > m ? AsHalf(p[i]) : m;
    const float16x8_t mv = vdupq_n_f16(m);
    float16x8_t s8 = vdupq_n_f16(0.f);
    for (i = 0; i + 8 <= n; i += 8) {
      const float16x8_t e = vec_exp_half(vsubq_f16(Load8(p + i), mv));
      Store8(p + i, e);
      s8 = vaddq_f16(s8, e);
    }
    __fp16 s = SumLanes(s8);
    for (; i < n; i++) {
      const __fp16 e = TailExp(AsHalf(p[i]), m);
      p[i] = Bits(e);
      s = static_cast<__fp16>(s + e);
    }
    const __fp16 inv = static_cast<__fp16>(static_cast<__fp16>(1.f) / s);
    const float16x8_t iv = vdupq_n_f16(inv);
    for (i = 0; i + 8 <= n; i += 8)
      Store8(p + i, vmulq_f16(Load8(p + i), iv));
    for (; i < n; i++)
      p[i] = Bits(static_cast<__fp16>(AsHalf(p[i]) * inv));
    return;
  }
  if (elempack == 4) {
    float16x4_t m = vdup_n_f16(kHalfLowest);
    for (size_t i = 0; i < count; i++)
      m = vmax_f16(m, Load4(p + i * 4));
    float16x4_t s = vdup_n_f16(0.f);
    for (size_t i = 0; i < count; i++) {
      const float16x4_t e = vec_exp_half(vsub_f16(Load4(p + i * 4), m));
      Store4(p + i * 4, e);
      s = vadd_f16(s, e);
    }
    const float16x4_t inv = vdiv_f16(vdup_n_f16(1.f), s);
    for (size_t i = 0; i < count; i++)
      Store4(p + i * 4, vmul_f16(Load4(p + i * 4), inv));
    return;
  }
  float16x8_t m = vdupq_n_f16(kHalfLowest);
  for (size_t i = 0; i < count; i++)
    m = vmaxq_f16(m, Load8(p + i * 8));
  float16x8_t s = vdupq_n_f16(0.f);
  for (size_t i = 0; i < count; i++) {
    const float16x8_t e = vec_exp_half(vsubq_f16(Load8(p + i * 8), m));
    Store8(p + i * 8, e);
    s = vaddq_f16(s, e);
  }
  const float16x8_t inv = vdivq_f16(vdupq_n_f16(1.f), s);
  for (size_t i = 0; i < count; i++)
    Store8(p + i * 8, vmulq_f16(Load8(p + i * 8), inv));
}

void SoftmaxStrided(uint16_t* p, int rows, int elempack, size_t stride,
                    int columns, uint16_t* max, uint16_t* sum) {
  for (int j = 0; j < columns; j++) {
    max[j] = Bits(static_cast<__fp16>(kHalfLowest));
    sum[j] = 0;
  }
  auto row = [&](int r) { return p + static_cast<size_t>(r) * stride; };
  if (elempack == 1) {
    for (int r = 0; r < rows; r++) {
      uint16_t* x = row(r);
      int j = 0;
      for (; j + 8 <= columns; j += 8)
        Store8(max + j, vmaxq_f16(Load8(max + j), Load8(x + j)));
      for (; j < columns; j++)
        max[j] = AsHalf(x[j]) > AsHalf(max[j]) ? x[j] : max[j];
    }
    for (int r = 0; r < rows; r++) {
      uint16_t* x = row(r);
      int j = 0;
      for (; j + 8 <= columns; j += 8) {
        const float16x8_t e = vec_exp_half(vsubq_f16(Load8(x + j), Load8(max + j)));
        Store8(x + j, e);
        Store8(sum + j, vaddq_f16(Load8(sum + j), e));
      }
      for (; j < columns; j++) {
        const __fp16 e = TailExp(AsHalf(x[j]), AsHalf(max[j]));
        x[j] = Bits(e);
        sum[j] = Bits(static_cast<__fp16>(AsHalf(sum[j]) + e));
      }
    }
    for (int j = 0; j < columns; j++)
      sum[j] = Bits(static_cast<__fp16>(static_cast<__fp16>(1.f) / AsHalf(sum[j])));
    for (int r = 0; r < rows; r++) {
      uint16_t* x = row(r);
      int j = 0;
      for (; j + 8 <= columns; j += 8)
        Store8(x + j, vmulq_f16(Load8(x + j), Load8(sum + j)));
      for (; j < columns; j++)
        x[j] = Bits(static_cast<__fp16>(AsHalf(x[j]) * AsHalf(sum[j])));
    }
    return;
  }
  // Packed lanes are further rows of their column.
  for (int r = 0; r < rows; r++) {
    uint16_t* x = row(r);
    for (int j = 0; j < columns; j++) {
      for (int g = 0; g < elempack; g += 4) {
        const __fp16 m = vmaxv_f16(Load4(x + static_cast<size_t>(j) * elempack + g));
        max[j] = m > AsHalf(max[j]) ? Bits(m) : max[j];
      }
    }
  }
  for (int r = 0; r < rows; r++) {
    uint16_t* x = row(r);
    for (int j = 0; j < columns; j++) {
      const float16x4_t m = vdup_n_f16(AsHalf(max[j]));
      for (int g = 0; g < elempack; g += 4) {
        uint16_t* q = x + static_cast<size_t>(j) * elempack + g;
        const float16x4_t e = vec_exp_half(vsub_f16(Load4(q), m));
        Store4(q, e);
        sum[j] = Bits(static_cast<__fp16>(
            AsHalf(sum[j]) + SumLanes(vcombine_f16(e, vdup_n_f16(0.f)))));
      }
    }
  }
  for (int j = 0; j < columns; j++)
    sum[j] = Bits(static_cast<__fp16>(static_cast<__fp16>(1.f) / AsHalf(sum[j])));
  for (int r = 0; r < rows; r++) {
    uint16_t* x = row(r);
    for (int j = 0; j < columns; j++) {
      const float16x4_t inv = vdup_n_f16(AsHalf(sum[j]));
      for (int g = 0; g < elempack; g += 4) {
        uint16_t* q = x + static_cast<size_t>(j) * elempack + g;
        Store4(q, vmul_f16(Load4(q), inv));
      }
    }
  }
}

}  // namespace

extern const HalfArithmeticKernels kHalfArithmeticKernels;
const HalfArithmeticKernels kHalfArithmeticKernels = {
    Exp, Log, Tanh, Relu, Sigmoid, Affine, SoftmaxContiguous, SoftmaxStrided,
};

}  // namespace qvex
