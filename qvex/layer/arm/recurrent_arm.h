// Kernel pieces shared by the optimised recurrent layers (RNNArm, LSTMArm,
// GRUArm): loads and stores of packed weights and sequence rows in single
// precision or bfloat16, and the fused multiply-add of the vector main
// loops.
//
//   float32x4_t acc = Fp32Storage::load4(bias);
//   acc = recurrent_fma(acc, Fp32Storage::load4(w), x[i]);   // one rounding
//   Bf16Storage::store4(out, acc);                           // upper 16 bits
//
// Fused steps round once on every platform: the NEON instruction on arm64,
// fmaf lane by lane elsewhere (SIMDe would multiply and add separately),
// so the x86 build computes what an arm64 core computes.
#ifndef QVEX_LAYER_ARM_RECURRENT_ARM_H_
#define QVEX_LAYER_ARM_RECURRENT_ARM_H_

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "qvex/layer/arm/neon.h"

namespace qvex {

// acc + w * x lane by lane, rounded once.
inline float32x4_t recurrent_fma(float32x4_t acc, float32x4_t w, float x) {
#if defined(__aarch64__)
  return vfmaq_n_f32(acc, w, x);
#else
  float a[4], b[4];
  vst1q_f32(a, acc);
  vst1q_f32(b, w);
  for (int k = 0; k < 4; k++)
    a[k] = __builtin_fmaf(b[k], x, a[k]);
  return vld1q_f32(a);
#endif
}

// Off arm64 each pass is also compiled, everything inlined, for x86
// processors with FMA, where the fused steps above become single
// instructions instead of library calls; the results are the same bits.
#if defined(__x86_64__)
#define QVEX_RECURRENT_X86_FMA 1
#define QVEX_RECURRENT_FMA_TARGET __attribute__((target("fma"), flatten))
inline bool recurrent_x86_has_fma() {
  static const bool has = __builtin_cpu_supports("fma");
  return has;
}
#endif

// acc + w * x with the product rounded first.
inline float32x4_t recurrent_mla(float32x4_t acc, float32x4_t w, float x) {
  return vaddq_f32(acc, vmulq_n_f32(w, x));
}

// (a0 + a1) + (a2 + a3).
inline float32x4_t recurrent_sum(const float32x4_t* a) {
  return vaddq_f32(vaddq_f32(a[0], a[1]), vaddq_f32(a[2], a[3]));
}

// Single-precision storage.
struct Fp32Storage {
  using T = float;
  static float32x4_t load4(const float* p) { return vld1q_f32(p); }
  static float load1(const float* p) { return *p; }
  static void store4(float* p, float32x4_t v) { vst1q_f32(p, v); }
  static void store1(float* p, float v) { *p = v; }
  static float narrow(float v) { return v; }
};

// bfloat16 storage: widening is exact, narrowing keeps the upper 16 bits.
struct Bf16Storage {
  using T = uint16_t;
  static float32x4_t load4(const uint16_t* p) {
    return vreinterpretq_f32_u32(vshlq_n_u32(vmovl_u16(vld1_u16(p)), 16));
  }
  static float load1(const uint16_t* p) {
    const uint32_t u = static_cast<uint32_t>(*p) << 16;
    float f;
    memcpy(&f, &u, 4);
    return f;
  }
  static void store4(uint16_t* p, float32x4_t v) {
    vst1_u16(p, vshrn_n_u32(vreinterpretq_u32_f32(v), 16));
  }
  static void store1(uint16_t* p, float v) { *p = narrow(v); }
  static uint16_t narrow(float v) {
    uint32_t u;
    memcpy(&u, &v, 4);
    return static_cast<uint16_t>(u >> 16);
  }
};

// How create_pipeline packed the weights; forward runs only the passes of
// that layout.
enum class PackedLayout { kNone, kFp32, kBf16 };

// 0 when |in| and |opt| select the passes of |layout|; -100 before any
// packing, -1 for input of the other storage.
inline int recurrent_check_layout(PackedLayout layout, int elembits, bool use_bf16_storage) {
  if (layout == PackedLayout::kNone)
    return -100;
  const bool bf16 = use_bf16_storage && elembits == 16;
  if (bf16 != (layout == PackedLayout::kBf16))
    return -1;
  return 0;
}

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_RECURRENT_ARM_H_
