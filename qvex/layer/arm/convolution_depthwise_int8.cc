// The int8 depthwise kernels of ConvolutionDepthWiseArm
// (convolution_depthwise_kernels.h).
#include <stdint.h>

#include <vector>

#include "qvex/layer/arm/activation_vec4.h"
#include "qvex/layer/arm/convolution_depthwise_kernels.h"
#include "qvex/layer/arm/neon.h"
#include "qvex/layer/int8.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// One 8-lane output of a packed 3x3 window whose rows start at r0, r1, r2:
// products paired in 16 bits, five widenings.
inline void window_pack8(const int8_t* r0, const int8_t* r1, const int8_t* r2,
                         const int8x8_t* k, int32_t* out) {
  // The digits in the names are the weight indices that share a 16-bit sum: weight 4 is the
  // centre, hence row 1 at its second pixel, r1 + 8. Two products need weights within -127 to 127
  // to fit, as 2 * 127 * 128 = 32512; a third could overflow, so pairs are the limit.
  int16x8_t p04 = vmull_s8(k[0], vld1_s8(r0));
  p04 = vmlal_s8(p04, k[4], vld1_s8(r1 + 8));
  int16x8_t p15 = vmull_s8(k[1], vld1_s8(r0 + 8));
  p15 = vmlal_s8(p15, k[5], vld1_s8(r1 + 16));
  int16x8_t p26 = vmull_s8(k[2], vld1_s8(r0 + 16));
  p26 = vmlal_s8(p26, k[6], vld1_s8(r2));
  int16x8_t p37 = vmull_s8(k[3], vld1_s8(r1));
  p37 = vmlal_s8(p37, k[7], vld1_s8(r2 + 8));
  // The ninth product has no partner and is widened alone.
  const int16x8_t p8 = vmull_s8(k[8], vld1_s8(r2 + 16));
  // From here on the sums are 32 bits wide. Integer additions are exact, so unlike in the
  // floating-point kernels their order does not affect the result. |lo| carries lanes 0 to 3 and
  // |hi| lanes 4 to 7.
  int32x4_t lo = vaddl_s16(vget_low_s16(p15), vget_low_s16(p04));
  int32x4_t hi = vaddl_s16(vget_high_s16(p15), vget_high_s16(p04));
  lo = vaddw_s16(lo, vget_low_s16(p26));
  hi = vaddw_s16(hi, vget_high_s16(p26));
  lo = vaddw_s16(lo, vget_low_s16(p37));
  hi = vaddw_s16(hi, vget_high_s16(p37));
  lo = vaddw_s16(lo, vget_low_s16(p8));
  hi = vaddw_s16(hi, vget_high_s16(p8));
  vst1q_s32(out, lo);
  vst1q_s32(out + 4, hi);
}

// Writes bare int32 sums, eight per output pixel, with no bias, scale or activation. The input
// needs at least (outw - 1) * Stride + 3 columns and (outh - 1) * Stride + 3 rows.
template <int Stride>
void depthwise_3x3_pack8_int8(const Tensor& bottom, Tensor& sums,
                              const Tensor& kernel) {
  const int outw = sums.w, outh = sums.h;
  const size_t row = static_cast<size_t>(bottom.w) * 8;
  for (int g = 0; g < sums.c; g++) {
    int8x8_t k[9];
    // Nine weights of eight lanes make 72 bytes per group.
    const int8_t* kp = kernel.ptr<const int8_t>() + g * 72;
    for (int i = 0; i < 9; i++)
      k[i] = vld1_s8(kp + i * 8);
    const int8_t* in = bottom.channel_ptr<const int8_t>(g);
    int32_t* out = sums.channel_ptr<int32_t>(g);
    // Stride 1 makes rows in pairs and stride 2 one at a time; every step
    // of either forms the same pairs, so a row is a row.
    for (int y = 0; y < outh; y++) {
      const int8_t* r0 = in + static_cast<size_t>(y) * Stride * row;
      int32_t* o = out + static_cast<size_t>(y) * outw * 8;
      for (int x = 0; x < outw; x++) {
        // Input bytes and output int32 values both advance by eight per pixel, but only the input
        // is scaled by the stride: at stride 2, x 3 reads from byte 48 of the row and writes from
        // sum 24.
        const int8_t* w0 = r0 + static_cast<size_t>(x) * Stride * 8;
        window_pack8(w0, w0 + row, w0 + 2 * row, k, o + x * 8);
      }
    }
  }
}

// The exact int32 sum of one unpacked 3x3 window.
inline int32_t window_pack1(const int8_t* r, int row, const int8_t* k) {
  // Nine products of at most 128 * 128 come to 147456, far inside int32.
  int32_t s = 0;
  for (int ky = 0; ky < 3; ky++)
    for (int kx = 0; kx < 3; kx++)
      s += static_cast<int32_t>(r[ky * row + kx]) * k[ky * 3 + kx];
  return s;
}

// Calls |emit|(channel, index, sum) for every output of an unpacked 3x3
// kernel, eight neighbouring columns at a time.
template <int Stride, class Emit>
void depthwise_3x3_pack1(const Tensor& bottom, int outw, int outh,
                         int channels, const Tensor& kernel, Emit emit) {
  // The output tensor is not known here: its size comes in as numbers and |emit| does the writing,
  // which lets the int32 and the requantized kernels share one walk.
  const int row = bottom.w;
  for (int g = 0; g < channels; g++) {
    const int8_t* kp = kernel.ptr<const int8_t>() + g * 9;
    const int8_t* in = bottom.channel_ptr<const int8_t>(g);
    for (int y = 0; y < outh; y++) {
      const int8_t* r = in + static_cast<size_t>(y) * Stride * row;
      const size_t base = static_cast<size_t>(y) * outw;
      int x = 0;
      // Eight sums are finished before any is emitted. Both this loop and the tail use
      // window_pack1 and emit left to right, so the split does not alter values.
      for (; x + 7 < outw; x += 8) {
        int32_t s[8];
        for (int j = 0; j < 8; j++)
          s[j] = window_pack1(r + (x + j) * Stride, row, kp);
        for (int j = 0; j < 8; j++)
          emit(g, base + x + j, s[j]);
      }
      for (; x < outw; x++)
        emit(g, base + x, window_pack1(r + x * Stride, row, kp));
    }
  }
}

template <int Stride>
void depthwise_3x3_pack1_sums(const Tensor& bottom, Tensor& sums,
                              const Tensor& kernel) {
  depthwise_3x3_pack1<Stride>(
      bottom, sums.w, sums.h, sums.c, kernel,
      [&](int g, size_t i, int32_t s) { sums.channel_ptr<int32_t>(g)[i] = s; });
}

// Goes from sum to int8 in one step and applies no activation. |scales| holds two floats per
// channel, first the factor for the sum, then the factor for the output.
template <int Stride>
void depthwise_3x3_pack1_requant(const Tensor& bottom, Tensor& top,
                                 const Tensor& kernel, const float* scales,
                                 const Tensor& bias) {
  const float* b = bias.empty() ? nullptr : bias.ptr<const float>();
  depthwise_3x3_pack1<Stride>(
      bottom, top.w, top.h, top.c, kernel, [&](int g, size_t i, int32_t s) {
        const float d = scales[2 * g], o = scales[2 * g + 1];
        // The bias is added after the sum is scaled, so it must be in the scaled units. With d
        // 0.5, o 4, bias 1 and sum 6 this gives 4 * (1 + 3) = 16.
        const float v = o * ((b ? b[g] : 0.f) + d * static_cast<float>(s));
        top.channel_ptr<int8_t>(g)[i] = round_to_int8(v);
      });
}

// Entries are in pixels, row-major over the kernel; the pack8 caller multiplies them by 8. A 2x2
// kernel without dilation on an input 6 wide gives 0, 1, 6, 7.
std::vector<int> offsets_of(int kernel_w, int kernel_h, int dilation_w,
                            int dilation_h, int W) {
  std::vector<int> offsets(static_cast<size_t>(kernel_w) * kernel_h);
  for (int ky = 0; ky < kernel_h; ky++)
    for (int kx = 0; kx < kernel_w; kx++)
      offsets[ky * kernel_w + kx] = ky * dilation_h * W + kx * dilation_w;
  return offsets;
}

}  // namespace

// The entry points from here to the general kernels just fix the stride of a template, which can
// then stay private to this file.
void depthwise_3x3_stride1_pack8_int8(const Tensor& bottom, Tensor& sums,
                                      const Tensor& kernel) {
  depthwise_3x3_pack8_int8<1>(bottom, sums, kernel);
}

void depthwise_3x3_stride2_pack8_int8(const Tensor& bottom, Tensor& sums,
                                      const Tensor& kernel) {
  depthwise_3x3_pack8_int8<2>(bottom, sums, kernel);
}

void depthwise_3x3_stride1_pack1_int8(const Tensor& bottom, Tensor& sums,
                                      const Tensor& kernel) {
  depthwise_3x3_pack1_sums<1>(bottom, sums, kernel);
}

void depthwise_3x3_stride2_pack1_int8(const Tensor& bottom, Tensor& sums,
                                      const Tensor& kernel) {
  depthwise_3x3_pack1_sums<2>(bottom, sums, kernel);
}

void depthwise_3x3_stride1_pack1_requant(const Tensor& bottom, Tensor& top,
                                         const Tensor& kernel,
                                         const float* scales,
                                         const Tensor& bias) {
  depthwise_3x3_pack1_requant<1>(bottom, top, kernel, scales, bias);
}

void depthwise_3x3_stride2_pack1_requant(const Tensor& bottom, Tensor& top,
                                         const Tensor& kernel,
                                         const float* scales,
                                         const Tensor& bias) {
  depthwise_3x3_pack1_requant<2>(bottom, top, kernel, scales, bias);
}

// Takes an exact integer sum, scales it to float, adds the bias, applies the activation and may
// scale back to int8. Whether output.requantize is null decides the element type written, so |top|
// must have been created to match: int8 when it is set, float when it is null.
void depthwise_general_pack1_int8(const Tensor& bottom, Tensor& top,
                                  const Tensor& kernel, int kernel_w,
                                  int kernel_h, int dilation_w, int dilation_h,
                                  int stride_w, int stride_h,
                                  const DepthwiseInt8Output& output) {
  const int maxk = kernel_w * kernel_h;
  const int W = bottom.w;
  const std::vector<int> offsets =
      offsets_of(kernel_w, kernel_h, dilation_w, dilation_h, W);
  for (int g = 0; g < top.c; g++) {
    const int8_t* kp = kernel.ptr<const int8_t>() + static_cast<size_t>(g) * maxk;
    const int8_t* in = bottom.channel_ptr<const int8_t>(g);
    for (int y = 0; y < top.h; y++) {
      for (int x = 0; x < top.w; x++) {
        const int8_t* origin = in + static_cast<size_t>(y) * stride_h * W +
                               static_cast<size_t>(x) * stride_w;
        // A product is at most 16384 in size, so int32 holds any kernel of up to 131071 taps.
        int32_t sum = 0;
        for (int k = 0; k < maxk; k++)
          sum += static_cast<int32_t>(origin[offsets[k]]) * kp[k];
        float v = static_cast<float>(sum) * output.dequantize[g];
        if (output.bias)
          v = v + output.bias[g];
        v = apply_fused_activation(output.activation_type,
                                   output.activation_params, v);
        const size_t at = static_cast<size_t>(y) * top.w + x;
        // The activation has already run on the dequantized value. For example sum 100, dequantize
        // 0.02 and bias 0.5 give 2.5; if the activation leaves that alone, requantize 10 makes it
        // 25.
        if (output.requantize)
          top.channel_ptr<int8_t>(g)[at] =
              round_to_int8(v * output.requantize[g]);
        else
          top.channel_ptr<float>(g)[at] = v;
      }
    }
  }
}

// Follows the unpacked kernel's steps on eight lanes, held as two vectors of four. The layout of
// |top| depends on the output: int8 stays packed by 8 with one channel per block, float is packed
// by 4 with two channels per block.
void depthwise_general_pack8_int8(const Tensor& bottom, Tensor& top,
                                  const Tensor& kernel, int kernel_w,
                                  int kernel_h, int dilation_w, int dilation_h,
                                  int stride_w, int stride_h,
                                  const DepthwiseInt8Output& output) {
  const int maxk = kernel_w * kernel_h;
  const int W = bottom.w;
  const std::vector<int> offsets =
      offsets_of(kernel_w, kernel_h, dilation_w, dilation_h, W);
  // Counted on the input, because |top| has twice as many channels when the output is float.
  const int blocks = bottom.c;
  for (int g = 0; g < blocks; g++) {
    const int8_t* kp =
        kernel.ptr<const int8_t>() + static_cast<size_t>(g) * maxk * 8;
    const int8_t* in = bottom.channel_ptr<const int8_t>(g);
    float32x4_t d[2], b[2], o[2];
    for (int h = 0; h < 2; h++) {
      // Block g takes entries g * 8 to g * 8 + 7, so block 1 with h 1 loads 12 to 15. The arrays
      // must therefore hold a full eight entries for the last block too.
      d[h] = vld1q_f32(output.dequantize + g * 8 + h * 4);
      b[h] = output.bias ? vld1q_f32(output.bias + g * 8 + h * 4)
                         : vdupq_n_f32(0.f);
      // The zeros are placeholders: without requantize the vectors in |o| are not used.
      o[h] = output.requantize ? vld1q_f32(output.requantize + g * 8 + h * 4)
                               : vdupq_n_f32(0.f);
    }
    for (int y = 0; y < top.h; y++) {
      for (int x = 0; x < top.w; x++) {
        const int8_t* origin =
            in + (static_cast<size_t>(y) * stride_h * W +
                  static_cast<size_t>(x) * stride_w) * 8;
        int32x4_t lo = vdupq_n_s32(0), hi = vdupq_n_s32(0);
        for (int k = 0; k < maxk; k++) {
          // Each product is widened to 32 bits on its own instead of in pairs as in window_pack8.
          // One product fits 16 bits even at -128 * -128 = 16384, so the weights may take the full
          // int8 range.
          const int16x8_t p = vmull_s8(vld1_s8(origin + offsets[k] * 8),
                                       vld1_s8(kp + k * 8));
          lo = vaddw_s16(lo, vget_low_s16(p));
          hi = vaddw_s16(hi, vget_high_s16(p));
        }
        float32x4_t v[2] = {vmulq_f32(vcvtq_f32_s32(lo), d[0]),
                            vmulq_f32(vcvtq_f32_s32(hi), d[1])};
        const size_t at = static_cast<size_t>(y) * top.w + x;
        for (int h = 0; h < 2; h++) {
          if (output.bias)
            v[h] = vaddq_f32(v[h], b[h]);
          v[h] = activate_vec4(output.activation_type,
                               output.activation_params, v[h]);
          // Lanes 0 to 3 go to channel 2g and 4 to 7 to channel 2g + 1, so block 1 fills channels
          // 2 and 3.
          if (!output.requantize)
            vst1q_f32(top.channel_ptr<float>(2 * g + h) + at * 4, v[h]);
        }
        // Comes after the loop because the eight bytes of a pixel lie together and need both
        // halves activated first.
        if (output.requantize) {
          float q[8];
          vst1q_f32(q, vmulq_f32(v[0], o[0]));
          vst1q_f32(q + 4, vmulq_f32(v[1], o[1]));
          int8_t* dst = top.channel_ptr<int8_t>(g) + at * 8;
          // Rounds lane by lane with the same function as the unpacked kernels, which keeps the
          // rounding rule identical.
          for (int l = 0; l < 8; l++)
            dst[l] = round_to_int8(q[l]);
        }
      }
    }
  }
}

}  // namespace qvex
