// ROIPooling (registry index 28), PSROIPooling (index 60) and ROIAlign
// (index 61): one region of interest of a feature map pooled into
// pooled_width x pooled_height cells per channel, by the maximum over
// integer bins, by position-sensitive averages (each output cell reads its
// own input channel) or by averages of bilinear samples.
//
//   ROIPooling of a 4x4 map, ROI (0, 0, 3, 3), 2x2 cells  ->  the maxima of
//       the four quadrants
//   PSROIPooling, 2x2 cells, output_channels 3             ->  needs exactly 12
//       input channels (-1 otherwise)
//
// Inputs: the feature map (3-D) and the ROI, whose first four floats are
// x1, y1, x2, y2 (an ROI of fewer floats: -1). Parameters: 0 pooled_width,
// 1 pooled_height, 2 spatial_scale; PSROIPooling 3 output_channels; ROIAlign
// 3 sampling_ratio (0 or less: adaptive), 4 aligned, 5 version (0 or 1;
// others refused at load time). Bilinear samples reaching the last row or
// column take that row or column.
#ifndef QVEX_LAYER_ROI_POOLING_H_
#define QVEX_LAYER_ROI_POOLING_H_

#include "qvex/layer.h"

namespace qvex {

class ROIPooling : public Layer {
 public:
  ROIPooling();

  int load_param(const ParamDict& pd) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  int pooled_width;
  int pooled_height;
  float spatial_scale;
};

class PSROIPooling : public Layer {
 public:
  PSROIPooling();

  int load_param(const ParamDict& pd) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  int pooled_width;
  int pooled_height;
  float spatial_scale;
  int output_channels;
};

class ROIAlign : public Layer {
 public:
  ROIAlign();

  int load_param(const ParamDict& pd) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  int pooled_width;
  int pooled_height;
  float spatial_scale;
  int sampling_ratio;
  bool aligned;
  int version;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ROI_POOLING_H_
