// The three storage forms of the float paths as the vector kernels read and
// write them; arithmetic is single precision in all of them. Loads widen
// exactly; stores narrow bfloat16 by dropping the low 16 bits and half to
// nearest even (the processor's conversion, in vectors and single values).
#ifndef QVEX_LAYER_ARM_FLOAT_STORAGE_H_
#define QVEX_LAYER_ARM_FLOAT_STORAGE_H_

#include <stdint.h>

#include "qvex/half.h"
#include "qvex/layer/arm/neon.h"

namespace qvex {
namespace storage {

struct Fp32 {
  using T = float;
  static float32x4_t load4(const T* p) { return vld1q_f32(p); }
  static float load1(const T* p) { return *p; }
  static void store4(T* p, float32x4_t v) { vst1q_f32(p, v); }
  static void store1(T* p, float v) { *p = v; }
};

struct Bf16 {
  using T = uint16_t;
  static float32x4_t load4(const T* p) {
    return vreinterpretq_f32_u32(vshlq_n_u32(vmovl_u16(vld1_u16(p)), 16));
  }
  static float load1(const T* p) { return bfloat16_to_float32(*p); }
  static void store4(T* p, float32x4_t v) {
    vst1_u16(p, vshrn_n_u32(vreinterpretq_u32_f32(v), 16));
  }
  static void store1(T* p, float v) { *p = float32_to_bfloat16(v); }
};

struct Fp16 {
  using T = uint16_t;
  static float32x4_t load4(const T* p) {
    return vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(p)));
  }
  static float load1(const T* p) { return float16_to_float32(*p); }
  static void store4(T* p, float32x4_t v) {
    vst1_u16(p, vreinterpret_u16_f16(vcvt_f16_f32(v)));
  }
  static void store1(T* p, float v) {
    *p = vget_lane_u16(vreinterpret_u16_f16(vcvt_f16_f32(vdupq_n_f32(v))), 0);
  }
};

}  // namespace storage
}  // namespace qvex

#endif  // QVEX_LAYER_ARM_FLOAT_STORAGE_H_
