// PixelShuffleArm: PixelShuffle over packed tensors and 16-bit storage.
// Edge 2 in mode 0 is moved directly: the four lanes of a pack-4 input
// channel are the four block positions of one output channel, so packed
// elements turn into output blocks by a lane transpose. Other edges and
// modes run on an unpacked copy and give an unpacked result.
//
//   32-bit c 4 packed by 4 (16 channels), r 2, packing on  ->  one channel
//       packed by 4; packing off                           ->  4 unpacked
//   r 3, any packing                                       ->  unpacked
//
// The result packing: 32-bit lanes 4 when use_packing_layout is on and the
// output channel count divides, else 1; 16-bit lanes as the network packs
// them (8 with half-precision arithmetic). An edge below 1: -1.
#ifndef QVEX_LAYER_ARM_PIXEL_SHUFFLE_ARM_H_
#define QVEX_LAYER_ARM_PIXEL_SHUFFLE_ARM_H_

#include "qvex/layer/pixel_shuffle.h"

namespace qvex {

class PixelShuffleArm : public PixelShuffle {
 public:
  PixelShuffleArm();

  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_PIXEL_SHUFFLE_ARM_H_
