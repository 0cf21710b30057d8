// Reshape (registry index 27): gives a tensor a new shape of one to four
// dimensions, keeping its scalars in logical order (channel, depth, row,
// column); with permute 1 the shapes are read channel-last instead.
//
//   3-D (4, 3, 2), target w -1, h 2, c 0  ->  (6, 2, 2), sharing the data
//   2-D w 3, h 2, target w 6, permute 1   ->  the scalars column by column
//
// Parameters: 0 target_w, 1 target_h, 11 target_d, 2 target_c (-233 absent,
// 0 keep the input's extent, -1 infer), 3 permute. target_d counts only
// with target_c. No target, or extents that do not multiply to the scalar
// count: -100.
#ifndef QVEX_LAYER_RESHAPE_H_
#define QVEX_LAYER_RESHAPE_H_

#include "qvex/layer.h"

namespace qvex {

class Reshape : public Layer {
 public:
  Reshape();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int target_w;
  int target_h;
  int target_d;
  int target_c;
  int permute;
  int target_dims;

 protected:
  // The target extents for an input of those unpacked extents and scalar
  // count; false when they do not multiply to |total| or are not positive.
  bool resolve_shape(const Tensor& bottom, int unpacked_outer, long long total,
                     int* outw, int* outh, int* outd, int* outc) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_RESHAPE_H_
