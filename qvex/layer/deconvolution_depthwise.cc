/*
 * Runs the grouped transposed convolution by collecting parameters, weights and geometry and
 * handing them to the shared transposed_forward. load_param has to come first, because load_model
 * takes its sizes from the fields set there, and the single-input forward then reads the weights
 * load_model stored. With dynamic_weight, load_model reads nothing; the multi-input forward takes
 * weights and bias from its inputs, reorders the weights and derives kernel size and output count
 * from the weight blob. deconvolution_depthwise_direct stands apart from the class and runs the
 * scatter alone on tensors the caller has allocated.
 */
#include "qvex/layer/deconvolution_depthwise.h"

#include <limits.h>

#include "qvex/layer/activation_params.h"
#include "qvex/layer/convolution_shared.h"

namespace qvex {

DeconvolutionDepthWise::DeconvolutionDepthWise()
    : num_output(0), kernel_w(0), kernel_h(0), dilation_w(1), dilation_h(1),
      stride_w(1), stride_h(1), pad_left(0), pad_right(0), pad_top(0),
      pad_bottom(0), output_pad_right(0), output_pad_bottom(0), output_w(0),
      output_h(0), bias_term(0), weight_data_size(0), group(1),
      activation_type(0),
      dynamic_weight(0) {
  one_blob_only = true;
  support_inplace = false;
}

// Several defaults are values read just before, so the order of the reads matters: pad_bottom
// falls back to pad_top, which falls back to pad_left. With id 4 = 1 as the only pad given, all
// four sides become 1.
int DeconvolutionDepthWise::load_param(const ParamDict& pd) {
  num_output = pd.get_int(0, 0);
  kernel_w = pd.get_int(1, 0);
  kernel_h = pd.get_int(11, kernel_w);
  dilation_w = pd.get_int(2, 1);
  dilation_h = pd.get_int(12, dilation_w);
  stride_w = pd.get_int(3, 1);
  stride_h = pd.get_int(13, stride_w);
  pad_left = pd.get_int(4, 0);
  pad_right = pd.get_int(15, pad_left);
  pad_top = pd.get_int(14, pad_left);
  pad_bottom = pd.get_int(16, pad_top);
  output_pad_right = pd.get_int(18, 0);
  output_pad_bottom = pd.get_int(19, output_pad_right);
  output_w = pd.get_int(20, 0);
  output_h = pd.get_int(21, output_w);
  bias_term = pd.get_int(5, 0);
  weight_data_size = pd.get_int(6, 0);
  group = pd.get_int(7, 1);
  activation_type = pd.get_int(9, 0);
  activation_params = pd.get_array(10, Tensor());
  dynamic_weight = pd.get_int(28, 0);
  // The weights arrive as an input of their own, so the layer has to be run through the
  // multi-input forward.
  if (dynamic_weight)
    one_blob_only = false;
  if (stride_w < 1 || stride_h < 1 || dilation_w < 1 || dilation_h < 1)
    return -100;
  // Dynamic weights bring the kernel size and the output count with them, so zeros pass here in
  // that mode.
  if (!dynamic_weight && (num_output < 1 || kernel_w < 1 || kernel_h < 1))
    return -100;
  if (output_pad_right < 0 || output_pad_bottom < 0)
    return -100;
  // group is tested before the modulo, which would divide by zero for group 0. num_output 6 with
  // group 4 is refused, since 6 % 4 is 2.
  if (group < 1 || num_output % group != 0)
    return -100;
  if (!fused_activation_params_valid(activation_type, activation_params))
    return -100;
  return 0;
}

int DeconvolutionDepthWise::load_model(const ModelBin& mb) {
  if (dynamic_weight)
    return 0;
  // The weights must be read before the bias, which follows them in the model data.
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

// Index 0 is the width axis and index 1 the height axis. The kernel size is an argument because
// dynamic weights bring their own, which may differ from kernel_w and kernel_h.
LayerGeometry DeconvolutionDepthWise::geometry(int kw, int kh) const {
  LayerGeometry geo;
  geo.axes = 2;
  geo.kernel[0] = kw;
  geo.kernel[1] = kh;
  geo.dilation[0] = dilation_w;
  geo.dilation[1] = dilation_h;
  geo.stride[0] = stride_w;
  geo.stride[1] = stride_h;
  geo.pad_start[0] = pad_left;
  geo.pad_start[1] = pad_top;
  geo.pad_end[0] = pad_right;
  geo.pad_end[1] = pad_bottom;
  geo.output_pad[0] = output_pad_right;
  geo.output_pad[1] = output_pad_bottom;
  geo.requested[0] = output_w;
  geo.requested[1] = output_h;
  return geo;
}

int DeconvolutionDepthWise::crop_output(const Tensor& full, Tensor& top_blob,
                               const Option& opt) const {
  // Only the pads and the requested size are taken from the geometry below, so the kernel size has
  // no influence on the crop.
  const LayerGeometry geo = geometry(kernel_w, kernel_h);
  return crop_transposed_output(full, top_blob, 2, geo.pad_start, geo.pad_end,
                                geo.requested, opt);
}

int DeconvolutionDepthWise::forward(const Tensor& bottom_blob, Tensor& top_blob,
                           const Option& opt) const {
  return transposed_forward(bottom_blob, top_blob, weight_data,
                            bias_term ? bias_data : Tensor(), group,
                            num_output,
                            geometry(kernel_w, kernel_h), activation_type,
                            activation_params, opt);
}

int DeconvolutionDepthWise::forward(const std::vector<Tensor>& bottom_blobs,
                           std::vector<Tensor>& top_blobs,
                           const Option& opt) const {
  if (bottom_blobs.size() < (bias_term ? 3u : 2u) || top_blobs.empty())
    return -1;
  const Tensor& in = bottom_blobs[0];
  const Tensor& w = bottom_blobs[1];
  if (!takes_input(in, 2) || w.dims < 1)
    return -1;
  // The output count w.d * group has to fit an int; the product is formed in 64 bits so that the
  // test itself cannot overflow.
  if (static_cast<long long>(w.d) * group > INT_MAX)
    return -100;
  const Tensor flat = flatten_blob(w, opt);
  if (flat.empty())
    return -100;
  // Exchanges the input and output order inside each group. With group 2, 4 input channels and w.d
  // 3, the kernel of group 1, first input, third output moves from place (1 * 2 + 0) * 3 + 2 = 8
  // to place (1 * 3 + 2) * 2 + 0 = 10.
  const Tensor weights =
      reorder_input_major(flat, group, in.c / group, w.d, w.w * w.h, opt);
  if (weights.empty())
    return -100;
  Tensor bias;
  if (bias_term) {
    bias = flatten_blob(bottom_blobs[2], opt);
    if (bias.empty())
      return -100;
  }
  // num_output is ignored on this path: a blob of d 2 with group 4 gives 8 outputs.
  return transposed_forward(in, top_blobs[0], weights, bias, group, w.d * group,
                            geometry(w.w, w.h), activation_type,
                            activation_params, opt);
}

// All extents are read from the two tensors, so top_blob must already have its full size, and
// group must be at least 1 and divide both channel counts.
void deconvolution_depthwise_direct(const Tensor& bottom_blob, Tensor& top_blob,
                                    const Tensor& weight_data,
                                    const Tensor& bias_data, int kernel_w,
                                    int kernel_h, int stride_w, int stride_h,
                                    int dilation_w, int dilation_h, int group,
                                    int activation_type,
                                    const Tensor& activation_params) {
  ConvolutionShape s;
  s.w = bottom_blob.w;
  s.h = bottom_blob.h;
  s.in_cstep = bottom_blob.cstep;
  s.outw = top_blob.w;
  s.outh = top_blob.h;
  s.out_cstep = top_blob.cstep;
  s.kernel_w = kernel_w;
  s.kernel_h = kernel_h;
  s.dilation_w = dilation_w;
  s.dilation_h = dilation_h;
  s.stride_w = stride_w;
  s.stride_h = stride_h;
  // The depthwise route is the grouped arithmetic with one channel a group.
  grouped_deconvolution_direct(
      bottom_blob.ptr<const float>(), top_blob.ptr<float>(),
      weight_data.ptr<const float>(),
      bias_data.empty() ? nullptr : bias_data.ptr<const float>(), group,
      bottom_blob.c / group, top_blob.c / group, s, activation_type,
      activation_params.ptr<const float>());
}

}  // namespace qvex
