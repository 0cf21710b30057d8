/*
 * Adds grouping to Deconvolution3D: load_param reads group beside the inherited geometry, and
 * forward hands it to the inherited forward_grouped, which does the work.
 */
#include "qvex/layer/deconvolution_depthwise3d.h"

namespace qvex {

DeconvolutionDepthWise3D::DeconvolutionDepthWise3D() : group(1) {}

int DeconvolutionDepthWise3D::load_param(const ParamDict& pd) {
  const int status = load_geometry(pd);
  // Read before the status is looked at, so group is set even when the geometry is refused.
  group = pd.get_int(7, 1);
  if (status != 0)
    return status;
  if (group < 1 || num_output % group != 0)
    return -100;
  return 0;
}

int DeconvolutionDepthWise3D::forward(const Tensor& bottom_blob,
                                    Tensor& top_blob,
                                    const Option& opt) const {
  return forward_grouped(bottom_blob, top_blob, group, opt);
}

}  // namespace qvex
