/*
 * Convolves float sequences along the width of a 2-D tensor by handing the arithmetic to the
 * shared grouped routines with a group count of 1. load_param has to run before load_model, whose
 * read sizes and early exit depend on the parameters. The two forward overloads end in the same
 * gathering_forward call and differ in where weights, bias, output count and kernel width come
 * from: the loaded members, or the input blobs. convolution1d_direct stands apart from the layer
 * and works on tensors its caller has already padded and allocated.
 */
#include "qvex/layer/convolution1d.h"

#include "qvex/layer/activation_params.h"
#include "qvex/layer/convolution_shared.h"

namespace qvex {

Convolution1D::Convolution1D()
    : num_output(0), kernel_w(0), dilation_w(1), stride_w(1), pad_left(0),
      pad_right(0), pad_value(0.f), bias_term(0), weight_data_size(0),
      activation_type(0), dynamic_weight(0) {
  one_blob_only = true;
  support_inplace = false;
}

int Convolution1D::load_param(const ParamDict& pd) {
  num_output = pd.get_int(0, 0);
  kernel_w = pd.get_int(1, 0);
  dilation_w = pd.get_int(2, 1);
  stride_w = pd.get_int(3, 1);
  pad_left = pd.get_int(4, 0);
  pad_right = pd.get_int(15, pad_left);
  pad_value = pd.get_float(18, 0.f);
  bias_term = pd.get_int(5, 0);
  weight_data_size = pd.get_int(6, 0);
  activation_type = pd.get_int(9, 0);
  activation_params = pd.get_array(10, Tensor());
  dynamic_weight = pd.get_int(19, 0);
  // Dynamic weights arrive as extra input blobs, so the layer can no longer be run through the
  // single-blob form.
  if (dynamic_weight)
    one_blob_only = false;
  // Stride and dilation come from the parameters in either mode. The output count and kernel width
  // are checked only for static weights, because otherwise the weight blob's shape supplies them.
  if (stride_w < 1 || dilation_w < 1)
    return -100;
  if (!dynamic_weight && (num_output < 1 || kernel_w < 1))
    return -100;
  if (!fused_activation_params_valid(activation_type, activation_params))
    return -100;
  return 0;
}

int Convolution1D::load_model(const ModelBin& mb) {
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

// Takes the kernel width as an argument because with dynamic weights it is the width of the weight
// blob, not the member.
LayerGeometry Convolution1D::geometry(int kw) const {
  LayerGeometry geo;
  geo.axes = 1;
  geo.kernel[0] = kw;
  geo.dilation[0] = dilation_w;
  geo.stride[0] = stride_w;
  geo.pad_start[0] = pad_left;
  geo.pad_end[0] = pad_right;
  geo.pad_value = pad_value;
  return geo;
}

int Convolution1D::pad_input(const Tensor& in, Tensor& padded, int kw,
                             const Option& opt) const {
  const LayerGeometry geo = geometry(kw);
  // With one axis, the address of in.w serves as the one-element array of input sizes.
  const SpatialPads pads =
      input_padding(1, geo.pad_start, geo.pad_end, &in.w, geo.kernel,
                    geo.dilation, geo.stride);
  return pad_input_by(in, padded, 1, pads, pad_value, opt);
}

int Convolution1D::pad_input(const Tensor& in, Tensor& padded,
                             const Option& opt) const {
  return pad_input(in, padded, kernel_w, opt);
}

int Convolution1D::forward(const Tensor& bottom_blob, Tensor& top_blob,
                           const Option& opt) const {
  // An empty bias tensor stands for no bias.
  return gathering_forward(bottom_blob, top_blob, weight_data,
                           bias_term ? bias_data : Tensor(), 1, num_output,
                           geometry(kernel_w), activation_type,
                           activation_params, opt);
}

int Convolution1D::forward(const std::vector<Tensor>& bottom_blobs,
                           std::vector<Tensor>& top_blobs,
                           const Option& opt) const {
  if (bottom_blobs.size() < (bias_term ? 3u : 2u) || top_blobs.empty())
    return -1;
  const Tensor& w = bottom_blobs[1];
  const Tensor weights = flatten_blob(w, opt);
  if (weights.empty())
    return -100;
  Tensor bias;
  if (bias_term) {
    bias = flatten_blob(bottom_blobs[2], opt);
    if (bias.empty())
      return -100;
  }
  // The output count and kernel width are read from the shaped blob w, since the flattened copy no
  // longer carries them.
  return gathering_forward(bottom_blobs[0], top_blobs[0], weights, bias, 1,
                           w.c, geometry(w.w), activation_type,
                           activation_params, opt);
}

void convolution1d_direct(const Tensor& bottom_blob,
                          Tensor& top_blob,
                          const Tensor& weight_data,
                          const Tensor& bias_data,
                          int kernel_w,
                          int stride_w,
                          int dilation_w,
                          int activation_type,
                          const Tensor& activation_params) {
  ConvolutionShape s;
  s.w = bottom_blob.w;
  // Each row is a channel here, so the step between channels is the row width: with w 10, input
  // channel 2 starts at float 20.
  s.in_cstep = bottom_blob.w;
  s.outw = top_blob.w;
  s.out_cstep = top_blob.w;
  s.kernel_w = kernel_w;
  s.dilation_w = dilation_w;
  s.stride_w = stride_w;
  const int num_input = bottom_blob.h;
  grouped_convolution_direct(
      bottom_blob.ptr<const float>(), top_blob.ptr<float>(),
      weight_data.ptr<const float>(),
      bias_data.empty() ? nullptr : bias_data.ptr<const float>(), 1, num_input,
      top_blob.h, s, activation_type, activation_params.ptr<const float>());
}

}  // namespace qvex
