// Pooling1D (registry index 82): window, global or adaptive pooling along
// the width of each row of a 2-D tensor (rows are independent sequences).
//
//   w 8, window 3, stride 2, border_mode 0  ->  outw 4; the right border
//   grows by 1 and the last average counts 2 cells
//
// Parameters: 0 pool_op, 1 window_w, 2 step_w, 3 border_left,
// 14 border_right, 4 global_reduce, 5 border_mode, 6 average_counts_border,
// 7 adaptive, 8 adaptive_w, as for Pooling. Refusals (-1) as for Pooling.
#ifndef QVEX_LAYER_POOLING1D_H_
#define QVEX_LAYER_POOLING1D_H_

#include "qvex/layer.h"

namespace qvex {

class Pooling1D : public Layer {
 public:
  Pooling1D();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int pool_op;
  int window_w;
  int step_w;
  int border_left;
  int border_right;
  int global_reduce;
  int border_mode;
  int average_counts_border;
  int adaptive;
  int adaptive_w;
};

}  // namespace qvex

#endif  // QVEX_LAYER_POOLING1D_H_
