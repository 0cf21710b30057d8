// PriorBox (registry index 48): the default boxes of one feature map of a
// single-shot detector, and their variances.
//
//   feature map 1x1, image 300x300, min_box_sizes {30}, center_offset 0.5
//       ->  row 0: 0.45, 0.45, 0.55, 0.55; row 1: 0.1, 0.1, 0.2, 0.2
//   aspect_ratios {2}: three boxes per position with flip_ratios, two without
//
// Parameters: 0 min_box_sizes, 1 max_box_sizes, 2 aspect_ratios (float
// arrays), 3-6 variance_x, variance_y, variance_w, variance_h, 7 flip_ratios,
// 8 clip_to_unit, 9 image_width, 10 image_height (-233: the second input's),
// 11 step_x, 12 step_y (-233: derived), 13 center_offset, 14 ceil_steps,
// 15 center_on_step_minus_one. With one input, both image sizes -233 and no
// max_box_sizes, sizes are fractions of the image (relative mode, no
// variance row). Inputs: the feature map and optionally the image; only
// their w and h are read.
//
// Refused (-1): max_box_sizes neither empty nor as long as min_box_sizes,
// the relative mode without aspect ratios, and image sizes to be taken from
// a second input that is missing.
#ifndef QVEX_LAYER_PRIOR_BOX_H_
#define QVEX_LAYER_PRIOR_BOX_H_

#include "qvex/layer.h"

namespace qvex {

class PriorBox : public Layer {
 public:
  PriorBox();

  int load_param(const ParamDict& pd) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  Tensor min_box_sizes;
  Tensor max_box_sizes;
  Tensor aspect_ratios;
  float variance_x;
  float variance_y;
  float variance_w;
  float variance_h;
  int flip_ratios;
  int clip_to_unit;
  int image_width;
  int image_height;
  float step_x;
  float step_y;
  float center_offset;
  bool ceil_steps;
  bool center_on_step_minus_one;
};

}  // namespace qvex

#endif  // QVEX_LAYER_PRIOR_BOX_H_
