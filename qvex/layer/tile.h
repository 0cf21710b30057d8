// Tile (registry index 37): repeat_list a tensor along its axes.
//
//   2-D w 3, h 2, repeat_list [2, 3]  ->  w 9, h 4 (rows 2-3 repeat 0-1)
//   3-D input, repeat_list [1, 1, 1]  ->  the input itself
//
// Parameters: 0 axis, 1 tile_count (repeat_list along axis), 2 repeat_list
// (int array aligned with the innermost axes; replaces the other two when
// given). Moves 4-byte elements. A negative count is refused (-1).
#ifndef QVEX_LAYER_TILE_H_
#define QVEX_LAYER_TILE_H_

#include "qvex/layer.h"

namespace qvex {

class Tile : public Layer {
 public:
  Tile();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int axis;
  int tile_count;
  Tensor repeat_list;
};

}  // namespace qvex

#endif  // QVEX_LAYER_TILE_H_
