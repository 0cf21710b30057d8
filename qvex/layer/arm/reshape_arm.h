// ReshapeArm: Reshape over packed tensors and 16-bit storage. The result
// takes the packing its packed extent allows; a packed input whose packing
// already suits the target is relabelled, anything else is copied once
// (flattened, then interleaved).
//
//   32-bit c 8 of 2x2 packed by 4, target (4, 1, 0)   ->  shared, w 4, h 1
//   the same, target (16, 2, 1)                        ->  new, elempack 1
//
// The channel-last form (permute 1) runs Reshape on 32-bit words: 16-bit
// scalars travel in their upper halves and come back bit for bit. No
// target shape, or extents that do not multiply to the scalar count: -100.
#ifndef QVEX_LAYER_ARM_RESHAPE_ARM_H_
#define QVEX_LAYER_ARM_RESHAPE_ARM_H_

#include "qvex/layer/reshape.h"

namespace qvex {

class ReshapeArm : public Reshape {
 public:
  ReshapeArm();

  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

 private:
  int forward_channel_last(const Tensor& bottom, Tensor& top, bool path16,
                           const Option& opt) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_RESHAPE_ARM_H_
