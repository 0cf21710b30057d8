/*
 * Convolves float volumes over width, height and depth, leaving padding and arithmetic to the
 * shared gathering_forward. load_geometry fills the members that load_model and geometry() later
 * read, so the parameters must be loaded before the weights. At run time forward goes through
 * forward_grouped with one group, which combines the stored weights, the optional bias and the
 * packed geometry into a single call.
 */
#include "qvex/layer/convolution3d.h"

#include "qvex/layer/activation_params.h"
#include "qvex/layer/convolution_shared.h"

namespace qvex {

Convolution3D::Convolution3D()
    : num_output(0), kernel_w(0), kernel_h(0), kernel_d(0), dilation_w(1),
      dilation_h(1), dilation_d(1), stride_w(1), stride_h(1), stride_d(1),
      pad_left(0), pad_right(0), pad_top(0), pad_bottom(0), pad_front(0),
      pad_behind(0), pad_value(0.f), bias_term(0), weight_data_size(0),
      activation_type(0) {
  one_blob_only = true;
  support_inplace = false;
}

// The order of the reads matters, because many defaults are members set a few lines earlier. A
// model giving only kernel_w 3 gets a 3x3x3 kernel. With pad_left 1 and pad_top 2 given, right,
// front and behind become 1 and bottom becomes 2.
int Convolution3D::load_geometry(const ParamDict& pd) {
  num_output = pd.get_int(0, 0);
  kernel_w = pd.get_int(1, 0);
  kernel_h = pd.get_int(11, kernel_w);
  kernel_d = pd.get_int(21, kernel_w);
  dilation_w = pd.get_int(2, 1);
  dilation_h = pd.get_int(12, dilation_w);
  dilation_d = pd.get_int(22, dilation_w);
  stride_w = pd.get_int(3, 1);
  stride_h = pd.get_int(13, stride_w);
  stride_d = pd.get_int(23, stride_w);
  pad_left = pd.get_int(4, 0);
  pad_right = pd.get_int(15, pad_left);
  pad_top = pd.get_int(14, pad_left);
  pad_bottom = pd.get_int(16, pad_top);
  pad_front = pd.get_int(24, pad_left);
  pad_behind = pd.get_int(17, pad_front);
  pad_value = pd.get_float(18, 0.f);
  bias_term = pd.get_int(5, 0);
  weight_data_size = pd.get_int(6, 0);
  activation_type = pd.get_int(9, 0);
  activation_params = pd.get_array(10, Tensor());
  // Runs after the defaults are filled in, so a bad width value that was inherited by height or
  // depth is refused as well.
  if (num_output < 1 || kernel_w < 1 || kernel_h < 1 || kernel_d < 1 ||
      stride_w < 1 || stride_h < 1 || stride_d < 1 || dilation_w < 1 ||
      dilation_h < 1 || dilation_d < 1)
    return -100;
  if (!fused_activation_params_valid(activation_type, activation_params))
    return -100;
  return 0;
}

int Convolution3D::load_param(const ParamDict& pd) {
  return load_geometry(pd);
}

int Convolution3D::load_model(const ModelBin& mb) {
  weight_data = as_flat(mb.load(weight_data_size, 0));
  // An empty tensor is how a failed load shows; the layer then reports -100 and does not go on to
  // the bias.
  if (weight_data.empty())
    return -100;
  if (bias_term) {
    bias_data = as_flat(mb.load(num_output, 1));
    if (bias_data.empty())
      return -100;
  }
  return 0;
}

// Slot 0 is width, 1 height and 2 depth in each array. The slots must agree across the arrays, or
// a stride or padding would be applied to another axis.
LayerGeometry Convolution3D::geometry() const {
  LayerGeometry geo;
  geo.axes = 3;
  geo.kernel[0] = kernel_w;
  geo.kernel[1] = kernel_h;
  geo.kernel[2] = kernel_d;
  geo.dilation[0] = dilation_w;
  geo.dilation[1] = dilation_h;
  geo.dilation[2] = dilation_d;
  geo.stride[0] = stride_w;
  geo.stride[1] = stride_h;
  geo.stride[2] = stride_d;
  geo.pad_start[0] = pad_left;
  geo.pad_start[1] = pad_top;
  geo.pad_start[2] = pad_front;
  geo.pad_end[0] = pad_right;
  geo.pad_end[1] = pad_bottom;
  geo.pad_end[2] = pad_behind;
  geo.pad_value = pad_value;
  return geo;
}

// Only the group count is left to the caller; weights, bias, output count and geometry come from
// the members.
int Convolution3D::forward_grouped(const Tensor& bottom_blob, Tensor& top_blob,
                                   int group, const Option& opt) const {
  // Padding of a 4-D tensor works unpacked.
  Option unpacked = opt;
  unpacked.use_packing_layout = false;
  return gathering_forward(bottom_blob, top_blob, weight_data,
                           bias_term ? bias_data : Tensor(), group, num_output,
                           geometry(), activation_type, activation_params,
                           unpacked);
}

int Convolution3D::forward(const Tensor& bottom_blob, Tensor& top_blob,
                           const Option& opt) const {
  return forward_grouped(bottom_blob, top_blob, 1, opt);
}

}  // namespace qvex
