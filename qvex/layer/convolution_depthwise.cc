/*
 * Runs a two-dimensional convolution whose channels are split into groups, in float or in int8.
 * load_model turns float weights into int8 when an int8 scale code is set, and the element size of
 * the stored weights then steers forward to forward_float or forward_quantized. The float path
 * pads and convolves one group at a time, with a special loop for 3x3 depthwise kernels. The int8
 * path quantizes and pads the whole input, sums in integers, and returns to float for bias and
 * activation. load_param must come first, since group, sizes and scale code shape the model reads.
 */
#include "qvex/layer/convolution_depthwise.h"

#include <limits.h>
#include <string.h>

#include "qvex/layer/activation_params.h"
#include "qvex/layer/convolution_shared.h"
#include "qvex/layer/int8.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// |n| copies of the first value of |one|; empty when it has none.
Tensor Replicate(const Tensor& one, int n) {
  Tensor t;
  if (float_count(one) < 1)
    return t;
  t.create_1d(n, 4u, nullptr);
  // Testing t.empty() in the loop condition skips the writes after a failed allocation, so the
  // caller receives an empty tensor.
  for (int i = 0; !t.empty() && i < n; i++)
    t.ptr<float>()[i] = one.ptr<const float>()[0];
  return t;
}

// The first |n| values of |v| in a tensor of their own; empty when |v|
// holds fewer.
Tensor FirstValues(const Tensor& v, int n) {
  Tensor t;
  // A source with more than n values is accepted and the extra ones are ignored.
  if (float_count(v) < static_cast<size_t>(n))
    return t;
  t.create_1d(n, 4u, nullptr);
  if (!t.empty())
    memcpy(t.data, v.data, sizeof(float) * n);
  return t;
}

// |plane| (w x h) into |dst| (dw x dh) at column |left|, row |top|, every
// other cell |value|: what a constant border gives.
void PadPlane(const float* plane, int w, int h, float* dst, int dw, int dh,
              int left, int top, float value) {
  for (int y = 0; y < dh; y++) {
    float* row = dst + static_cast<size_t>(y) * dw;
    // Maps the output row back to its source row. With h 4, top 1 and dh 6, y 0 gives -1 and y 5
    // gives 4, both border rows, while y 1 to 4 copy source rows 0 to 3.
    const int sy = y - top;
    if (sy < 0 || sy >= h) {
      for (int x = 0; x < dw; x++)
        row[x] = value;
      continue;
    }
    for (int x = 0; x < left; x++)
      row[x] = value;
    // Needs left >= 0 and left + w <= dw, or the copy would leave the row. forward_float ensures
    // the second by making dw the sum of w and the two pads.
    memcpy(row + left, plane + static_cast<size_t>(sy) * w, sizeof(float) * w);
    for (int x = left + w; x < dw; x++)
      row[x] = value;
  }
}

// One channel of a 3x3 kernel at unit column stride, a row at a time with
// the nine weights held: each output is summed in the gather's order (the
// bias, then the kernel positions row by row), so the results are those of
// grouped_convolution_direct.
void Depthwise3x3(const float* in, const ConvolutionShape& s, const float* k,
                  float bias, float* out, int activation_type,
                  const float* params) {
  const float k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], k5 = k[5],
              k6 = k[6], k7 = k[7], k8 = k[8];
  const size_t d = static_cast<size_t>(s.dilation_w);
  for (int y = 0; y < s.outh; y++) {
    // The three input rows under the kernel lie dilation_h apart. With w 7, stride_h 2 and
    // dilation_h 1, output row 1 reads from floats 14, 21 and 28. Rows must follow each other
    // without gaps.
    const float* r0 = in + static_cast<size_t>(y) * s.stride_h * s.w;
    const float* r1 = r0 + static_cast<size_t>(s.dilation_h) * s.w;
    const float* r2 = r1 + static_cast<size_t>(s.dilation_h) * s.w;
    float* o = out + static_cast<size_t>(y) * s.outw;
    int x = 0;
    // Sixteen outputs side by side in registers.
    for (; x + 16 <= s.outw; x += 16) {
      // Each kernel position is added to all sixteen sums before the next one starts. Merging or
      // reordering these loops could change float rounding and break the match with the general
      // routine. The furthest read is x + 15 + 2 * d, inside the row because at unit stride outw
      // is w - 2 * d.
      float a[16];
      for (int i = 0; i < 16; i++)
        a[i] = bias;
      for (int i = 0; i < 16; i++)
        a[i] = a[i] + r0[x + i] * k0;
      for (int i = 0; i < 16; i++)
        a[i] = a[i] + r0[x + i + d] * k1;
      for (int i = 0; i < 16; i++)
        a[i] = a[i] + r0[x + i + 2 * d] * k2;
      for (int i = 0; i < 16; i++)
        a[i] = a[i] + r1[x + i] * k3;
      for (int i = 0; i < 16; i++)
        a[i] = a[i] + r1[x + i + d] * k4;
      for (int i = 0; i < 16; i++)
        a[i] = a[i] + r1[x + i + 2 * d] * k5;
      for (int i = 0; i < 16; i++)
        a[i] = a[i] + r2[x + i] * k6;
      for (int i = 0; i < 16; i++)
        a[i] = a[i] + r2[x + i + d] * k7;
      for (int i = 0; i < 16; i++)
        a[i] = a[i] + r2[x + i + 2 * d] * k8;
      for (int i = 0; i < 16; i++)
        o[x + i] = a[i];
    }
    // Takes the outputs left over by the blocks, in the same order of additions: an outw of 35
    // gives two blocks of sixteen and three outputs here.
    for (; x < s.outw; x++) {
      float a = bias;
      a = a + r0[x] * k0;
      a = a + r0[x + d] * k1;
      a = a + r0[x + 2 * d] * k2;
      a = a + r1[x] * k3;
      a = a + r1[x + d] * k4;
      a = a + r1[x + 2 * d] * k5;
      a = a + r2[x] * k6;
      a = a + r2[x + d] * k7;
      a = a + r2[x + 2 * d] * k8;
      o[x] = a;
    }
    // Activation waits until the row is complete, which keeps the summing loops free of calls.
    // Type 0 leaves the sums as they are.
    if (activation_type != 0)
      for (int x = 0; x < s.outw; x++)
        o[x] = apply_fused_activation(activation_type, params, o[x]);
  }
}

}  // namespace

ConvolutionDepthWise::ConvolutionDepthWise()
    : num_output(0), kernel_w(0), kernel_h(0), dilation_w(1), dilation_h(1),
      stride_w(1), stride_h(1), pad_left(0), pad_right(0), pad_top(0),
      pad_bottom(0), pad_value(0.f), bias_term(0), weight_data_size(0),
      group(1), int8_scale_term(0), activation_type(0), dynamic_weight(0) {
  one_blob_only = true;
  support_inplace = false;
}

// Height values default to the width values read just before them, and the right, top and bottom
// pads fall back on pad_left directly or through pad_top, so the reads must keep this order.
int ConvolutionDepthWise::load_param(const ParamDict& pd) {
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
  pad_value = pd.get_float(18, 0.f);
  bias_term = pd.get_int(5, 0);
  weight_data_size = pd.get_int(6, 0);
  group = pd.get_int(7, 1);
  int8_scale_term = pd.get_int(8, 0);
  activation_type = pd.get_int(9, 0);
  activation_params = pd.get_array(10, Tensor());
  dynamic_weight = pd.get_int(19, 0);
  if (dynamic_weight)
    one_blob_only = false;
  if (stride_w < 1 || stride_h < 1 || dilation_w < 1 || dilation_h < 1)
    return -100;
  // With dynamic weights these values may stay 0 here; forward_float checks the ones taken from
  // the weight blob instead.
  if (!dynamic_weight && (num_output < 1 || kernel_w < 1 || kernel_h < 1))
    return -100;
  // The product is formed in 64 bits so that the test itself cannot overflow. forward_quantized
  // relies on it when it computes the kernel area as an int.
  if (static_cast<long long>(kernel_w) * kernel_h > INT_MAX)
    return -100;
  // group is tested first because it is the divisor. A num_output of 0, possible with dynamic
  // weights, passes since 0 % group is 0.
  if (group < 1 || num_output % group != 0)
    return -100;
  if (!fused_activation_params_valid(activation_type, activation_params))
    return -100;
  support_int8_storage = int8_scale_term != 0;
  return 0;
}

// Reads weights, bias, weight scales, input scale and output scale in that order, which has to
// follow the layout of the model data. Which of them are read depends on bias_term and
// int8_scale_term.
int ConvolutionDepthWise::load_model(const ModelBin& mb) {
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
  // Codes 1 and 101 read one weight scale per group, 2 and 102 a single scale repeated for each
  // group. Either way the table ends up with group entries, so later code can index it by group
  // without knowing the code.
  switch (int8_scale_term) {
    case 0:
      return 0;
    case 1:
    case 101:
      weight_data_int8_scales = FirstValues(mb.load(group, 1), group);
      break;
    case 2:
    case 102:
      weight_data_int8_scales = Replicate(mb.load(1, 1), group);
      break;
    default:
      // Any other code leaves the scales undefined.
      return -100;
  }
  bottom_blob_int8_scales = Replicate(mb.load(1, 1), group);
  if (weight_data_int8_scales.empty() || bottom_blob_int8_scales.empty())
    return -100;
  // Codes above 100 ask for int8 output and therefore carry an output scale too.
  if (int8_scale_term > 100) {
    top_blob_int8_scales = Replicate(mb.load(1, 1), group);
    if (top_blob_int8_scales.empty())
      return -100;
  }
  if (weight_data.elemsize != 4)
    return 0;  // stored as int8 already

  // The flat weights are cut into equal runs, one per group: 72 weights in 8 groups give 9 each,
  // and group 2 starts at weight 18.
  const int per_group = weight_data.w / group;
  Tensor quantized;
  quantized.create_1d(per_group * group, 1u, nullptr);
  if (quantized.empty())
    return -100;
  // Packing is switched off so that q.w counts single weights and can be compared with per_group
  // below.
  Option qopt;
  qopt.num_threads = 1;
  qopt.blob_allocator = quantized.allocator;
  qopt.use_packing_layout = false;
  for (int g = 0; g < group; g++) {
    // A view into the float weights, not a copy, so that each group is quantized with its own
    // scale.
    const Tensor slice = Tensor::create_external(
        weight_data.ptr<float>() + static_cast<size_t>(g) * per_group, 1,
        per_group, 1, 1, 1, 4u, 1);
    const Tensor scale = Tensor::create_external(
        weight_data_int8_scales.ptr<float>() + g, 1, 1, 1, 1, 1, 4u, 1);
    Tensor q;
    quantize_to_int8(slice, q, scale, qopt);
    // The copy below takes per_group bytes, so a result of another length must be refused first.
    if (q.empty() || q.w != per_group)
      return -100;
    memcpy(quantized.ptr<int8_t>() + static_cast<size_t>(g) * per_group,
           q.data, per_group);
  }
  // The float weights are replaced only after the last group has succeeded; a failure above leaves
  // them in place.
  weight_data = quantized;
  return 0;
}

// Index 0 is width and 1 is height in each array, the order input_padding is given for two axes.
// The kernel size is an argument so that callers can pass one that differs from the members.
int ConvolutionDepthWise::pad_input(const Tensor& in, Tensor& padded,
                                    int kw, int kh, const Option& opt) const {
  const int starts[2] = {pad_left, pad_top};
  const int ends[2] = {pad_right, pad_bottom};
  const int sizes[2] = {in.w, in.h};
  const int kernels[2] = {kw, kh};
  const int dilations[2] = {dilation_w, dilation_h};
  const int strides[2] = {stride_w, stride_h};
  const SpatialPads pads =
      input_padding(2, starts, ends, sizes, kernels, dilations, strides);
  return pad_input_by(in, padded, 2, pads, pad_value, opt);
}

int ConvolutionDepthWise::pad_input(const Tensor& in, Tensor& padded,
                                    const Option& opt) const {
  return pad_input(in, padded, kernel_w, kernel_h, opt);
}

int ConvolutionDepthWise::forward(const Tensor& bottom_blob, Tensor& top_blob,
                                  const Option& opt) const {
  // Int8 weights can run only with int8 inference enabled. Since load_model quantizes float
  // weights whenever a scale code is set, such a layer returns -100 when the option is off.
  if (opt.use_int8_inference && weight_data.elemsize == 1)
    return forward_quantized(bottom_blob, top_blob, opt);
  if (weight_data.elemsize != 4)
    return -100;  // int8 weights are no floats
  return forward_float(bottom_blob, top_blob, weight_data,
                       bias_term ? bias_data : Tensor(), kernel_w, kernel_h,
                       num_output, opt);
}

int ConvolutionDepthWise::forward(const std::vector<Tensor>& bottom_blobs,
                                  std::vector<Tensor>& top_blobs,
                                  const Option& opt) const {
  if (bottom_blobs.size() < (bias_term ? 3u : 2u) || top_blobs.empty())
    return -1;
  const Tensor& w = bottom_blobs[1];
  if (!is_float32_unpacked(w) ||
      (bias_term && !is_float32_unpacked(bottom_blobs[2])))
    return -1;
  // The flattened weights and bias live only for this call, so they come from the workspace
  // allocator; the output still uses opt.
  Option scratch = opt;
  scratch.blob_allocator = opt.workspace_allocator;
  Tensor weights;
  flatten(w, weights, scratch);
  if (weights.empty())
    return -100;
  Tensor bias;
  if (bias_term) {
    flatten(bottom_blobs[2], bias, scratch);
    if (bias.empty())
      return -100;
  }
  // Kernel size and output count come from the shape of w, which the flattened copy has lost.
  return forward_float(bottom_blobs[0], top_blobs[0], weights, bias, w.w, w.h,
                       w.c, opt);
}

// Shared by both forward overloads. An input of the wrong shape or element type gives -1; bad
// sizes, short weights or bias and failed allocations give -100.
int ConvolutionDepthWise::forward_float(const Tensor& in, Tensor& out,
                                        const Tensor& weights,
                                        const Tensor& bias, int kw, int kh,
                                        int outputs, const Option& opt) const {
  if (in.dims != 3 || !is_float32_unpacked(in))
    return -1;
  // Repeats checks from load_param because with dynamic weights these values come from an input
  // blob and have not been tested yet.
  if (kw < 1 || kh < 1 || outputs < 1 || outputs % group != 0 ||
      static_cast<long long>(kw) * kh > INT_MAX)
    return -100;
  const int channels_g = in.c / group;
  // Each output has one kernel per input channel of its group. With 8 input channels, group 8, 16
  // outputs and a 3x3 kernel that is 16 * 1 * 9 = 144 floats.
  const size_t needed = static_cast<size_t>(outputs) * channels_g * kw * kh;
  if (float_count(weights) < needed)
    return -100;
  if (!bias.empty() && float_count(bias) < static_cast<size_t>(outputs))
    return -100;
  const int starts[2] = {pad_left, pad_top};
  const int ends[2] = {pad_right, pad_bottom};
  const int sizes[2] = {in.w, in.h};
  const int kernels[2] = {kw, kh};
  const int dilations[2] = {dilation_w, dilation_h};
  const int strides[2] = {stride_w, stride_h};
  const SpatialPads pads =
      input_padding(2, starts, ends, sizes, kernels, dilations, strides);
  // One group's channels padded at a time, into scratch that stays in
  // cache while the group is convolved, in place of a padded copy of the
  // whole input; each output's sum is the same.
  const bool padding = pads.any() && channels_g > 0;
  // The padded size is added up in 64 bits and tested before it is narrowed to int. A width of 5
  // with pads 1 and 1 gives 7.
  const long long pw = static_cast<long long>(in.w) + pads.start[0] + pads.end[0];
  const long long ph = static_cast<long long>(in.h) + pads.start[1] + pads.end[1];
  if (pw > INT_MAX || ph > INT_MAX)
    return -100;
  const int outw = convolution_out_size(static_cast<int>(pw), kw, dilation_w, stride_w);
  const int outh = convolution_out_size(static_cast<int>(ph), kh, dilation_h, stride_h);
  // A padded input smaller than the dilated kernel leaves no output position.
  if (outw < 1 || outh < 1)
    return -100;
  Tensor padded;
  // Holds the channels of one group only, and is overwritten for each group.
  if (padding) {
    padded.create_3d(static_cast<int>(pw), static_cast<int>(ph), channels_g, 4u,
                     opt.workspace_allocator);
    if (padded.empty())
      return -100;
  }
  out.create_3d(outw, outh, outputs, 4u, opt.blob_allocator);
  if (out.empty())
    return -100;
  const int outputs_g = outputs / group;
  const size_t maxk = static_cast<size_t>(kw) * kh;
  // The short cut fixes the column stride at 1 but leaves row stride and dilation free, because
  // Depthwise3x3 takes those from the shape.
  const bool three_by_three =
      channels_g == 1 && outputs_g == 1 && kw == 3 && kh == 3 && stride_w == 1;
  ConvolutionShape s;
  s.w = static_cast<int>(pw);
  s.h = static_cast<int>(ph);
  // The channel step must belong to the buffer that planes will point to, the scratch or the input
  // itself.
  s.in_cstep = padding ? padded.cstep : in.cstep;
  s.outw = outw;
  s.outh = outh;
  s.out_cstep = out.cstep;
  s.kernel_w = kw;
  s.kernel_h = kh;
  s.dilation_w = dilation_w;
  s.dilation_h = dilation_h;
  s.stride_w = stride_w;
  s.stride_h = stride_h;
  for (int g = 0; g < group; g++) {
    // Without padding the group is read in place. With 4 channels in 2 groups, group 1 starts at
    // channel 2.
    const float* planes = in.channel_ptr<const float>(g * channels_g);
    if (padding) {
      for (int l = 0; l < channels_g; l++)
        PadPlane(in.channel_ptr<const float>(g * channels_g + l), in.w, in.h,
                 padded.channel_ptr<float>(l), padded.w, padded.h, pads.start[0],
                 pads.start[1], pad_value);
      planes = padded.ptr<const float>();
    }
    // Index of the group's first output, which also locates its bias and weights. With 2 outputs
    // and 2 input channels per group and a 3x3 kernel, group 1 has first 2 and its weights start
    // at 2 * 2 * 9 = 36.
    const size_t first = static_cast<size_t>(g) * outputs_g;
    const float* w = weights.ptr<const float>() + first * channels_g * maxk;
    const float* b = bias.empty() ? nullptr : bias.ptr<const float>() + first;
    if (three_by_three) {
      // This branch has one output per group, so the group number is also the output channel.
      Depthwise3x3(planes, s, w, b ? *b : 0.f, out.channel_ptr<float>(g),
                   activation_type, activation_params.ptr<const float>());
      continue;
    }
    // The pointers already select the group, so the routine is told there is just one.
    grouped_convolution_direct(planes, out.channel_ptr<float>(static_cast<int>(first)), w,
                               b, 1, channels_g, outputs_g, s, activation_type,
                               activation_params.ptr<const float>());
  }
  return 0;
}

// Takes all sizes from the two tensors, so the input must be padded already and the output
// allocated to match. It makes no checks of its own, and group must divide both channel counts.
void convolution_depthwise_direct(const Tensor& bottom_blob, Tensor& top_blob,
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
  // The depthwise case (group == both channel counts) is the grouped
  // arithmetic with one channel per group.
  grouped_convolution_direct(
      bottom_blob.ptr<const float>(), top_blob.ptr<float>(),
      weight_data.ptr<const float>(),
      bias_data.empty() ? nullptr : bias_data.ptr<const float>(), group,
      bottom_blob.c / group, top_blob.c / group, s, activation_type,
      activation_params.ptr<const float>());
}

// Accepts int8 input as already quantized, and quantizes float input with the stored input scales.
// Sums are integers; bias and activation are applied in float.
int ConvolutionDepthWise::forward_quantized(const Tensor& in, Tensor& out,
                                            const Option& opt) const {
  if (in.dims != 3 || in.elempack != 1 ||
      (in.elemsize != 1 && in.elemsize != 4))
    return -1;
  if (in.c % group != 0 || num_output % group != 0)
    return -100;
  const int channels_g = in.c / group;
  const int num_output_g = num_output / group;
  const int maxk = kernel_w * kernel_h;
  const size_t needed = static_cast<size_t>(num_output) * channels_g * maxk;
  if (weight_data.dims != 1 || static_cast<size_t>(weight_data.w) < needed)
    return -100;
  if (bias_term && float_count(bias_data) < static_cast<size_t>(num_output))
    return -100;
  const size_t groups = static_cast<size_t>(group);
  // The tables are indexed by group below, so each needs at least that many entries. Output scales
  // are required only for int8 output.
  if (float_count(weight_data_int8_scales) < groups ||
      float_count(bottom_blob_int8_scales) < groups ||
      (int8_scale_term > 100 && float_count(top_blob_int8_scales) < groups))
    return -100;

  Tensor quantized = in;
  if (in.elemsize == 4) {
    Tensor scales;
    scales.create_1d(in.c, 4u, opt.workspace_allocator);
    if (scales.empty())
      return -100;
    // The quantizer is given one scale per channel while the layer keeps one per group. With 6
    // channels in 3 groups, channels_g is 2, so channels 4 and 5 use the scale of group 2.
    for (int c = 0; c < in.c; c++)
      scales.ptr<float>()[c] =
          bottom_blob_int8_scales.ptr<const float>()[c / channels_g];
    Option qopt = opt;
    qopt.blob_allocator = opt.workspace_allocator;
    qopt.use_packing_layout = false;
    // Drops the hold on the input before the tensor receives the quantized result.
    quantized.release();
    quantize_to_int8(in, quantized, scales, qopt);
    if (quantized.empty())
      return -100;
  }
  Tensor padded;
  if (pad_input(quantized, padded, opt) != 0)
    return -100;
  const int outw =
      convolution_out_size(padded.w, kernel_w, dilation_w, stride_w);
  const int outh =
      convolution_out_size(padded.h, kernel_h, dilation_h, stride_h);
  if (outw < 1 || outh < 1)
    return -100;
  const bool int8_out = int8_scale_term > 100;
  out.create_3d(outw, outh, num_output, int8_out ? 1u : 4u, opt.blob_allocator);
  if (out.empty())
    return -100;

  ConvolutionShape s;
  s.kernel_w = kernel_w;
  s.kernel_h = kernel_h;
  s.dilation_w = dilation_w;
  s.dilation_h = dilation_h;
  // Kernels of up to 64 positions use the stack and larger ones the heap. A return added between
  // here and the end would have to free the heap table.
  int stack_table[64];
  int* table = maxk <= 64 ? stack_table : new int[maxk];
  kernel_offsets(table, s, padded.w, padded.h);
  const int8_t* weights = weight_data.ptr<const int8_t>();
  const float* params = activation_params.ptr<const float>();
  for (int g = 0; g < group; g++) {
    // The integer sum is too large by the product of weight and input scale, so it is divided by
    // both: with scales 64 and 32, a sum of 4096 becomes 4096 / 2048 = 2. A zero product gives
    // factor 0, which leaves only the bias and activation.
    const float ws = weight_data_int8_scales.ptr<const float>()[g];
    const float denom = ws * bottom_blob_int8_scales.ptr<const float>()[g];
    const float scale_in = denom == 0.f ? 0.f : 1.f / denom;
    for (int j = 0; j < num_output_g; j++) {
      const int o = g * num_output_g + j;
      const int8_t* wo = weights + static_cast<size_t>(o) * channels_g * maxk;
      for (int y = 0; y < outh; y++) {
        for (int x = 0; x < outw; x++) {
          // Offset of the window's first cell within a channel. With width 9 and strides of 2, y 1
          // and x 2 give 18 + 4 = 22. The table entries are added to it.
          const size_t origin = static_cast<size_t>(y) * stride_h * padded.w +
                                static_cast<size_t>(x) * stride_w;
          // Wider than the int32 the products are summed in, so that a
          // sum out of its range is not undefined.
          int64_t isum = 0;
          for (int l = 0; l < channels_g; l++) {
            const int8_t* ic =
                padded.channel_ptr<const int8_t>(g * channels_g + l) + origin;
            const int8_t* wl = wo + static_cast<size_t>(l) * maxk;
            for (int k = 0; k < maxk; k++)
              isum += static_cast<int32_t>(ic[table[k]]) * wl[k];
          }
          float v = static_cast<float>(isum) * scale_in;
          // The bias is in float units, so it must be added after the sum has been scaled back.
          if (bias_term)
            v = v + bias_data.ptr<const float>()[o];
          v = apply_fused_activation(activation_type, params, v);
          const size_t at = static_cast<size_t>(y) * outw + x;
          // Activation has already run in float. For int8 output the result is then multiplied by
          // the group's output scale and rounded: 1.5 at scale 20 is stored as 30.
          if (int8_out)
            out.channel_ptr<int8_t>(o)[at] =
                round_to_int8(v * top_blob_int8_scales.ptr<const float>()[g]);
          else
            out.channel_ptr<float>(o)[at] = v;
        }
      }
    }
  }
  // Frees the table only if it came from the heap.
  if (table != stack_table)
    delete[] table;
  return 0;
}

}  // namespace qvex
