// ConvolutionDepthWise3D (registry index 85): the grouped form of
// Convolution3D (qvex/layer/convolution3d.h). The channels split into
// |group| groups, each convolved into num_output / group output channels;
// with group equal to both channel counts every channel has its own kernel.
//
//   8 channels, group 2, num_output 4: output 3 reads inputs 4..7
//
// Parameters: those of Convolution3D, with 7 group (1). load_param also
// refuses (-100) a group below 1 or not dividing num_output.
//
// Weights: num_output x channels / group x maxk floats, output channel,
// input channel of the group, kernel position (outermost first), then
// num_output raw floats of bias when bias_term.
//
// forward: as Convolution3D.
#ifndef QVEX_LAYER_CONVOLUTION_DEPTHWISE3D_H_
#define QVEX_LAYER_CONVOLUTION_DEPTHWISE3D_H_

#include "qvex/layer/convolution3d.h"

namespace qvex {

class ConvolutionDepthWise3D : public Convolution3D {
 public:
  ConvolutionDepthWise3D();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int group;
};

}  // namespace qvex

#endif  // QVEX_LAYER_CONVOLUTION_DEPTHWISE3D_H_
