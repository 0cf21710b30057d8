// ShuffleChannel (registry index 52): the channels seen as |group| groups
// laid one after the other; the output takes one channel from each group in
// turn (reverse: the inverse order).
//
//   c 6, group 3           ->  input channels 0, 2, 4, 1, 3, 5
//   c 6, group 3, reverse  ->  0, 3, 1, 4, 2, 5 (undoes the above)
//
// Parameters: 0 group, 1 reverse. Whole channels move as bytes, so every
// element type is reproduced. A group count below 1 or one that does not
// divide the channels: -100, output untouched. The output is 3-D.
#ifndef QVEX_LAYER_SHUFFLE_CHANNEL_H_
#define QVEX_LAYER_SHUFFLE_CHANNEL_H_

#include "qvex/layer.h"

namespace qvex {

class ShuffleChannel : public Layer {
 public:
  ShuffleChannel();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int group;
  int reverse;
};

}  // namespace qvex

#endif  // QVEX_LAYER_SHUFFLE_CHANNEL_H_
