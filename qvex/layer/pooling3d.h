// Pooling3D (registry index 86): window, global or adaptive pooling over
// the width, height and depth of each channel of a 4-D tensor.
//
//   adaptive average of a 2x2x2 region holding 1 ... 8  ->  4.5
//   border_mode 3 with one cell of same-size padding per axis -> left, top
//   and front borders 1
//
// Parameters: as Pooling per axis (0 pool_op; 1/11/21 window w/h/d; 2/12/22
// steps; 3/14/13/15/23/16 left/right/top/bottom/front/back borders;
// 4 global_reduce; 5 border_mode; 6 average_counts_border; 7 adaptive;
// 8/18/28 adaptive w/h/d, -233 the input's size). Refusals (-1) as for
// Pooling.
#ifndef QVEX_LAYER_POOLING3D_H_
#define QVEX_LAYER_POOLING3D_H_

#include "qvex/layer.h"

namespace qvex {

class Pooling3D : public Layer {
 public:
  Pooling3D();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int pool_op;
  int window_w, window_h, window_d;
  int step_w, step_h, step_d;
  int border_left, border_right, border_top, border_bottom, border_front, border_behind;
  int global_reduce;
  int border_mode;
  int average_counts_border;
  int adaptive;
  int adaptive_w, adaptive_h, adaptive_d;
};

}  // namespace qvex

#endif  // QVEX_LAYER_POOLING3D_H_
