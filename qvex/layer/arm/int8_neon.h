// Vector pieces shared by the optimised int8 and activation layers: lane
// loads and stores of the three floating-point storages, round_to_int8 on
// eight lanes, and the placement of an unpacked entry in a packed output.
//
//   float32x4_t v = load4(kHalf, p, i);       // 4 halves widened exactly
//   int8x8_t q = round8_to_int8(v, w);       // same bytes as round_to_int8
//
// Kernel helpers: no checks beyond debug asserts.
#ifndef QVEX_LAYER_ARM_INT8_NEON_H_
#define QVEX_LAYER_ARM_INT8_NEON_H_

#include <stddef.h>
#include <stdint.h>

#include "qvex/layer/arm/neon.h"
#include "qvex/layer/int8.h"
#include "qvex/tensor.h"

namespace qvex {
namespace int8_neon {

// How a floating-point tensor is stored, chosen from the options.
enum class Storage { kFloat32, kBfloat16, kHalf, kHalfArithmetic };

// Whether |t|'s lanes have the width |st| reads (32 or 16 bits): a kernel
// must not read an int8 or 16-bit tensor as single precision.
inline bool storage_matches(Storage st, const Tensor& t) {
  return t.elembits() == (st == Storage::kFloat32 ? 32 : 16);
}

// Lanes |i|..|i| + 3 of a run of the storage's scalars, widened exactly.
inline float32x4_t load4(Storage st, const void* p, size_t i) {
  switch (st) {
    case Storage::kFloat32:
      return vld1q_f32(static_cast<const float*>(p) + i);
    case Storage::kBfloat16:
      return vreinterpretq_f32_u32(
          vshlq_n_u32(vmovl_u16(vld1_u16(static_cast<const uint16_t*>(p) + i)), 16));
    default:
      return vcvt_f32_f16(
          vreinterpret_f16_u16(vld1_u16(static_cast<const uint16_t*>(p) + i)));
  }
}

// Scalar |i| of such a run.
float load1(Storage st, const void* p, size_t i);

// Stores four single-precision values at lanes |i|..|i| + 3: half precision
// rounded to nearest even, bfloat16 truncated.
inline void store4(Storage st, void* p, size_t i, float32x4_t v) {
  switch (st) {
    case Storage::kFloat32:
      vst1q_f32(static_cast<float*>(p) + i, v);
      break;
    case Storage::kBfloat16:
      vst1_u16(static_cast<uint16_t*>(p) + i, vshrn_n_u32(vreinterpretq_u32_f32(v), 16));
      break;
    default:
      vst1_u16(static_cast<uint16_t*>(p) + i, vreinterpret_u16_f16(vcvt_f16_f32(v)));
  }
}

// Scalar |i|, rounded as store4 rounds (the scalar float32_to_float16
// truncates, so half precision goes through the vector conversion).
void store1(Storage st, void* p, size_t i, float v);

// Rounds to the nearest integer with ties away from zero; NaN gives 0,
// overflow saturates (the processor's conversion of an integral value).
inline int32x4_t round_away(float32x4_t v) {
  const float32x4_t t = vrndq_f32(v);
  const float32x4_t frac = vsubq_f32(v, t);  // exact
  const float32x4_t one = vdupq_n_f32(1.f);
  const float32x4_t zero = vdupq_n_f32(0.f);
  const float32x4_t up = vbslq_f32(vcgeq_f32(frac, vdupq_n_f32(0.5f)), one, zero);
  const float32x4_t down = vbslq_f32(vcleq_f32(frac, vdupq_n_f32(-0.5f)), one, zero);
  return vcvtq_s32_f32(vsubq_f32(vaddq_f32(t, up), down));
}

// round_to_int8 of eight lanes: round, narrow with saturation, floor at -127.
inline int8x8_t round8_to_int8(float32x4_t lo, float32x4_t hi) {
  const int16x8_t h = vcombine_s16(vqmovn_s32(round_away(lo)), vqmovn_s32(round_away(hi)));
  return vmax_s8(vqmovn_s16(h), vdup_n_s8(-127));
}

// Rounds to half precision (nearest even) and widens back: what a
// half-precision register holds after an operation.
inline float32x4_t to_half_and_back(float32x4_t v) {
  return vcvt_f32_f16(vcvt_f16_f32(v));
}
float to_half_and_back(float v);

// The entry |e| of a tensor: unit (packed row, channel or element) and lane.
struct Placement {
  int unit;
  int lane;
};
inline Placement place(int e, int elempack) { return {e / elempack, e % elempack}; }

// Byte address of lane |lane| of packed element |j| of unit |unit| of |t|.
inline unsigned char* lane_ptr(const Tensor& t, int unit, size_t j, int lane,
                               size_t lane_bytes) {
  return int8_unit_ptr<unsigned char>(t, unit) + (j * t.elempack + lane) * lane_bytes;
}

// Writes the |count| int8 lanes |q| of entries e0.. of packed element |j| to
// their places in |out| (packed by out.elempack).
inline void scatter_int8(const Tensor& out, int e0, size_t j, const int8_t* q,
                         int count) {
  for (int l = 0; l < count; l++) {
    const Placement p = place(e0 + l, out.elempack);
    *reinterpret_cast<int8_t*>(lane_ptr(out, p.unit, j, p.lane, 1)) = q[l];
  }
}

// The output elempack of the int8-producing kernels for an input elempack
// of 4: 8 when packing is on and the packed count is even.
inline int int8_pack_for_pack4(bool use_packing_layout, int units) {
  return use_packing_layout && units % 2 == 0 ? 8 : 1;
}

}  // namespace int8_neon
}  // namespace qvex

#endif  // QVEX_LAYER_ARM_INT8_NEON_H_
