// Choices the optimised data-movement layers share: whether a tensor takes
// the 16-bit lane path, which packing a result of a given unpacked extent
// gets, and the scratch Option for intermediate conversions.
//
//   bool half = shape_arm::takes_16bit_path(*this, bottom, opt);
//   int p = shape_arm::output_pack(half, *this, opt, 12);  // 4 (or 1 unpacked)
//
// Pure functions of their arguments; any thread.
#ifndef QVEX_LAYER_ARM_SHAPE_ARM_H_
#define QVEX_LAYER_ARM_SHAPE_ARM_H_

#include "qvex/layer.h"
#include "qvex/layer/arm/neon.h"

namespace qvex {
namespace shape_arm {

// 16-bit lanes travel as 16-bit data only when half-precision storage (with
// the layer's support) or bfloat16 storage is on; anything else is moved in
// 32-bit lanes.
inline bool takes_16bit_path(const Layer& layer, const Tensor& t,
                             const Option& opt) {
  return t.elembits() == 16 &&
         ((layer.support_fp16_storage && opt.use_fp16_storage) ||
          opt.use_bf16_storage);
}

// The packing of a result whose packed axis holds |extent| scalars: 8 only
// for 16-bit lanes with half-precision arithmetic, 4 when it divides, else 1.
inline int output_pack(bool path16, const Layer& layer, const Option& opt,
                       int extent) {
  if (!opt.use_packing_layout)
    return 1;
  if (path16 && layer.support_fp16_storage && opt.use_fp16_arithmetic &&
      extent % 8 == 0)
    return 8;
  return extent % 4 == 0 ? 4 : 1;
}

// Intermediate tensors come from the caller's workspace allocator.
inline Option scratch_option(const Option& opt) {
  Option scratch = opt;
  scratch.blob_allocator = opt.workspace_allocator;
  return scratch;
}

// Transposes four vectors in place: lane k of v[j] becomes lane j of v[k].
// Turns four packed elements into four runs of one lane each, and back.
inline void transpose4x4(float32x4_t v[4]) {
  const float32x4x2_t a = vtrnq_f32(v[0], v[1]);
  const float32x4x2_t b = vtrnq_f32(v[2], v[3]);
  v[0] = vcombine_f32(vget_low_f32(a.val[0]), vget_low_f32(b.val[0]));
  v[1] = vcombine_f32(vget_low_f32(a.val[1]), vget_low_f32(b.val[1]));
  v[2] = vcombine_f32(vget_high_f32(a.val[0]), vget_high_f32(b.val[0]));
  v[3] = vcombine_f32(vget_high_f32(a.val[1]), vget_high_f32(b.val[1]));
}

}  // namespace shape_arm
}  // namespace qvex

#endif  // QVEX_LAYER_ARM_SHAPE_ARM_H_
