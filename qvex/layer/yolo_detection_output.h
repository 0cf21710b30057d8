// YoloDetectionOutput (registry index 56) and Yolov3DetectionOutput (index
// 59): grid detector outputs to detection rows (label + 1, confidence,
// xmin, ymin, xmax, ymax as fractions of the image), ranked across all
// inputs and suppressed across classes.
//
//   YoloDetectionOutput, all-zero input, 20 classes: the class softmax gives
//       0.05 each, label 0 wins, confidence 0.5 x 0.05 = 0.025 everywhere
//   Yolov3DetectionOutput, all-zero input: confidence 1 / 3
//
// Each input holds num_boxes runs of num_classes + 5 channels (dx, dy, dw,
// dh, objectness, class scores); another channel count is refused (-1).
// Parameters: 0 num_classes, 1 num_boxes, 2 confidence_threshold,
// 3 nms_threshold, 4 anchor_sizes; Yolov3DetectionOutput also 5 anchor_mask,
// 6 grid_strides. YoloDetectionOutput normalises the class channels with an
// inner Softmax (made by create_pipeline; without it, -1) and runs in place
// on its first input; Yolov3DetectionOutput takes the raw maximum. Anchor
// indexes or entries beyond their arrays are refused (-1). No detection
// leaves an empty output (result 0).
#ifndef QVEX_LAYER_YOLO_DETECTION_OUTPUT_H_
#define QVEX_LAYER_YOLO_DETECTION_OUTPUT_H_

#include "qvex/layer.h"

namespace qvex {

class YoloDetectionOutput : public Layer {
 public:
  YoloDetectionOutput();
  ~YoloDetectionOutput() override;

  int load_param(const ParamDict& pd) override;
  int create_pipeline(const Option& opt) override;
  int destroy_pipeline(const Option& opt) override;
  int forward_inplace(std::vector<Tensor>& bottom_top_blobs,
                      const Option& opt) const override;

  int num_classes;
  int num_boxes;
  float confidence_threshold;
  float nms_threshold;
  Tensor anchor_sizes;

  Layer* softmax;
};

class Yolov3DetectionOutput : public Layer {
 public:
  Yolov3DetectionOutput();

  int load_param(const ParamDict& pd) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  int num_classes;
  int num_boxes;
  float confidence_threshold;
  float nms_threshold;
  Tensor anchor_sizes;
  Tensor anchor_mask;
  Tensor grid_strides;
};

}  // namespace qvex

#endif  // QVEX_LAYER_YOLO_DETECTION_OUTPUT_H_
