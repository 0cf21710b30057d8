/*
 * Scalar forms of the header's lane helpers, for leftovers and single coefficients; they must
 * round as the vector forms do.
 */
#include "qvex/layer/arm/int8_neon.h"

#include "qvex/half.h"

namespace qvex {
namespace int8_neon {

float load1(Storage st, const void* p, size_t i) {
  switch (st) {
    case Storage::kFloat32:
      return static_cast<const float*>(p)[i];
    case Storage::kBfloat16:
      return bfloat16_to_float32(static_cast<const uint16_t*>(p)[i]);
    default:
      return float16_to_float32(static_cast<const uint16_t*>(p)[i]);
  }
}

void store1(Storage st, void* p, size_t i, float v) {
  switch (st) {
    case Storage::kFloat32:
      static_cast<float*>(p)[i] = v;
      break;
    case Storage::kBfloat16:
      static_cast<uint16_t*>(p)[i] = float32_to_bfloat16(v);
      break;
    // Covers kHalf and kHalfArithmetic alike, since both hold the same bits. Every lane carries v,
    // so lane 0 is the rounded result.
    default:
      static_cast<uint16_t*>(p)[i] =
          vget_lane_u16(vreinterpret_u16_f16(vcvt_f16_f32(vdupq_n_f32(v))), 0);
  }
}

float to_half_and_back(float v) {
  return vgetq_lane_f32(to_half_and_back(vdupq_n_f32(v)), 0);
}

}  // namespace int8_neon
}  // namespace qvex
