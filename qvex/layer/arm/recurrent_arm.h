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

#include <type_traits>
#include <vector>

#include "qvex/layer/arm/neon.h"
#include "qvex/layer/recurrent.h"
#include "qvex/option.h"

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

// Four consecutive values of a sequence row or state, each multiplied with
// its own vector of weights: one vector load and by-element multiply-adds
// on arm64; elsewhere broadcasts from memory, which x86 issues as plain
// loads where a lane broadcast would be a shuffle. Same roundings as
// recurrent_fma.
template <typename E>
class RecurrentLanes {
 public:
#if defined(__aarch64__)
  explicit RecurrentLanes(const typename E::T* p) : v_(E::load4(p)) {}
  template <int k>
  float32x4_t fma(float32x4_t acc, float32x4_t w) const {
    return vfmaq_laneq_f32(acc, w, v_, k);
  }

 private:
  float32x4_t v_;
#else
  explicit RecurrentLanes(const typename E::T* p) : p_(p) {}
  template <int k>
  float32x4_t fma(float32x4_t acc, float32x4_t w) const {
    return recurrent_fma(acc, w, E::load1(p_ + k));
  }

 private:
  const typename E::T* p_;
#endif
};

// acc + w * x with the product rounded first.
inline float32x4_t recurrent_mla(float32x4_t acc, float32x4_t w, float x) {
  return vaddq_f32(acc, vmulq_n_f32(w, x));
}

// (a0 + a1) + (a2 + a3).
inline float32x4_t recurrent_sum(const float32x4_t* a) {
  return vaddq_f32(vaddq_f32(a[0], a[1]), vaddq_f32(a[2], a[3]));
}

// Single-precision storage. kFusedTail: whether the RNN and LSTM passes
// fuse the terms past the last group of four too (their half-precision
// storage passes do).
struct Fp32Storage {
  using T = float;
  static constexpr bool kFusedTail = false;
  static float32x4_t load4(const float* p) { return vld1q_f32(p); }
  static float load1(const float* p) { return *p; }
  static void store4(float* p, float32x4_t v) { vst1q_f32(p, v); }
  static void store1(float* p, float v) { *p = v; }
  static float narrow(float v) { return v; }
};

// bfloat16 storage: widening is exact, narrowing keeps the upper 16 bits.
struct Bf16Storage {
  using T = uint16_t;
  static constexpr bool kFusedTail = false;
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

// Half-precision storage: widening is exact, narrowing rounds to nearest
// even.
struct Fp16Storage {
  using T = uint16_t;
  static constexpr bool kFusedTail = true;
  static float32x4_t load4(const uint16_t* p) {
    return vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(p)));
  }
  static float load1(const uint16_t* p) {
    return vgetq_lane_f32(vcvt_f32_f16(vreinterpret_f16_u16(vdup_n_u16(*p))), 0);
  }
  static void store4(uint16_t* p, float32x4_t v) {
    vst1_u16(p, vreinterpret_u16_f16(vcvt_f16_f32(v)));
  }
  static void store1(uint16_t* p, float v) { *p = narrow(v); }
  static uint16_t narrow(float v) {
    return vget_lane_u16(vreinterpret_u16_f16(vcvt_f16_f32(vdupq_n_f32(v))), 0);
  }
};

// |n| (2 to 4) consecutive vectors of packed weights from |p|: one
// multiple-register load on arm64 for single precision.
template <typename E, int n>
inline void recurrent_load_n(const typename E::T* p, float32x4_t* v) {
  for (int k = 0; k < n; k++)
    v[k] = E::load4(p + 4 * k);
}
#if defined(__aarch64__)
template <>
inline void recurrent_load_n<Fp32Storage, 4>(const float* p, float32x4_t* v) {
  const float32x4x4_t q = vld1q_f32_x4(p);
  v[0] = q.val[0], v[1] = q.val[1], v[2] = q.val[2], v[3] = q.val[3];
}
template <>
inline void recurrent_load_n<Fp32Storage, 3>(const float* p, float32x4_t* v) {
  const float32x4x3_t q = vld1q_f32_x3(p);
  v[0] = q.val[0], v[1] = q.val[1], v[2] = q.val[2];
}
#endif

// recurrent_load_n, then |p| moved past the values read. On arm64 an empty
// asm statement keeps the compiler from merging consecutive advances of one
// pointer into a single step with a copy of the pointer per loop pass:
// each load then advances the pointer itself.
template <typename E, int n>
inline void recurrent_load_advance(const typename E::T*& p, float32x4_t* v) {
  recurrent_load_n<E, n>(p, v);
  p += 4 * n;
#if defined(__aarch64__)
  asm("" : "+r"(p));
#endif
}

// How create_pipeline packed the weights; forward runs only the passes of
// that layout.
// kFp16Arithmetic: half precision in the layout of the half-arithmetic
// passes (RNN and LSTM pack differently for them).
enum class PackedLayout { kNone, kFp32, kBf16, kFp16, kFp16Arithmetic };

// The layout a forward call's input 0 selects: half precision when the
// layer and the option allow it and the input has 16-bit values, else
// bfloat16 for 16-bit values when the option allows it, else single
// precision.
inline PackedLayout recurrent_input_layout(bool support_fp16_storage, const Option& opt,
                                           int elembits) {
  if (support_fp16_storage && opt.use_fp16_storage && elembits == 16)
    return PackedLayout::kFp16;
  if (opt.use_bf16_storage && elembits == 16)
    return PackedLayout::kBf16;
  return PackedLayout::kFp32;
}

// The layout create_pipeline packs for |opt|.
inline PackedLayout recurrent_pipeline_layout(bool support_fp16_storage, const Option& opt) {
  if (support_fp16_storage && opt.use_fp16_storage)
    return PackedLayout::kFp16;
  return opt.use_bf16_storage ? PackedLayout::kBf16 : PackedLayout::kFp32;
}

// 0 when a forward call's input selects the passes of |layout|; -100 before
// any packing, -1 for input of another storage (its values would be read
// with the wrong width).
inline int recurrent_check_layout(PackedLayout layout, bool support_fp16_storage,
                                  const Option& opt, int elembits) {
  if (layout == PackedLayout::kNone)
    return -100;
  const PackedLayout input = recurrent_input_layout(support_fp16_storage, opt, elembits);
  if (layout == PackedLayout::kFp16Arithmetic)
    return input == PackedLayout::kFp16 ? 0 : -1;
  return input == layout ? 0 : -1;
}

template <typename E>
constexpr StateStorage recurrent_state_storage() {
  return std::is_same<E, Fp16Storage>::value   ? StateStorage::kFloat16
         : std::is_same<E, Bf16Storage>::value ? StateStorage::kBfloat16
                                               : StateStorage::kFloat32;
}

// A forward call of an optimised class: checks that input 0 selects the
// packed layout, then runs |run|(E(), bottoms, tops) with the storage type
// E of that layout. The single-blob form goes through one-element vectors.
template <typename Run>
int recurrent_arm_forward(PackedLayout layout, bool support_fp16_storage,
                          const std::vector<Tensor>& bottoms, std::vector<Tensor>& tops,
                          const Option& opt, Run run) {
  if (bottoms.empty() || tops.empty())
    return -1;
  const int ret = recurrent_check_layout(layout, support_fp16_storage, opt, bottoms[0].elembits());
  if (ret != 0)
    return ret;
  if (layout == PackedLayout::kFp16)
    return run(Fp16Storage(), bottoms, tops);
  if (layout == PackedLayout::kBf16)
    return run(Bf16Storage(), bottoms, tops);
  return run(Fp32Storage(), bottoms, tops);
}

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_RECURRENT_ARM_H_
