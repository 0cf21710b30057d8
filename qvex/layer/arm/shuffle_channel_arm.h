// ShuffleChannelArm: ShuffleChannel over tensors packed by 4 (32-bit lanes)
// or 4 and 8 (16-bit lanes), moving lanes directly for 2, 3 and 4 groups
// (an odd channel count included for 2) and through an unpacked copy
// otherwise. One group shares the input.
//
//   32-bit c 3 packed by 4, group 2  ->  scalar channels 0, 6, 1, 7, ..., 5,
//                                        11, still packed by 4
//   32-bit c 2 packed by 4, group 8  ->  the generic shuffle of 8 channels,
//                                        packed back to 4
//
// Like the generic class, a group count below 1 or one that does not
// divide the scalar channels is -100 on every path.
#ifndef QVEX_LAYER_ARM_SHUFFLE_CHANNEL_ARM_H_
#define QVEX_LAYER_ARM_SHUFFLE_CHANNEL_ARM_H_

#include "qvex/layer/shuffle_channel.h"

namespace qvex {

class ShuffleChannelArm : public ShuffleChannel {
 public:
  ShuffleChannelArm();

  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_SHUFFLE_CHANNEL_ARM_H_
