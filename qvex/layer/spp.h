// SPP (registry index 34): spatial pyramid pooling. Every channel is pooled
// over grids of 1x1, 2x2, 4x4, ... bins into one vector whose length is
// c * (4^L - 1) / 3, level by level (level i: channel 0's bins row by row,
// then channel 1's, ...).
//
//   3x3 input, 2 levels: level 1 windows of 2x2 on a plane bordered by one
//   zero on every side; the top-left average is cell (0, 0) / 4
//
// Parameters: 0 pool_op (0 max, 1 average), 1 pyramid_levels (1 to 15;
// others refused by load_param).
#ifndef QVEX_LAYER_SPP_H_
#define QVEX_LAYER_SPP_H_

#include "qvex/layer.h"

namespace qvex {

class SPP : public Layer {
 public:
  SPP();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int pool_op;
  int pyramid_levels;
};

}  // namespace qvex

#endif  // QVEX_LAYER_SPP_H_
