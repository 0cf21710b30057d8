/*
 * Runs the grouped transposed convolution along tensor rows, where height plays the part of the
 * channels. load_param fills the fields from which load_model takes its sizes, and both forwards
 * end in transposed_forward with a one-axis geometry. The single-input forward uses the stored
 * weights; the multi-input one reorders weights given as a blob and takes kernel width and outputs
 * per group from that blob.
 */
#include "qvex/layer/deconvolution_depthwise1d.h"

#include <limits.h>

#include "qvex/layer/activation_params.h"
#include "qvex/layer/convolution_shared.h"

namespace qvex {

DeconvolutionDepthWise1D::DeconvolutionDepthWise1D()
    : num_output(0), kernel_w(0), dilation_w(1), stride_w(1), pad_left(0),
      pad_right(0), output_pad_right(0), output_w(0), bias_term(0),
      weight_data_size(0), group(1), activation_type(0), dynamic_weight(0) {
  one_blob_only = true;
  support_inplace = false;
}

// pad_right falls back to pad_left, so pad_left has to be read first; id 4 = -233 alone puts the
// same code on both ends.
int DeconvolutionDepthWise1D::load_param(const ParamDict& pd) {
  num_output = pd.get_int(0, 0);
  kernel_w = pd.get_int(1, 0);
  dilation_w = pd.get_int(2, 1);
  stride_w = pd.get_int(3, 1);
  pad_left = pd.get_int(4, 0);
  pad_right = pd.get_int(15, pad_left);
  output_pad_right = pd.get_int(18, 0);
  output_w = pd.get_int(20, 0);
  bias_term = pd.get_int(5, 0);
  weight_data_size = pd.get_int(6, 0);
  group = pd.get_int(7, 1);
  activation_type = pd.get_int(9, 0);
  activation_params = pd.get_array(10, Tensor());
  dynamic_weight = pd.get_int(28, 0);
  if (dynamic_weight)
    one_blob_only = false;
  if (stride_w < 1 || dilation_w < 1)
    return -100;
  // Kernel width and output count may stay 0 with dynamic weights, since the blob supplies them.
  if (!dynamic_weight && (num_output < 1 || kernel_w < 1))
    return -100;
  if (output_pad_right < 0)
    return -100;
  // The first test guards the modulo against group 0. A num_output of 0 passes for any positive
  // group.
  if (group < 1 || num_output % group != 0)
    return -100;
  if (!fused_activation_params_valid(activation_type, activation_params))
    return -100;
  return 0;
}

int DeconvolutionDepthWise1D::load_model(const ModelBin& mb) {
  if (dynamic_weight)
    return 0;
  weight_data = as_flat(mb.load(weight_data_size, 0));
  if (weight_data.empty())
    return -100;
  if (bias_term) {
    bias_data = as_flat(mb.load(num_output, 1));
    if (bias_data.empty())
      return -100;
  }
  return 0;
}

// Only index 0 is filled, matching axes = 1. The kernel width is passed in so that the width of a
// weight blob can take the place of kernel_w.
LayerGeometry DeconvolutionDepthWise1D::geometry(int kw) const {
  LayerGeometry geo;
  geo.axes = 1;
  geo.kernel[0] = kw;
  geo.dilation[0] = dilation_w;
  geo.stride[0] = stride_w;
  geo.pad_start[0] = pad_left;
  geo.pad_end[0] = pad_right;
  geo.output_pad[0] = output_pad_right;
  geo.requested[0] = output_w;
  return geo;
}

int DeconvolutionDepthWise1D::forward(const Tensor& bottom_blob,
                                      Tensor& top_blob,
                                      const Option& opt) const {
  return transposed_forward(bottom_blob, top_blob, weight_data,
                            bias_term ? bias_data : Tensor(), group,
                            num_output,
                            geometry(kernel_w), activation_type,
                            activation_params, opt);
}

int DeconvolutionDepthWise1D::forward(const std::vector<Tensor>& bottom_blobs,
                             std::vector<Tensor>& top_blobs,
                             const Option& opt) const {
  if (bottom_blobs.size() < (bias_term ? 3u : 2u) || top_blobs.empty())
    return -1;
  const Tensor& in = bottom_blobs[0];
  const Tensor& w = bottom_blobs[1];
  if (!takes_input(in, 1))
    return -1;
  // Guards the int product w.h * group used as the output count below.
  if (static_cast<long long>(w.h) * group > INT_MAX)
    return -100;
  const Tensor flat = flatten_blob(w, opt);
  if (flat.empty())
    return -100;
  // The blob holds outputs per group in h and the kernel in w, one place lower than in the
  // two-dimensional layer. With 4 input rows, group 2 and w.h 2, each group has 2 input rows and
  // the layer makes 4 output rows.
  const Tensor weights =
      reorder_input_major(flat, group, in.h / group, w.h, w.w, opt);
  if (weights.empty())
    return -100;
  Tensor bias;
  if (bias_term) {
    bias = flatten_blob(bottom_blobs[2], opt);
    if (bias.empty())
      return -100;
  }
  return transposed_forward(in, top_blobs[0], weights, bias, group, w.h * group,
                            geometry(w.w), activation_type, activation_params,
                            opt);
}

}  // namespace qvex
