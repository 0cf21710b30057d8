// CopyTo (registry index 99): pastes a source tensor into a copy of a
// destination tensor at given offsets. Inputs [destination, source], one
// output.
//
//   destination w 10, h 4, c 3; source w 4, h 2, c 1;
//   start_list [-2, 6], axis_list [1, -1]  ->  rows 2-3, columns 6-9 of
//   channel 0 hold the source
//
// Parameters: 0 offset_w, 1 offset_h, 13 offset_d, 2 offset_c (ints, 0);
// 9 start_list and 11 axis_list (int arrays) replace the offsets when
// start_list is given. A source of the destination's shape is the output
// itself. A source that does not fit at the offsets, more than 4 axes, fewer
// starts than axes, or elements other than 4, 2 or 1 bytes: -1.
#ifndef QVEX_LAYER_COPY_TO_H_
#define QVEX_LAYER_COPY_TO_H_

#include "qvex/layer.h"

namespace qvex {

class CopyTo : public Layer {
 public:
  CopyTo();

  int load_param(const ParamDict& pd) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  int offset_w;
  int offset_h;
  int offset_d;
  int offset_c;
  Tensor start_list;
  Tensor axis_list;
};

}  // namespace qvex

#endif  // QVEX_LAYER_COPY_TO_H_
