// Packing (registry index 62): regroups the scalars of the packed axis (w of
// 1-D, h of 2-D, c of 3-D and 4-D tensors) into elements of |target_pack|
// lanes, keeping every scalar's logical position.
//
//   c = 8, elempack 1  --target_pack 4-->  c = 2, elempack 4
//   c = 6, elempack 1  --target_pack 4-->  unchanged (6 % 4 != 0), unless
//                                          pad_partial_pack rounds c up to 2
//
// Parameters: 0 target_pack (default 1), 1 pad_partial_pack (0), 2..5 stored
// and unused. The conversion moves lanes of any byte width.
#ifndef QVEX_LAYER_PACKING_H_
#define QVEX_LAYER_PACKING_H_

#include "qvex/layer.h"

namespace qvex {

class Packing : public Layer {
 public:
  Packing();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int target_pack;
  int pad_partial_pack;
  int reserved_params[4];
};

}  // namespace qvex

#endif  // QVEX_LAYER_PACKING_H_
