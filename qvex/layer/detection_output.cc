/*
 * Turns a detector's raw outputs into ranked detection rows. forward checks that the three blobs
 * hold as many floats as the layout reads, decodes every prior once into a scratch blob, then
 * takes each class past the background through threshold, sort, truncation and suppression. The
 * survivors of all classes are merged, sorted again and cut to keep_top_k before WriteDetections
 * copies them out. Boxes and scores travel as parallel lists, so each sort or truncation must
 * treat both alike.
 */
#include "qvex/layer/detection_output.h"

#include <math.h>

#include "qvex/layer/detection_ranking.h"

namespace qvex {

namespace internal {

template <typename Box>
int WriteDetections(const std::vector<Box>& boxes,
                    const std::vector<float>& scores, int label_offset,
                    Tensor& top, Allocator* allocator) {
  // Releasing drops rows left from an earlier run, so the caller sees result 0 with an empty blob.
  if (boxes.empty()) {
    top.release();
    return 0;
  }
  top.create_2d(6, static_cast<int>(boxes.size()), 4u, allocator);
  if (top.empty())
    return -100;
  for (size_t r = 0; r < boxes.size(); r++) {
    float* row = top.ptr<float>() + 6 * r;
    row[0] = static_cast<float>(boxes[r].label + label_offset);
    // Taken from the parallel list even for ScoredBox, which carries a score of its own, so
    // |scores| must be as long as |boxes|.
    row[1] = scores[r];
    row[2] = boxes[r].xmin;
    row[3] = boxes[r].ymin;
    row[4] = boxes[r].xmax;
    row[5] = boxes[r].ymax;
  }
  return 0;
}

// The template body lives in this file, so each box type that other files link against needs an
// instantiation here.
template int WriteDetections(const std::vector<LabeledBox>&,
                             const std::vector<float>&, int, Tensor&, Allocator*);
template int WriteDetections(const std::vector<ScoredBox>&,
                             const std::vector<float>&, int, Tensor&, Allocator*);

}  // namespace internal

DetectionOutput::DetectionOutput()
    : num_classes(0),
      nms_threshold(0.05f),
      nms_top_k(300),
      keep_top_k(100),
      confidence_threshold(0.5f),
      variance_x(0.1f),
      variance_y(0.1f),
      variance_w(0.2f),
      variance_h(0.2f) {
  one_blob_only = false;
  support_inplace = false;
}

int DetectionOutput::load_param(const ParamDict& pd) {
  num_classes = pd.get_int(0, 0);
  nms_threshold = pd.get_float(1, 0.05f);
  nms_top_k = pd.get_int(2, 300);
  keep_top_k = pd.get_int(3, 100);
  confidence_threshold = pd.get_float(4, 0.5f);
  variance_x = pd.get_float(5, 0.1f);
  variance_y = pd.get_float(6, 0.1f);
  variance_w = pd.get_float(7, 0.2f);
  variance_h = pd.get_float(8, 0.2f);
  return 0;
}

int DetectionOutput::forward(const std::vector<Tensor>& bottom_blobs,
                             std::vector<Tensor>& top_blobs,
                             const Option& opt) const {
  // Negative limits are refused here because truncate_to ignores them and would leave the lists
  // uncut.
  if (bottom_blobs.size() < 3 || top_blobs.empty() || nms_top_k < 0 ||
      keep_top_k < 0)
    return -1;
  const Tensor& location = bottom_blobs[0];
  const Tensor& confidence = bottom_blobs[1];
  const Tensor& prior = bottom_blobs[2];
  for (const Tensor* t : {&location, &confidence, &prior})
    if (t->empty() || t->elemsize != 4 || t->elempack != 1)
      return -1;
  const bool class_major = num_classes == -233;
  const int classes = class_major ? confidence.h : num_classes;
  const long long priors = class_major ? prior.h : prior.w / 4;
  if (classes < 1 || priors < 1)
    return -1;
  const size_t location_size = location.total(), confidence_size = confidence.total(),
               prior_size = prior.total();
  // The variances start at prior.w, not at 4 * priors, hence the sum: a row of 10 holds 2 priors
  // and needs 10 + 8 = 18 floats.
  if (location_size < 4ULL * priors ||
      confidence_size < static_cast<unsigned long long>(classes) * priors ||
      prior_size < (class_major ? 4ULL * priors : static_cast<size_t>(prior.w) + 4ULL * priors))
    return -1;

  const float* loc = location.ptr<const float>();
  const float* conf = confidence.ptr<const float>();
  const float* pb = prior.ptr<const float>();
  const float* pv = class_major ? nullptr : pb + prior.w;
  // With 3 classes and 2 priors, the score of prior 0 for class 1 is conf[2] class-major and
  // conf[1] prior-major.
  auto score = [&](long long p, int c) {
    return class_major ? conf[c * priors + p] : conf[p * classes + c];
  };

  Tensor decoded;
  decoded.create_2d(4, static_cast<int>(priors), 4u, opt.workspace_allocator);
  if (decoded.empty())
    return -100;
  // Every prior is decoded: a prior whose background is dominant has no
  // class above the threshold unless the scores are not normalised, and
  // then its box is still its own.
  for (long long p = 0; p < priors; p++) {
    const float* b = pb + 4 * p;
    const float* d = loc + 4 * p;
    const float vx = class_major ? variance_x : pv[4 * p];
    const float vy = class_major ? variance_y : pv[4 * p + 1];
    const float vw = class_major ? variance_w : pv[4 * p + 2];
    const float vh = class_major ? variance_h : pv[4 * p + 3];
    const float pw = b[2] - b[0], ph = b[3] - b[1];
    const float pcx = (b[0] + b[2]) * 0.5f, pcy = (b[1] + b[3]) * 0.5f;
    // Offsets are relative to the prior's size: x 0..10 with variance 0.1 and dx 2 puts the centre
    // at 5 + 10 * 0.2 = 7. A size offset of 0 keeps the prior's size, as exp(0) is 1.
    const float cx = pcx + pw * (vx * d[0]), cy = pcy + ph * (vy * d[1]);
    const float hw = pw * expf(vw * d[2]) * 0.5f, hh = ph * expf(vh * d[3]) * 0.5f;
    float* out = decoded.ptr<float>() + 4 * p;
    out[0] = cx - hw, out[1] = cy - hh, out[2] = cx + hw, out[3] = cy + hh;
  }

  std::vector<LabeledBox> merged;
  std::vector<float> merged_scores;
  for (int c = 1; c < classes; c++) {
    std::vector<LabeledBox> boxes;
    std::vector<float> scores;
    for (long long p = 0; p < priors; p++) {
      const float s = score(p, c);
      if (s > confidence_threshold) {
        const float* d = decoded.ptr<const float>() + 4 * p;
        boxes.push_back({d[0], d[1], d[2], d[3], c});
        scores.push_back(s);
      }
    }
    // An empty list must not reach the sort: with right = -1 its pivot index is 0, which would be
    // read from an empty vector.
    if (boxes.empty())
      continue;
    sort_by_score_descending(boxes, scores, 0, static_cast<int>(boxes.size()) - 1);
    // Cutting before suppression bounds the pairwise comparisons per class; a limit of 0 leaves
    // the class without boxes.
    truncate_to(boxes, nms_top_k);
    truncate_to(scores, nms_top_k);
    for (int k : suppress_overlaps(boxes, nms_threshold)) {
      merged.push_back(boxes[k]);
      merged_scores.push_back(scores[k]);
    }
  }
  if (!merged.empty())
    sort_by_score_descending(merged, merged_scores, 0, static_cast<int>(merged.size()) - 1);
  truncate_to(merged, keep_top_k);
  truncate_to(merged_scores, keep_top_k);
  return internal::WriteDetections(merged, merged_scores, 0, top_blobs[0],
                                   opt.blob_allocator);
}

}  // namespace qvex
