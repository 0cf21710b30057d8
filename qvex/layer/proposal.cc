/*
 * Turns per-anchor scores and offsets into a short list of image boxes. The constructor sets the
 * ratios and scales, load_param builds the anchor table from them, and forward needs that table,
 * so load_param must have succeeded first. forward decodes a box for each anchor and cell, drops
 * small ones, sorts the rest by score, cuts the list, suppresses overlaps and copies out the
 * survivors. Boxes and scores live in two parallel lists that must keep the same order and length
 * up to the output.
 */
#include "qvex/layer/proposal.h"

#include <math.h>

#include "qvex/layer/detection_ranking.h"

namespace qvex {

Proposal::Proposal()
    : feature_stride(16),
      anchor_base_size(16),
      pre_nms_top_n(6000),
      post_nms_top_n(300),
      nms_threshold(0.7f),
      min_box_size(16) {
  one_blob_only = false;
  support_inplace = false;
  anchor_ratios.create_1d(3, 4u, nullptr);
  anchor_scales.create_1d(3, 4u, nullptr);
  // A failed allocation cannot be returned from here; the tensor stays empty and load_param
  // reports -100.
  if (!anchor_ratios.empty() && !anchor_scales.empty()) {
    const float ratios[3] = {0.5f, 1.f, 2.f}, scales[3] = {8.f, 16.f, 32.f};
    for (int k = 0; k < 3; k++) {
      anchor_ratios.ptr<float>()[k] = ratios[k];
      anchor_scales.ptr<float>()[k] = scales[k];
    }
  }
}

int Proposal::load_param(const ParamDict& pd) {
  feature_stride = pd.get_int(0, 16);
  anchor_base_size = pd.get_int(1, 16);
  pre_nms_top_n = pd.get_int(2, 6000);
  post_nms_top_n = pd.get_int(3, 300);
  nms_threshold = pd.get_float(4, 0.7f);
  min_box_size = pd.get_int(5, 16);
  if (anchor_ratios.empty() || anchor_scales.empty())
    return -100;
  const int n_ratios = anchor_ratios.w, n_scales = anchor_scales.w;
  anchors.create_2d(4, n_ratios * n_scales, 4u, nullptr);
  if (anchors.empty())
    return -100;
  const float b = static_cast<float>(anchor_base_size);
  // Every anchor is centred on the middle of the base square, at 8 for size 16.
  const float c = b * 0.5f;
  for (int i = 0; i < n_ratios; i++) {
    const float r = anchor_ratios.ptr<const float>()[i];
    // Rounding comes before scaling: base 16 and ratio 0.5 give 22.6, so 23 wide, then 11.5, so 12
    // high. Scale 8 makes that 184 x 96.
    const float rw = roundf(b / sqrtf(r));
    const float rh = roundf(rw * r);
    for (int j = 0; j < n_scales; j++) {
      const float s = anchor_scales.ptr<const float>()[j];
      const float hw = (s * rw) * 0.5f, hh = (s * rh) * 0.5f;
      float* row = anchors.ptr<float>() + 4 * (i * n_scales + j);
      row[0] = c - hw, row[1] = c - hh, row[2] = c + hw, row[3] = c + hh;
    }
  }
  return 0;
}

int Proposal::forward(const std::vector<Tensor>& bottom_blobs,
                      std::vector<Tensor>& top_blobs, const Option&) const {
  if (bottom_blobs.size() < 3 || top_blobs.empty() || anchors.empty())
    return -1;
  const Tensor& scores = bottom_blobs[0];
  const Tensor& offsets = bottom_blobs[1];
  const Tensor& info = bottom_blobs[2];
  // The anchor count comes from the table, and the channel checks below depend on it.
  const int A = anchors.h;
  const int W = scores.w, H = scores.h;
  for (const Tensor* t : {&scores, &offsets, &info})
    if (t->empty() || t->elemsize != 4 || t->elempack != 1)
      return -1;
  if (scores.dims != 3 || offsets.dims != 3 || scores.c < 2 * A ||
      offsets.c < 4 * A || offsets.w != W || offsets.h != H || info.total() < 3)
    return -1;
  const float image_h = info.ptr<const float>()[0];
  const float image_w = info.ptr<const float>()[1];
  const float image_scale = info.ptr<const float>()[2];

  Tensor decoded;
  // One channel per anchor, one row of four corners per cell.
  decoded.create_3d(4, W * H, A, 4u, nullptr);
  if (decoded.empty())
    return -100;
  const float stride = static_cast<float>(feature_stride);
  for (int q = 0; q < A; q++) {
    const float* a = anchors.ptr<const float>() + 4 * q;
    const float aw = a[2] - a[0], ah = a[3] - a[1];
    const float* dx = offsets.channel_ptr<const float>(4 * q);
    const float* dy = offsets.channel_ptr<const float>(4 * q + 1);
    const float* dw = offsets.channel_ptr<const float>(4 * q + 2);
    const float* dh = offsets.channel_ptr<const float>(4 * q + 3);
    float* out = decoded.channel_ptr<float>(q);
    // by and bx slide the anchor's top left corner over the grid by one stride per cell; its size
    // stays the same.
    float by = a[1];
    for (int i = 0; i < H; i++) {
      float bx = a[0];
      for (int j = 0; j < W; j++) {
        const int k = i * W + j;
        // Offsets are relative to the anchor's size: the 184 wide anchor centred at 8 with dx 0.5
        // moves to 8 + 92 = 100.
        const float cx = (bx + aw * 0.5f) + aw * dx[k];
        const float cy = (by + ah * 0.5f) + ah * dy[k];
        // The exponential keeps sizes from going negative, and an offset of 0 leaves the anchor's
        // size unchanged.
        const float pw = aw * expf(dw[k]), ph = ah * expf(dh[k]);
        float* box = out + 4 * k;
        // Corners are limited to pixel indices, 0 to size - 1. A box wholly outside collapses onto
        // the border and is left to the size filter.
        box[0] = fmaxf(fminf(cx - pw * 0.5f, image_w - 1.f), 0.f);
        box[1] = fmaxf(fminf(cy - ph * 0.5f, image_h - 1.f), 0.f);
        box[2] = fmaxf(fminf(cx + pw * 0.5f, image_w - 1.f), 0.f);
        box[3] = fmaxf(fminf(cy + ph * 0.5f, image_h - 1.f), 0.f);
        bx += stride;
      }
      by += stride;
    }
  }

  // The minimum is scaled like the image: 16 at scale 1.5 requires 24 pixels on both sides.
  const float min_size = static_cast<float>(min_box_size) * image_scale;
  std::vector<ProposalBox> boxes;
  std::vector<float> box_scores;
  for (int q = 0; q < A; q++) {
    // Only the second group of A channels is read as scores.
    const float* s = scores.channel_ptr<const float>(A + q);
    const float* out = decoded.channel_ptr<const float>(q);
    for (int k = 0; k < W * H; k++) {
      const float* b = out + 4 * k;
      // Corners are inclusive here, so x0 10 and x1 25 count as 16 pixels.
      if (b[2] - b[0] + 1.f >= min_size && b[3] - b[1] + 1.f >= min_size) {
        boxes.push_back({b[0], b[1], b[2], b[3]});
        box_scores.push_back(s[k]);
      }
    }
  }
  // With no boxes the last index would be -1, so the sort is skipped.
  if (!boxes.empty())
    sort_by_score_descending(boxes, box_scores, 0, static_cast<int>(boxes.size()) - 1);
  if (pre_nms_top_n > 0) {
    // The lists are sorted, so cutting the tail keeps the best. Both are cut alike because the
    // kept indices address both.
    truncate_to(boxes, pre_nms_top_n);
    truncate_to(box_scores, pre_nms_top_n);
  }
  std::vector<int> kept = suppress_overlaps(boxes, nms_threshold);
  // A limit of 0 or less gives n 0; 300 with 412 kept gives 300.
  const int n = post_nms_top_n < static_cast<int>(kept.size())
                    ? (post_nms_top_n > 0 ? post_nms_top_n : 0)
                    : static_cast<int>(kept.size());
  Tensor& top = top_blobs[0];
  top.create_3d(4, 1, n, 4u, nullptr);
  if (top.empty())
    return -100;
  for (int k = 0; k < n; k++) {
    const ProposalBox& b = boxes[kept[k]];
    float* row = top.channel_ptr<float>(k);
    row[0] = b.x0, row[1] = b.y0, row[2] = b.x1, row[3] = b.y1;
  }
  if (top_blobs.size() >= 2) {
    Tensor& top_scores = top_blobs[1];
    top_scores.create_3d(1, 1, n, 4u, nullptr);
    if (top_scores.empty())
      return -100;
    for (int k = 0; k < n; k++)
      top_scores.channel_ptr<float>(k)[0] = box_scores[kept[k]];
  }
  return 0;
}

}  // namespace qvex
