// DetectionOutput (registry index 49): decodes a single-shot detector's box
// offsets against its prior boxes, keeps per class the candidates above the
// confidence threshold, suppresses overlaps per class, merges and ranks the
// classes and writes one row per detection: label, score, xmin, ymin, xmax,
// ymax (labels from 1; class 0 is the background).
//
// Inputs: locations (dx, dy, dw, dh per prior), confidences and priors (as
// PriorBox writes them: boxes, then their variances), read as flat float
// arrays. num_classes -233 selects the class-major layout: one confidence
// row per class (the class count is the confidences' h), priors of four
// values each (their count is the priors' h) and the variances from the
// parameters.
//
// Parameters: 0 num_classes, 1 nms_threshold, 2 nms_top_k, 3 keep_top_k,
// 4 confidence_threshold, 5-8 variance_x, variance_y, variance_w,
// variance_h. No detection leaves an empty output (result 0). Inputs too
// small for the layout, fewer than one class, or negative top-k limits are
// refused (-1).
#ifndef QVEX_LAYER_DETECTION_OUTPUT_H_
#define QVEX_LAYER_DETECTION_OUTPUT_H_

#include "qvex/layer.h"

namespace qvex {

class DetectionOutput : public Layer {
 public:
  DetectionOutput();

  int load_param(const ParamDict& pd) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  int num_classes;
  float nms_threshold;
  int nms_top_k;
  int keep_top_k;
  float confidence_threshold;
  float variance_x;
  float variance_y;
  float variance_w;
  float variance_h;
};

namespace internal {

// Writes |boxes| with |scores| as six-column detection rows (label plus
// |label_offset|) into |top|, which is released when there is none. 0 or
// -100.
template <typename Box>
int WriteDetections(const std::vector<Box>& boxes,
                    const std::vector<float>& scores, int label_offset,
                    Tensor& top, Allocator* allocator);

}  // namespace internal
}  // namespace qvex

#endif  // QVEX_LAYER_DETECTION_OUTPUT_H_
