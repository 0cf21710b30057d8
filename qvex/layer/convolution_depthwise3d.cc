/*
 * Adds channel groups to the three-dimensional convolution: load_param takes the base geometry
 * first and then validates the group count, which forward hands to the base class's grouped
 * computation.
 */
#include "qvex/layer/convolution_depthwise3d.h"

namespace qvex {

ConvolutionDepthWise3D::ConvolutionDepthWise3D() : group(1) {}

int ConvolutionDepthWise3D::load_param(const ParamDict& pd) {
  const int status = load_geometry(pd);
  group = pd.get_int(7, 1);
  if (status != 0)
    return status;
  if (group < 1 || num_output % group != 0)
    return -100;
  return 0;
}

int ConvolutionDepthWise3D::forward(const Tensor& bottom_blob,
                                    Tensor& top_blob,
                                    const Option& opt) const {
  return forward_grouped(bottom_blob, top_blob, group, opt);
}

}  // namespace qvex
