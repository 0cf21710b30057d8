// CastArm: the Cast layer with vector conversions. Each channel is walked as
// one run of scalars in blocks of 16, 8 and 4, then a scalar remainder.
// float32 -> float16 rounds to nearest even inside blocks (half subnormals,
// infinity from 65520) and toward zero in the remainder, as the scalar
// conversion does; float32 -> bfloat16 rounds to nearest even when the
// processor has bf16 conversion and truncates otherwise. The other pairs
// give the same values as Cast.
#ifndef QVEX_LAYER_ARM_CAST_ARM_H_
#define QVEX_LAYER_ARM_CAST_ARM_H_

#include "qvex/layer/cast.h"

namespace qvex {

class CastArm : public Cast {
 public:
  CastArm();


 protected:
  void convert_channel(const void* in, void* out, size_t n) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_CAST_ARM_H_
