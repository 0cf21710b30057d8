// Pooling (registry index 21): reduces each channel's plane by the maximum
// or the average over a sliding window, over the whole plane (global), or
// over an adaptive grid of a requested size.
//
//   w 5, window 2, stride 2, border_mode 0 (full)     ->  outw 3, the last
//   window half border; border_mode 1 (explicit)      ->  outw 2
//   adaptive w 5 -> 3: columns [0, 2), [1, 4), [3, 5) (regions overlap)
//
// Parameters: 0 pool_op (0 max, 1 average; others refused by load_param),
// 1 window_w, 11 window_h, 2 step_w, 12 step_h, 3 border_left,
// 14 border_right, 13 border_top, 15 border_bottom, 4 global_reduce,
// 5 border_mode (0 full, 1 explicit, 2/3 same-size with the odd extra at
// the end/start, others none), 6 average_counts_border, 7 adaptive,
// 8 adaptive_w, 18 adaptive_h (-233: the input's size). A window larger than
// the bordered input, windows or strides below 1, negative borders and
// adaptive sizes below 1 are refused with -1.
#ifndef QVEX_LAYER_POOLING_H_
#define QVEX_LAYER_POOLING_H_

#include "qvex/layer.h"

namespace qvex {

class Pooling : public Layer {
 public:
  Pooling();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int pool_op;
  int window_w;
  int window_h;
  int step_w;
  int step_h;
  int border_left;
  int border_right;
  int border_top;
  int border_bottom;
  int global_reduce;
  int border_mode;
  int average_counts_border;
  int adaptive;
  int adaptive_w;
  int adaptive_h;
};

// The border the window paths add to |bottom| on each side, the right and
// bottom ones including the extra amounts |tail_w| and |tail_h| of mode 0;
// |any| when a bordered copy is made at all. Returns 0, or -1 for parameters
// no window can use.
struct PoolingBorder {
  int top = 0, bottom = 0, left = 0, right = 0, tail_w = 0, tail_h = 0;
  bool any = false;
};
int pooling_border(const Pooling& layer, const Tensor& bottom, PoolingBorder* border);

// The value of the border's cells: neutral for the layer's operation.
float pooling_border_value(const Pooling& layer, const Tensor& bottom);

// The border of the window paths: |bordered| is |bottom| with the border of
// the layer's mode (shared when none), made in the input's own layout with
// the workspace allocator. |tail_w| and |tail_h| receive the extra amounts of
// mode 0. Returns 0, -1 for parameters no window can use, or -100.
int make_pooling_border(const Pooling& layer, const Tensor& bottom,
                        Tensor& bordered, const Option& opt, int* tail_w,
                        int* tail_h);

}  // namespace qvex

#endif  // QVEX_LAYER_POOLING_H_
