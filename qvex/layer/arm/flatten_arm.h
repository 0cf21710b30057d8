// FlattenArm: Flatten whose result stays packed (4 or 8 lanes) whenever the
// scalar count allows, so a following packed layer needs no conversion. A
// 1-D input, and an unpacked 2-D one that can be packed, are relabelled
// without a copy.
//
//   float 3-D w 3, h 2, c 2 (12 scalars), packing on -> w 3, elempack 4
//   float 3-D w 3, h 3, c 1 (9 scalars)              -> w 9, elempack 1
//
// The flat order is Flatten's: channel, depth, row, column, lanes unpacked.
#ifndef QVEX_LAYER_ARM_FLATTEN_ARM_H_
#define QVEX_LAYER_ARM_FLATTEN_ARM_H_

#include "qvex/layer/flatten.h"

namespace qvex {

class FlattenArm : public Flatten {
 public:
  FlattenArm();

  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_FLATTEN_ARM_H_
