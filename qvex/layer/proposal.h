// Proposal (registry index 24): region proposals from a proposal head. Nine
// anchors (height-to-width ratios 0.5, 1, 2 times scales 8, 16, 32 of a base
// square) are laid over the feature grid, moved and resized by the
// predicted offsets, clipped to the image, filtered by size, ranked by
// objectness and thinned by suppression.
//
//   anchor_base_size 16, ratio 0.5, scale 8  ->  anchor (-84, -40, 100, 56)
//
// Inputs: scores (channel 9 + q: anchor q's objectness), offsets (channels
// 4q ... 4q + 3: dx, dy, dw, dh of anchor q), image information (height,
// width, scale). Outputs: channel k holds proposal k's x0, y0, x1, y1 in
// image pixels; a second output, when declared, its score. Parameters:
// 0 feature_stride, 1 anchor_base_size, 2 pre_nms_top_n (0 or less: all),
// 3 post_nms_top_n, 4 nms_threshold, 5 min_box_size. Outputs use the
// runtime's own allocation. No survivor: -100. Inputs smaller than their
// layout: -1.
#ifndef QVEX_LAYER_PROPOSAL_H_
#define QVEX_LAYER_PROPOSAL_H_

#include "qvex/layer.h"

namespace qvex {

class Proposal : public Layer {
 public:
  Proposal();

  int load_param(const ParamDict& pd) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  int feature_stride;
  int anchor_base_size;
  int pre_nms_top_n;
  int post_nms_top_n;
  float nms_threshold;
  int min_box_size;

  Tensor anchor_ratios;
  Tensor anchor_scales;
  // Nine rows of x0, y0, x1, y1: ratio index * 3 + scale index.
  Tensor anchors;
};

}  // namespace qvex

#endif  // QVEX_LAYER_PROPOSAL_H_
