// DeconvolutionDepthWise3D (registry index 91): the grouped form of
// Deconvolution3D (qvex/layer/deconvolution3d.h). Input and output channels
// split into |group| groups; each output channel receives from its group's
// input channels only (group = both channel counts: one kernel per channel).
//
//   6 channels, group 3, num_output 3: output 2 receives inputs 4 and 5
//
// Parameters: those of Deconvolution3D, with 7 group (1). load_param also
// refuses (-100) a group below 1 or not dividing num_output.
//
// Weights: num_output x channels / group x maxk floats, output channel,
// input channel of the group, kernel position (outermost first), then
// num_output raw floats of bias when bias_term.
//
// forward: as Deconvolution3D.
#ifndef QVEX_LAYER_DECONVOLUTION_DEPTHWISE3D_H_
#define QVEX_LAYER_DECONVOLUTION_DEPTHWISE3D_H_

#include "qvex/layer/deconvolution3d.h"

namespace qvex {

class DeconvolutionDepthWise3D : public Deconvolution3D {
 public:
  DeconvolutionDepthWise3D();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int group;
};

}  // namespace qvex

#endif  // QVEX_LAYER_DECONVOLUTION_DEPTHWISE3D_H_
