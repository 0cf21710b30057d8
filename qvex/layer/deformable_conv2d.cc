/*
 * Loads the geometry and weights of a convolution with movable sample points, then computes it
 * directly with nested loops. load_param has to run before load_model, which sizes its reads by
 * the stored values; forward only reads the members. The channel count is known only from the
 * input, so forward makes the shape and weight checks that loading could not, all before it
 * creates the output. Each output value starts at the bias, gathers one interpolated sample per
 * kernel position and input channel, and then passes through the activation.
 */
#include "qvex/layer/deformable_conv2d.h"

#include <limits.h>
#include <math.h>

#include "qvex/layer/activation_params.h"
#include "qvex/layer/convolution_shared.h"
#include "qvex/layer/int8.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Output extent along an axis: (size + pads - extent) / stride + 1,
// truncating toward zero; 0 when below 1 or beyond int.
int OutSize(int size, int pad_start, int pad_end, int kernel, int dilation,
            int stride) {
  const long long extent = kernel_extent(kernel, dilation);
  if (extent < 1)
    return 0;
  // Summed in 64 bits so that large pads cannot overflow. With no pads and extent 3, size 5 at
  // stride 2 gives 2 / 2 + 1 = 2. Size 2 gives -1 / 2 + 1 = 1 at stride 2, but -1 + 1 = 0 at
  // stride 1.
  const long long n =
      (static_cast<long long>(size) + pad_start + pad_end - extent) / stride +
      1;
  return n < 1 || n > INT_MAX ? 0 : static_cast<int>(n);
}

// Whether |t| holds at least |channels| channels of |w| x |h| floats.
bool Holds(const Tensor& t, int w, int h, long long channels) {
  // Width and height must match exactly because forward uses one flat index for the offset, mask
  // and output planes. Extra channels are harmless, as they are not read.
  return t.dims == 3 && is_float32_unpacked(t) && t.w == w && t.h == h &&
         t.c >= channels;
}

}  // namespace

DeformableConv2D::DeformableConv2D()
    : num_output(0), kernel_w(0), kernel_h(0), dilation_w(1), dilation_h(1),
      stride_w(1), stride_h(1), pad_left(0), pad_right(0), pad_top(0),
      pad_bottom(0), bias_term(0), weight_data_size(0), activation_type(0) {
  // forward needs the offsets beside the data, so it takes a list of inputs. It cannot work in
  // place, since a later output pixel may sample any input position.
  one_blob_only = false;
  support_inplace = false;
}

int DeformableConv2D::load_param(const ParamDict& pd) {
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
  // The fallbacks chain, so this order of reads matters: with only parameter 4 set to 1, pad_right
  // and pad_top become 1, and pad_bottom takes 1 from pad_top.
  pad_bottom = pd.get_int(16, pad_top);
  bias_term = pd.get_int(5, 0);
  weight_data_size = pd.get_int(6, 0);
  activation_type = pd.get_int(9, 0);
  activation_params = pd.get_array(10, Tensor());
  // A missing num_output or kernel_w was read as 0 and is refused here. A stride of at least 1
  // also keeps the division in OutSize defined.
  if (num_output < 1 || kernel_w < 1 || kernel_h < 1 || stride_w < 1 ||
      stride_h < 1 || dilation_w < 1 || dilation_h < 1)
    return -100;
  // Keeps maxk and the offset channel index 2 * k + 1 in forward within int.
  if (static_cast<long long>(kernel_w) * kernel_h > INT_MAX / 2)
    return -100;
  if (!fused_activation_params_valid(activation_type, activation_params))
    return -100;
  return 0;
}

int DeformableConv2D::load_model(const ModelBin& mb) {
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

int DeformableConv2D::forward(const std::vector<Tensor>& bottom_blobs,
                              std::vector<Tensor>& top_blobs,
                              const Option& opt) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty())
    return -1;
  const Tensor& in = bottom_blobs[0];
  const Tensor& offset = bottom_blobs[1];
  const bool has_mask = bottom_blobs.size() == 3;
  if (in.dims != 3 || !is_float32_unpacked(in) || offset.dims != 3 ||
      !is_float32_unpacked(offset) ||
      (has_mask && (bottom_blobs[2].dims != 3 ||
                    !is_float32_unpacked(bottom_blobs[2]))))
    return -1;
  const int w = in.w;
  const int h = in.h;
  const int channels = in.c;
  const int maxk = kernel_w * kernel_h;
  const int outw =
      OutSize(w, pad_left, pad_right, kernel_w, dilation_w, stride_w);
  const int outh =
      OutSize(h, pad_top, pad_bottom, kernel_h, dilation_h, stride_h);
  if (outw < 1 || outh < 1)
    return -100;
  if (!Holds(offset, outw, outh, 2LL * maxk))
    return -100;
  if (has_mask && !Holds(bottom_blobs[2], outw, outh, maxk))
    return -100;
  // Three input channels, two outputs and a 3x3 kernel need 2 * 3 * 9 = 54 floats, so a layer
  // loaded with 36 fails here instead of reading past its weights.
  const size_t needed = static_cast<size_t>(num_output) * channels * maxk;
  if (float_count(weight_data) < needed)
    return -100;
  if (bias_term && float_count(bias_data) < static_cast<size_t>(num_output))
    return -100;

  Tensor& out = top_blobs[0];
  out.create_3d(outw, outh, num_output, 4u, opt.blob_allocator);
  if (out.empty())
    return -100;

  const float* weights = weight_data.ptr<const float>();
  const float* params = activation_params.ptr<const float>();
  for (int i = 0; i < outh; i++) {
    for (int j = 0; j < outw; j++) {
      // Position within one channel plane, shared by the offsets, the mask and the output.
      const size_t at = static_cast<size_t>(i) * outw + j;
      for (int o = 0; o < num_output; o++) {
        float sum = bias_term ? bias_data.ptr<const float>()[o] : 0.f;
        const float* wo = weights + static_cast<size_t>(o) * channels * maxk;
        for (int ky = 0; ky < kernel_h; ky++) {
          for (int kx = 0; kx < kernel_w; kx++) {
            const int k = ky * kernel_w + kx;
            const float m =
                has_mask ? bottom_blobs[2].channel_ptr<const float>(k)[at]
                         : 1.f;
            const float dy = offset.channel_ptr<const float>(2 * k)[at];
            const float dx = offset.channel_ptr<const float>(2 * k + 1)[at];
            // Undeformed sample row in input coordinates, negative inside the top padding. For i =
            // 2, stride 2, pad_top 1, ky = 1 and dilation 2 it is 4 - 1 + 2 = 5.
            const long long base_y = static_cast<long long>(i) * stride_h -
                                     pad_top +
                                     static_cast<long long>(ky) * dilation_h;
            const long long base_x = static_cast<long long>(j) * stride_w -
                                     pad_left +
                                     static_cast<long long>(kx) * dilation_w;
            const float y = dy + static_cast<float>(base_y);
            const float x = dx + static_cast<float>(base_x);
            // Up to one pixel beyond an edge, a sample still blends with a border value. NaN fails
            // these comparisons, so neither it nor a far offset reaches the integer conversion
            // below.
            const bool inside = y > -1.f && x > -1.f &&
                                y < static_cast<float>(h) &&
                                x < static_cast<float>(w);
            float w00 = 0.f, w01 = 0.f, w10 = 0.f, w11 = 0.f;
            long long y0 = 0, x0 = 0;
            bool r00 = false, r01 = false, r10 = false, r11 = false;
            if (inside) {
              y0 = static_cast<long long>(floorf(y));
              x0 = static_cast<long long>(floorf(x));
              const float ly = y - static_cast<float>(y0);
              const float lx = x - static_cast<float>(x0);
              const float hy = 1.f - ly;
              const float hx = 1.f - lx;
              w00 = hy * hx;
              w01 = hy * lx;
              w10 = ly * hx;
              w11 = ly * lx;
              // Inside the range above, y0 lies in -1..h - 1 and x0 in -1..w - 1, so one
              // comparison per axis settles whether each corner exists. At y = -0.5, y0 is -1: the
              // upper corners drop out and row 0 keeps weight 0.5.
              r00 = y0 >= 0 && x0 >= 0;
              r01 = y0 >= 0 && x0 < w - 1;
              r10 = y0 < h - 1 && x0 >= 0;
              r11 = y0 < h - 1 && x0 < w - 1;
            }
            for (int c = 0; c < channels; c++) {
              float s = 0.f;
              if (inside) {
                const float* ic = in.channel_ptr<const float>(c);
                const float p00 = r00 ? ic[y0 * w + x0] : 0.f;
                const float p01 = r01 ? ic[y0 * w + x0 + 1] : 0.f;
                const float p10 = r10 ? ic[(y0 + 1) * w + x0] : 0.f;
                const float p11 = r11 ? ic[(y0 + 1) * w + x0 + 1] : 0.f;
                // The unittest compares results bit for bit, so the order of these additions and
                // the grouping (m * s) below are part of the behaviour.
                s = w00 * p00 + w01 * p01;
                s = s + w10 * p10;
                s = s + w11 * p11;
              }
              sum = sum + (m * s) * wo[static_cast<size_t>(c) * maxk + k];
            }
          }
        }
        out.channel_ptr<float>(o)[at] =
            apply_fused_activation(activation_type, params, sum);
      }
    }
  }
  return 0;
}

}  // namespace qvex
