// Squeeze (registry index 44): drops axes of extent 1; the output shares
// the input's data wherever the reshape allows.
//
//   3-D w 1, h 4, c 3, axes [-1]  ->  2-D w 4, h 3
//   3-D w 1, h 1, c 5, drop_w/h/c ->  1-D w 5
//
// Parameters: 0 drop_w, 1 drop_h, 11 drop_d, 2 drop_c (flags), 3 axes (int
// array, outermost axis 0, negative from the end; replaces the flags).
// Dropping every axis leaves a 1-D tensor of extent 1.
#ifndef QVEX_LAYER_SQUEEZE_H_
#define QVEX_LAYER_SQUEEZE_H_

#include "qvex/layer.h"

namespace qvex {

class Squeeze : public Layer {
 public:
  Squeeze();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int drop_w;
  int drop_h;
  int drop_d;
  int drop_c;
  Tensor axes;
};

}  // namespace qvex

#endif  // QVEX_LAYER_SQUEEZE_H_
