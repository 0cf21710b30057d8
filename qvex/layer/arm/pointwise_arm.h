// What the optimised pointwise layers share: the choice of storage path, and
// run walkers that apply a four-lane operation in blocks of 16, 8 and 4
// values and a scalar one to the remainder, for each storage type.
//
//   switch (select_storage_path(*this, t, opt)) {
//     case StoragePath::kFp32:
//       run_lanes<Fp32Lanes>(p, n, [](float32x4_t v) { return vabsq_f32(v); },
//                            [](float x) { return fabsf(x); });
//   ...
//
// 16-bit storage is widened to single precision for the operation and
// narrowed back: bfloat16 by truncation, half precision to nearest even.
#ifndef QVEX_LAYER_ARM_POINTWISE_ARM_H_
#define QVEX_LAYER_ARM_POINTWISE_ARM_H_

#include <stddef.h>
#include <stdint.h>

#include "qvex/layer.h"
#include "qvex/layer/arm/neon.h"

namespace qvex {

enum class StoragePath {
  kFp32,
  kBf16,
  // Half precision computed in single precision (widen, compute, narrow).
  kFp16Storage,
  // Half precision computed in half precision (use_fp16_arithmetic).
  kFp16Arithmetic,
  kInt8,
};

// The first path that applies: half precision when the layer and the Option
// take it and the tensor holds 16-bit values, then bfloat16 for 16-bit
// values, then int8 for 8-bit values, else single precision.
inline StoragePath select_storage_path(const Layer& layer, const Tensor& t,
                                       const Option& opt) {
  const int bits = t.elembits();
  if (layer.support_fp16_storage && opt.use_fp16_storage && bits == 16)
    return opt.use_fp16_arithmetic ? StoragePath::kFp16Arithmetic
                                   : StoragePath::kFp16Storage;
  if (opt.use_bf16_storage && bits == 16)
    return StoragePath::kBf16;
  if (bits == 8)
    return StoragePath::kInt8;
  return StoragePath::kFp32;
}

// Single precision round to nearest even into half precision, as the
// vector conversion does.
inline uint16_t float32_to_float16_nearest(float f) {
  return vget_lane_u16(vreinterpret_u16_f16(vcvt_f16_f32(vdupq_n_f32(f))), 0);
}

inline float float16_to_float32_exact(uint16_t h) {
  return vgetq_lane_f32(vcvt_f32_f16(vreinterpret_f16_u16(vdup_n_u16(h))), 0);
}

// Storage policies: Scalar is the stored type.
struct Fp32Lanes {
  using Scalar = float;
  static float32x4_t load(const float* p) { return vld1q_f32(p); }
  static void store(float* p, float32x4_t v) { vst1q_f32(p, v); }
  static float widen(float x) { return x; }
  static float narrow(float x) { return x; }
};

struct Bf16Lanes {
  using Scalar = uint16_t;
  static float32x4_t load(const uint16_t* p) {
    return vreinterpretq_f32_u32(vshlq_n_u32(vmovl_u16(vld1_u16(p)), 16));
  }
  static void store(uint16_t* p, float32x4_t v) {
    vst1_u16(p, vshrn_n_u32(vreinterpretq_u32_f32(v), 16));
  }
  static float widen(uint16_t x) {
    return vgetq_lane_f32(
        vreinterpretq_f32_u32(vshlq_n_u32(vmovl_u16(vdup_n_u16(x)), 16)), 0);
  }
  static uint16_t narrow(float x) {
    return vget_lane_u16(vshrn_n_u32(vreinterpretq_u32_f32(vdupq_n_f32(x)), 16), 0);
  }
};

struct Fp16Lanes {
  using Scalar = uint16_t;
  static float32x4_t load(const uint16_t* p) {
    return vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(p)));
  }
  static void store(uint16_t* p, float32x4_t v) {
    vst1_u16(p, vreinterpret_u16_f16(vcvt_f16_f32(v)));
  }
  static float widen(uint16_t x) { return float16_to_float32_exact(x); }
  static uint16_t narrow(float x) { return float32_to_float16_nearest(x); }
};

// Applies |op4| to the |n| values at |p| four at a time (unrolled to 16)
// and |tail| to the last n % 4.
template <typename S, typename Op4, typename Tail>
void run_lanes(typename S::Scalar* p, size_t n, Op4 op4, Tail tail) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const float32x4_t a = S::load(p + i), b = S::load(p + i + 4);
    const float32x4_t c = S::load(p + i + 8), d = S::load(p + i + 12);
    S::store(p + i, op4(a));
    S::store(p + i + 4, op4(b));
    S::store(p + i + 8, op4(c));
    S::store(p + i + 12, op4(d));
  }
  for (; i + 8 <= n; i += 8) {
    const float32x4_t a = S::load(p + i), b = S::load(p + i + 4);
    S::store(p + i, op4(a));
    S::store(p + i + 4, op4(b));
  }
  for (; i + 4 <= n; i += 4)
    S::store(p + i, op4(S::load(p + i)));
  for (; i < n; i++)
    p[i] = S::narrow(tail(S::widen(p[i])));
}

// Calls f(pointer, count, entry) for every run of values sharing one
// per-entry parameter block: each packed row of a 2-D tensor and each
// channel of a 3-D or 4-D one (the entry's parameters start at
// entry * elempack). 1-D tensors have a parameter per scalar and are not
// walked here.
template <typename T, typename F>
void for_each_entry_run(const Tensor& t, F f) {
  if (t.dims == 2) {
    const size_t n = static_cast<size_t>(t.w) * t.elempack;
    for (int i = 0; i < t.h; i++)
      f(static_cast<T*>(t.data) + n * i, n, i);
    return;
  }
  const size_t n = static_cast<size_t>(t.w) * t.h * t.d * t.elempack;
  for (int q = 0; q < t.c; q++)
    f(t.channel_ptr<T>(q), n, q);
}

// Per-entry operations take two parameter vectors |a| and |b| (the same
// one where a layer has only one): op(lanes, a lanes, b lanes) and
// tail(x, a, b) for the elempack-1 remainder. The parameters of lane k of
// packed entry q sit at q * elempack + k.
template <typename S, typename Op, typename Tail>
void run_entry(typename S::Scalar* p, size_t n, int elempack, const float* a,
               const float* b, int q, Op op, Tail tail) {
  if (elempack == 1) {
    const float32x4_t ka = vdupq_n_f32(a[q]), kb = vdupq_n_f32(b[q]);
    const float sa = a[q], sb = b[q];
    run_lanes<S>(p, n, [&](float32x4_t x) { return op(x, ka, kb); },
                 [&](float x) { return tail(x, sa, sb); });
    return;
  }
  if (elempack == 4) {
    const float32x4_t ka = vld1q_f32(a + q * 4), kb = vld1q_f32(b + q * 4);
    for (size_t i = 0; i + 4 <= n; i += 4)
      S::store(p + i, op(S::load(p + i), ka, kb));
    return;
  }
  const float32x4_t ka0 = vld1q_f32(a + q * 8), ka1 = vld1q_f32(a + q * 8 + 4);
  const float32x4_t kb0 = vld1q_f32(b + q * 8), kb1 = vld1q_f32(b + q * 8 + 4);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    S::store(p + i, op(S::load(p + i), ka0, kb0));
    S::store(p + i + 4, op(S::load(p + i + 4), ka1, kb1));
  }
}

// Runs a per-entry operation over every value of |t| (1 to 4 dimensions);
// scalar i of a 1-D tensor takes parameter i whatever the packing.
template <typename S, typename Op, typename Tail>
void run_per_entry(const Tensor& t, const float* a, const float* b, Op op,
                   Tail tail) {
  using T = typename S::Scalar;
  if (t.dims == 1) {
    T* p = static_cast<T*>(t.data);
    const size_t n = static_cast<size_t>(t.w) * t.elempack;
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
      S::store(p + i, op(S::load(p + i), vld1q_f32(a + i), vld1q_f32(b + i)));
    for (; i < n; i++)
      p[i] = S::narrow(tail(S::widen(p[i]), a[i], b[i]));
    return;
  }
  for_each_entry_run<T>(t, [&](T* p, size_t n, int q) {
    run_entry<S>(p, n, t.elempack, a, b, q, op, tail);
  });
}

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_POINTWISE_ARM_H_
