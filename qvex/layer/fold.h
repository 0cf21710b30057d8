// Unfold (registry index 96) and Fold (index 95): an image and the matrix
// of its sliding patches. Unfold writes one row per (channel, patch row,
// patch column) and one column per patch position; Fold adds every patch
// element back onto a plane (overlaps sum) and cuts the margins away.
//
//   Unfold 4x4, patch 2, strides 2  ->  4x4 matrix; row 1 holds plane
//       elements (0, 1), (0, 3), (2, 1), (2, 3)
//   Fold of that matrix, folded_w 4 ->  the plane again
//
// Parameters (defaults in brackets; a default naming another parameter takes
// its value): 1 patch_w [0], 11 patch_h [patch_w], 2 dilation_x [1],
// 12 dilation_y [dilation_x], 3 stride_x [1], 13 stride_y [stride_x],
// 4 margin_left [0], 15 margin_right [margin_left], 14 margin_top
// [margin_left], 16 margin_bottom [margin_top]; Fold 20 folded_w [0],
// 21 folded_h [folded_w]; Unfold 18 margin_value [0]. Unfold margins of -233
// (-234) on all four sides are worked out so that the patches cover the
// plane, the odd element going to the bottom and right (top and left).
//
// Patch sizes, strides and dilations below 1, a Fold plane width below 1,
// a Fold input whose width is not cols x rows, and a margined plane smaller
// than the patch extent are refused (-1). Unpacked 32-bit floats.
#ifndef QVEX_LAYER_FOLD_H_
#define QVEX_LAYER_FOLD_H_

#include "qvex/layer.h"

namespace qvex {

// The parameters both layers read.
class PatchLayer : public Layer {
 public:
  PatchLayer();

  int load_param(const ParamDict& pd) override;

  int patch_w;
  int patch_h;
  int dilation_x;
  int dilation_y;
  int stride_x;
  int stride_y;
  int margin_left;
  int margin_right;
  int margin_top;
  int margin_bottom;
  int folded_w;
  int folded_h;
  float margin_value;

 protected:
  bool has_margins() const;
  // Patch geometry is usable (sizes, strides, dilations at least 1).
  bool valid_patch() const;
};

class Unfold : public PatchLayer {
 public:
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
};

class Fold : public PatchLayer {
 public:
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_FOLD_H_
