/*
 * Computes 2-D convolutions over unpacked tensors, in float or with int8 weights, followed by a
 * fused activation. load_param must come first, since load_model checks the weight count against
 * the kernel size it stored, and load_model leaves the weights in the form that later picks the
 * path. The single-input forward goes to forward_int8 for 1-byte weights, to an inner product
 * layer for matching 1-D inputs, and otherwise pads the input and runs convolution_reference. The
 * multi-input forward takes kernel and bias from blobs and ends in the same float loop.
 */
#include "qvex/layer/convolution.h"

#include <stdint.h>

#include "qvex/layer/activation_params.h"
#include "qvex/layer/convolution_shared.h"
#include "qvex/layer/int8.h"
#include "qvex/layer_registry.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Registry index given to create_layer_by_index when a 1-D input is handled as a fully connected
// layer.
constexpr int kLayerInnerProduct = 15;

// Offsets of the kernel positions inside one channel of width |w|, row by
// row of the kernel.
std::vector<int> KernelOffsets(int w, int kernel_w, int kernel_h,
                               int dilation_w, int dilation_h) {
  std::vector<int> offsets(static_cast<size_t>(kernel_w) * kernel_h);
  int p = 0;
  int offset = 0;
  // The step from just past one kernel row to the start of the next. With w 10, a 3x3 kernel and
  // dilation 2 it is 20 - 6 = 14, giving 0 2 4, 20 22 24, 40 42 44. It may be negative: w 5,
  // kernel_w 3, dilation_w 2 and dilation_h 1 give -1, and the second row still starts at 5.
  const int gap = w * dilation_h - kernel_w * dilation_w;
  for (int y = 0; y < kernel_h; y++) {
    for (int x = 0; x < kernel_w; x++) {
      offsets[p++] = offset;
      offset += dilation_w;
    }
    offset += gap;
  }
  return offsets;
}

// Whether the padded input holds at least one dilated kernel.
bool FitsKernel(const Tensor& bordered, int kernel_w, int kernel_h,
                int dilation_w, int dilation_h) {
  return bordered.w >= dilation_w * (kernel_w - 1) + 1 &&
         bordered.h >= dilation_h * (kernel_h - 1) + 1;
}

}  // namespace

// Expects |bordered| already padded and |top| already created with matching extents; neither is
// checked here. Weights lie flat as output channel, then input channel, then kernel position, so
// output p reads from p * maxk * inch. An empty |bias| starts each sum at 0.
void convolution_reference(const Tensor& bordered, Tensor& top,
                           const float* weights, const Tensor& bias,
                           int kernel_w, int kernel_h, int dilation_w,
                           int dilation_h, int stride_w, int stride_h,
                           int activation_type,
                           const Tensor& activation_params) {
  const int w = bordered.w;
  const int inch = bordered.c;
  const int outw = top.w;
  const int outh = top.h;
  const int outch = top.c;
  const int maxk = kernel_w * kernel_h;
  const std::vector<int> offsets =
      KernelOffsets(w, kernel_w, kernel_h, dilation_w, dilation_h);
  const float* bias_ptr = bias.empty() ? nullptr : bias.ptr<const float>();
  const float* params = activation_params.ptr<const float>();
  // A row of outputs accumulates together (input columns stride_w apart);
  // each output still adds its products channel by channel, kernel
  // position by kernel position.
  for (int p = 0; p < outch; p++) {
    float* out = top.channel_ptr<float>(p);
    const float* kernel = weights + static_cast<size_t>(p) * maxk * inch;
    for (int i = 0; i < outh; i++) {
      const float start = bias_ptr ? bias_ptr[p] : 0.f;
      for (int j = 0; j < outw; j++)
        out[j] = start;
      for (int q = 0; q < inch; q++) {
        // Output row i starts at input row i * stride_h; the kernel offsets are added to this
        // pointer, so they must have been built for the same w.
        const float* row = bordered.channel_ptr<const float>(q) +
                           static_cast<size_t>(i) * stride_h * w;
        const float* k = kernel + static_cast<size_t>(q) * maxk;
        int m = 0;
        // Three kernel positions per pass over the row: the same additions
        // in the same order, a third of the loads and stores of the sums.
        for (; m + 2 < maxk; m += 3) {
          const float* in0 = row + offsets[m];
          const float* in1 = row + offsets[m + 1];
          const float* in2 = row + offsets[m + 2];
          const float k0 = k[m], k1 = k[m + 1], k2 = k[m + 2];
          if (stride_w == 1) {
            for (int j = 0; j < outw; j++)
              out[j] = ((out[j] + in0[j] * k0) + in1[j] * k1) + in2[j] * k2;
          } else {
            for (int j = 0; j < outw; j++) {
              const size_t x = static_cast<size_t>(j) * stride_w;
              out[j] = ((out[j] + in0[x] * k0) + in1[x] * k1) + in2[x] * k2;
            }
          }
        }
        // Takes the positions that do not fill a group of three: the last one of a 2x2 kernel, or
        // the only one of a 1x1 kernel.
        for (; m < maxk; m++) {
          const float* in = row + offsets[m];
          const float km = k[m];
          if (stride_w == 1) {
            for (int j = 0; j < outw; j++)
              out[j] += in[j] * km;
          } else {
            for (int j = 0; j < outw; j++)
              out[j] += in[static_cast<size_t>(j) * stride_w] * km;
          }
        }
      }
      // The activation waits until every input channel has been added, because it applies to the
      // full sum and not to partial ones.
      for (int j = 0; j < outw; j++)
        out[j] = apply_fused_activation(activation_type, params, out[j]);
      out += outw;
    }
  }
}

Convolution::Convolution()
    : num_output(0),
      kernel_w(0),
      kernel_h(0),
      dilation_w(1),
      dilation_h(1),
      stride_w(1),
      stride_h(1),
      pad_left(0),
      pad_right(0),
      pad_top(0),
      pad_bottom(0),
      pad_value(0.f),
      bias_term(0),
      weight_data_size(0),
      int8_scale_term(0),
      activation_type(0),
      dynamic_weight(0) {
  one_blob_only = true;
  support_inplace = false;
}

// Heights default to the widths, pad_right and pad_top to pad_left, and pad_bottom to pad_top, so
// a square kernel or an even border needs a single entry. The same chain spreads one automatic pad
// code in entry 4 to all four sides.
int Convolution::load_param(const ParamDict& pd) {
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
  int8_scale_term = pd.get_int(8, 0);
  activation_type = pd.get_int(9, 0);
  activation_params = pd.get_array(10, Tensor());
  dynamic_weight = pd.get_int(19, 0);
  // The weights then arrive as a second input, so the layer has to be called through the list form
  // of forward.
  if (dynamic_weight)
    one_blob_only = false;
  if (int8_scale_term)
    support_int8_storage = true;

  if (!fused_activation_params_valid(activation_type, activation_params))
    return -1;
  // Strides divide in the output size and in the automatic padding, so zero must not get past this
  // point.
  if (dilation_w < 1 || dilation_h < 1 || stride_w < 1 || stride_h < 1)
    return -1;
  // Dynamic weights bring their own kernel size.
  if (!dynamic_weight && (kernel_w < 1 || kernel_h < 1))
    return -1;
  // An automatic code counts only when all four sides carry the same one; mixing it with explicit
  // sizes, such as pad_left automatic and pad_top 0, is refused.
  const bool all_same_mode =
      (pad_left == kPadSameUpper || pad_left == kPadSameLower) &&
      pad_right == pad_left && pad_top == pad_left && pad_bottom == pad_left;
  const bool all_explicit =
      pad_left >= 0 && pad_right >= 0 && pad_top >= 0 && pad_bottom >= 0;
  if (!all_same_mode && !all_explicit)
    return -1;
  return 0;
}

// Reads in a fixed order: weights, bias, weight scales, input scale, output scale. Entries whose
// flag is off are not read, so the model data must omit them too.
int Convolution::load_model(const ModelBin& mb) {
  if (dynamic_weight)
    return 0;
  const int maxk = kernel_w * kernel_h;
  // num_output is tested first because the later terms divide by it. With 16 outputs and a 3x3
  // kernel, 432 weights pass: 432 / 16 = 27 is a multiple of 9 and means 3 input channels.
  if (num_output <= 0 || weight_data_size <= 0 ||
      weight_data_size % num_output != 0 ||
      (weight_data_size / num_output) % maxk != 0)
    return -1;
  weight_data = mb.load(weight_data_size, 0);
  if (weight_data.empty())
    return -100;
  if (bias_term) {
    bias_data = mb.load(num_output, 1);
    if (bias_data.empty())
      return -100;
  }
  if (int8_scale_term) {
    weight_data_int8_scales = mb.load(num_output, 1);
    bottom_blob_int8_scales = mb.load(1, 1);
    if (weight_data_int8_scales.empty() || bottom_blob_int8_scales.empty())
      return -100;
    if (int8_scale_term > 100) {
      top_blob_int8_scales = mb.load(1, 1);
      if (top_blob_int8_scales.empty())
        return -100;
    }
  }
  // Float weights of an int8 layer are quantized here once, so forward finds 1-byte weights and
  // takes the int8 path.
  if (weight_data.elemsize == 4u && int8_scale_term) {
    const int num_input = weight_data_size / num_output / maxk;
    Option opt_q;
    opt_q.num_threads = 1;
    opt_q.blob_allocator = weight_data.allocator;
    opt_q.use_packing_layout = false;
    // Making each output a channel lines the weights up with the scales, which hold one value per
    // output.
    const Tensor view =
        weight_data.reshape_3d(maxk, num_input, num_output, nullptr);
    Tensor quantized;
    quantize_to_int8(view, quantized, weight_data_int8_scales, opt_q);
    if (quantized.empty())
      return -100;
    // Flat again, since forward_int8 finds a kernel by p * maxk * inch.
    weight_data = quantized.reshape_1d(weight_data_size, nullptr);
    if (weight_data.empty())
      return -100;
  }
  return 0;
}

void Convolution::make_padding(const Tensor& bottom_blob,
                               Tensor& bottom_blob_bordered,
                               const Option& opt) const {
  make_padding(bottom_blob, bottom_blob_bordered, kernel_w, kernel_h, opt);
}

// Takes the kernel size as arguments because dynamic weights bring their own, which the members do
// not hold.
void Convolution::make_padding(const Tensor& bottom_blob,
                               Tensor& bottom_blob_bordered, int kw, int kh,
                               const Option& opt) const {
  // Without any padding to add, the result is simply the input.
  bottom_blob_bordered = bottom_blob;
  int top = 0, bottom = 0, left = 0, right = 0;
  if (pad_left > 0 || pad_right > 0 || pad_top > 0 || pad_bottom > 0) {
    top = pad_top;
    bottom = pad_bottom;
    left = pad_left;
    right = pad_right;
  } else if (pad_left == pad_right && pad_left == pad_top &&
             pad_left == pad_bottom &&
             (pad_left == kPadSameUpper || pad_left == kPadSameLower)) {
    // Pads just enough for ceil(w / stride_w) outputs. With kernel 3, dilation 1 and stride 2, w 7
    // needs 2 - 0 = 2 and w 8 needs 2 - 1 = 1; both become 9 wide and give 4 outputs. A 1-wide
    // kernel with stride 2 can yield -1, hence the clamp to 0 below.
    const int wpad =
        dilation_w * (kw - 1) - (bottom_blob.w - 1) % stride_w;
    const int hpad =
        dilation_h * (kh - 1) - (bottom_blob.h - 1) % stride_h;
    if (wpad <= 0 && hpad <= 0)
      return;
    const int wp = wpad > 0 ? wpad : 0;
    const int hp = hpad > 0 ? hpad : 0;
    // The two codes differ only in where an odd element goes: a total of 3 splits into 1 before
    // and 2 after here, and 2 before and 1 after in the other case.
    if (pad_left == kPadSameUpper) {
      top = hp / 2;
      bottom = hp - hp / 2;
      left = wp / 2;
      right = wp - wp / 2;
    } else {
      top = hp - hp / 2;
      bottom = hp / 2;
      left = wp - wp / 2;
      right = wp / 2;
    }
  } else {
    return;
  }
  Option opt_b = opt;
  opt_b.blob_allocator = opt.workspace_allocator;
  // Built in a separate tensor so that a border that could not be made reaches the caller as an
  // empty blob, which callers test for, and not as the unpadded input.
  Tensor bordered;
  copy_make_border(bottom_blob, bordered, top, bottom, left, right, 0,
                   pad_value, opt_b);
  bottom_blob_bordered = bordered;
}

int Convolution::forward(const Tensor& bottom_blob, Tensor& top_blob,
                         const Option& opt) const {
  // Also refuses a dynamic-weight layer called with one input, as load_model loads nothing for it.
  if (weight_data.empty())
    return -1;
  if (weight_data.elemsize == 1u) {
    // int8 weights mean nothing to the float path.
    if (!opt.use_int8_inference)
      return -1;
    return forward_int8(bottom_blob, top_blob, opt);
  }
  if (bottom_blob.elemsize != 4u || bottom_blob.elempack != 1)
    return -1;
  // A 1-D input holds its features in w, not c, so the channel check below would not fit it. It is
  // taken as a feature vector when w equals the weights per output.
  if (bottom_blob.dims == 1 && kernel_w == 1 && kernel_h == 1 &&
      bottom_blob.w == weight_data_size / num_output)
    return forward_inner_product(bottom_blob, top_blob, opt);

  const int maxk = kernel_w * kernel_h;
  // Ties the input's channel count to the loaded weights: 3 channels, 9 positions and 16 outputs
  // must make 432. The product is widened so that a large channel count does not wrap.
  if (static_cast<long long>(bottom_blob.c) * maxk * num_output !=
      weight_data_size)
    return -1;
  Tensor bordered;
  make_padding(bottom_blob, bordered, opt);
  if (bordered.empty() ||
      !FitsKernel(bordered, kernel_w, kernel_h, dilation_w, dilation_h))
    return -100;
  // Counts the positions where the dilated kernel fits. Width 10, kernel 3 and dilation 2 span 5,
  // so stride 2 gives (10 - 5) / 2 + 1 = 3; FitsKernel has ruled out a negative difference.
  const int outw = (bordered.w - (dilation_w * (kernel_w - 1) + 1)) / stride_w + 1;
  const int outh = (bordered.h - (dilation_h * (kernel_h - 1) + 1)) / stride_h + 1;
  top_blob.create_3d(outw, outh, num_output, 4u, opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  convolution_reference(bordered, top_blob, weight_data.ptr<const float>(),
                        bias_term ? bias_data : Tensor(), kernel_w, kernel_h,
                        dilation_w, dilation_h, stride_w, stride_h,
                        activation_type, activation_params);
  return 0;
}

int Convolution::forward_inner_product(const Tensor& bottom_blob,
                                       Tensor& top_blob,
                                       const Option& opt) const {
  // The inner layer lives for this call only and goes through the full sequence of load, pipeline,
  // forward and destroy, so nothing is kept in this const method.
  Layer* op = create_layer_by_index(kLayerInnerProduct);
  if (!op)
    return -100;
  ParamDict pd;
  pd.set_int(0, num_output);
  pd.set_int(1, bias_term);
  pd.set_int(2, weight_data_size);
  pd.set_int(8, int8_scale_term);
  pd.set_int(9, activation_type);
  pd.set_array(10, activation_params);
  int ret = op->load_param(pd);
  if (ret == 0) {
    Tensor weights[4];
    weights[0] = weight_data;
    weights[1] = bias_data;
    if (int8_scale_term) {
      weights[2] = weight_data_int8_scales;
      weights[3] = bottom_blob_int8_scales;
    }
    ModelBinFromTensorArray mb(weights, 4);
    ret = op->load_model(mb);
  }
  if (ret == 0)
    ret = op->create_pipeline(opt);
  if (ret == 0)
    ret = op->forward(bottom_blob, top_blob, opt);
  // Runs even after an earlier step failed; its own status is reported only if nothing failed
  // before it.
  const int destroyed = op->destroy_pipeline(opt);
  if (ret == 0)
    ret = destroyed;
  delete op;
  return ret;
}

int Convolution::forward_int8(const Tensor& bottom_blob, Tensor& top_blob,
                              const Option& opt) const {
  if (!int8_scale_term || weight_data_int8_scales.empty() ||
      bottom_blob_int8_scales.empty() ||
      (int8_scale_term > 100 && top_blob_int8_scales.empty()) ||
      bottom_blob.elempack != 1)
    return -1;
  // A 1-byte input is used as it is and must already have been scaled by bottom_blob_int8_scales,
  // since the sums are divided by that scale either way.
  Tensor x_int8 = bottom_blob;
  if (bottom_blob.elemsize != 1u) {
    if (bottom_blob.elemsize != 4u)
      return -1;
    Option opt_q = opt;
    opt_q.blob_allocator = opt.workspace_allocator;
    opt_q.use_packing_layout = false;
    // A failed quantization leaves its destination as it was.
    Tensor quantized;
    quantize_to_int8(bottom_blob, quantized, bottom_blob_int8_scales, opt_q);
    if (quantized.empty() || quantized.elemsize != 1u)
      return -100;
    x_int8 = quantized;
  }
  const int maxk = kernel_w * kernel_h;
  if (static_cast<long long>(x_int8.c) * maxk * num_output != weight_data_size)
    return -1;
  Tensor bordered;
  make_padding(x_int8, bordered, opt);
  if (bordered.empty() ||
      !FitsKernel(bordered, kernel_w, kernel_h, dilation_w, dilation_h))
    return -100;
  const int w = bordered.w;
  const int inch = bordered.c;
  const int outw = (w - (dilation_w * (kernel_w - 1) + 1)) / stride_w + 1;
  const int outh = (bordered.h - (dilation_h * (kernel_h - 1) + 1)) / stride_h + 1;
  const bool int8_output = int8_scale_term > 100;
  top_blob.create_3d(outw, outh, num_output, int8_output ? 1u : 4u,
                     opt.blob_allocator);
  if (top_blob.empty())
    return -100;

  const std::vector<int> offsets =
      KernelOffsets(w, kernel_w, kernel_h, dilation_w, dilation_h);
  const int8_t* weights = weight_data.ptr<const int8_t>();
  const float* scales = weight_data_int8_scales.ptr<const float>();
  const float input_scale = bottom_blob_int8_scales.ptr<const float>()[0];
  const float output_scale =
      int8_output ? top_blob_int8_scales.ptr<const float>()[0] : 1.f;
  const float* params = activation_params.ptr<const float>();
  for (int p = 0; p < num_output; p++) {
    const int8_t* kernel = weights + static_cast<size_t>(p) * maxk * inch;
    // Undoes both scales at once. With weight scale 50 and input scale 20, 0.5 * 1.5 becomes 25 *
    // 30 = 750, and 750 / 1000 restores 0.75. A weight scale of 0 would divide by zero, so such an
    // output drops its sum and keeps only the bias.
    const float scale_in =
        scales[p] == 0.f ? 0.f : 1.f / (scales[p] * input_scale);
    for (int i = 0; i < outh; i++) {
      for (int j = 0; j < outw; j++) {
        int32_t sum = 0;
        for (int q = 0; q < inch; q++) {
          const int8_t* in = bordered.channel_ptr<const int8_t>(q) +
                             static_cast<size_t>(i) * stride_h * w +
                             static_cast<size_t>(j) * stride_w;
          const int8_t* k = kernel + static_cast<size_t>(q) * maxk;
          for (int m = 0; m < maxk; m++)
            sum += static_cast<int32_t>(in[offsets[m]]) * k[m];
        }
        float v = static_cast<float>(sum) * scale_in;
        // Bias and activation work on real values, so they come after the scales are undone and
        // before any rescaling to int8.
        if (bias_term)
          v += bias_data.ptr<const float>()[p];
        v = apply_fused_activation(activation_type, params, v);
        const size_t at = static_cast<size_t>(i) * outw + j;
        if (int8_output)
          top_blob.channel_ptr<int8_t>(p)[at] = round_to_int8(v * output_scale);
        else
          top_blob.channel_ptr<float>(p)[at] = v;
      }
    }
  }
  return 0;
}

// Inputs are the data, the weights and, with bias_term set, the bias. Kernel width, height and
// output count come from the weight blob's w, h and c; stride, dilation and padding still come
// from the parameters.
int Convolution::forward(const std::vector<Tensor>& bottom_blobs,
                         std::vector<Tensor>& top_blobs,
                         const Option& opt) const {
  const size_t expected = bias_term ? 3 : 2;
  if (bottom_blobs.size() != expected || top_blobs.size() != 1)
    return -1;
  const Tensor& bottom_blob = bottom_blobs[0];
  const Tensor& weight_blob = bottom_blobs[1];
  if (bottom_blob.elemsize != 4u || bottom_blob.elempack != 1 ||
      weight_blob.elemsize != 4u || weight_blob.elempack != 1 ||
      weight_blob.w < 1 || weight_blob.h < 1)
    return -1;
  const int kw = weight_blob.w;
  const int kh = weight_blob.h;
  const int outch = weight_blob.c;
  const int maxk = kw * kh;

  Option opt_flat = opt;
  opt_flat.blob_allocator = opt.workspace_allocator;
  Tensor weights;
  // convolution_reference needs the kernels back to back, so the weight blob is turned into one
  // flat run in workspace memory.
  flatten(weight_blob, weights, opt_flat);
  if (weights.empty())
    return -100;
  // The flattened length must account for every input channel: a 3x3 weight blob with d 4 and c 8
  // holds 288 values, which fits only an input with 4 channels.
  if (static_cast<long long>(bottom_blob.c) * maxk * outch != weights.w)
    return -1;
  Tensor bias;
  if (bias_term) {
    const Tensor& bias_blob = bottom_blobs[2];
    if (bias_blob.elemsize != 4u || bias_blob.elempack != 1)
      return -1;
    flatten(bias_blob, bias, opt_flat);
    if (bias.empty())
      return -100;
    // One bias value is read per output channel; a longer blob is accepted and its tail ignored.
    if (bias.w < outch)
      return -1;
  }

  Tensor bordered;
  make_padding(bottom_blob, bordered, kw, kh, opt);
  if (bordered.empty() || !FitsKernel(bordered, kw, kh, dilation_w, dilation_h))
    return -100;
  const int outw = (bordered.w - (dilation_w * (kw - 1) + 1)) / stride_w + 1;
  const int outh = (bordered.h - (dilation_h * (kh - 1) + 1)) / stride_h + 1;
  Tensor& top_blob = top_blobs[0];
  top_blob.create_3d(outw, outh, outch, 4u, opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  convolution_reference(bordered, top_blob, weights.ptr<const float>(), bias,
                        kw, kh, dilation_w, dilation_h, stride_w, stride_h,
                        activation_type, activation_params);
  return 0;
}

}  // namespace qvex
