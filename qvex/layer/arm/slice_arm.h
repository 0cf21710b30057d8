// SliceArm: Slice over packed tensors and 16-bit storage. Along the packed
// axis each output takes the packing of its own length; the input is
// unpacked at most once, and only down to the smallest output packing.
//
//   32-bit c 8 packed by 4, slices (4, 2, 2) on axis 0  ->  elempack 4
//   (c 1), then elempack 1 (c 2) twice, from one unpacking of the input
//
// Splits along other axes keep the input's packing. Lanes other than 16 and
// 32 bits go through Slice unpacked.
#ifndef QVEX_LAYER_ARM_SLICE_ARM_H_
#define QVEX_LAYER_ARM_SLICE_ARM_H_

#include "qvex/layer/slice.h"

namespace qvex {

class SliceArm : public Slice {
 public:
  SliceArm();

  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_SLICE_ARM_H_
