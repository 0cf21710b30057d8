// ExpandDims (registry index 45): adds an axis of extent 1; the output
// shares the input's data wherever the reshape allows.
//
//   2-D w 4, h 3, axes [-1]   ->  3-D w 1, h 4, c 3
//   1-D w 5, axes [0, 1]      ->  3-D w 1, h 5, c 1
//   any 4-D input             ->  unchanged
//
// Parameters: 0 insert_w, 1 insert_h, 11 insert_d, 2 insert_c (flags),
// 3 axes (int array of positions in the output; replaces the flags).
#ifndef QVEX_LAYER_EXPAND_DIMS_H_
#define QVEX_LAYER_EXPAND_DIMS_H_

#include "qvex/layer.h"

namespace qvex {

class ExpandDims : public Layer {
 public:
  ExpandDims();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int insert_w;
  int insert_h;
  int insert_d;
  int insert_c;
  Tensor axes;
};

}  // namespace qvex

#endif  // QVEX_LAYER_EXPAND_DIMS_H_
