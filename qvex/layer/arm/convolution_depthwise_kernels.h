// The single-precision depthwise kernels of ConvolutionDepthWiseArm: one
// kernel per channel, hand-scheduled for 3x3 and 5x5 windows at strides 1
// and 2 (dilation 1), packed by 4 or unpacked, and a general kernel for any
// packed-by-4 window.
//
//   // padded 9x7, 16 channels packed by 4, weights as below
//   depthwise_3x3_stride1_pack4(padded, out, weights, bias);  // out 7x5
//
// Weights: packed by 4, a tensor of width maxk, one row of maxk elements of
// four lanes per packed channel (channel 4r + l, position k at flat
// element (r * maxk + k) * 4 + l); unpacked, channel g position k at
// g * maxk + k. Positions are row-major over the window. |bias| holds one
// float per channel, or is empty for zeros.
//
// Summation order (which fixes every bit) of the widest step of each kernel:
//   3x3 s1 pack4: first row of a pair bias, kernel rows 1, 2, 0; second row
//     bias, rows 0, 1, 2; fused
//   3x3 s2 pack4: bias, positions 0..8; fused
//   5x5 s1/s2 pack4: bias, positions 0..24; multiply then add (every step)
//   3x3 s1 pack1 (8 columns): first row bias, rows 0, 1, 2; second row bias,
//     rows 2, 0, 1; fused
//   3x3 s2 pack1 (4 columns): per kernel column c a sum starting from the
//     row-0 product (c = 0, 1) or from the bias fused with the row-0 product
//     (c = 2), rows 1 and 2 fused; (col0 + col1) + col2
//   5x5 s1 pack1 (8 columns): first row bias, rows 1, 2, 3, 4, 0; second row
//     bias, rows 0..4; positions 0, 4, 1, 2, 3 within a row; fused
//   5x5 s2 pack1 (8 columns): bias + odd positions 1..23 fused, plus (product
//     of position 0 + even positions 2..24 fused)
// Narrower steps add the same products in an order of their own (see the
// source); one-column steps on single rows multiply and add separately.
//
// The eight 3x3/5x5 kernels write raw sums (the caller applies the fused
// activation); depthwise_general_pack4 applies it per output. Kernels run on
// the calling thread, keep no state and check nothing: |top| is created with
// outw x outh and the padded input is at least (out - 1) * stride + extent
// on each axis.
#ifndef QVEX_LAYER_ARM_CONVOLUTION_DEPTHWISE_KERNELS_H_
#define QVEX_LAYER_ARM_CONVOLUTION_DEPTHWISE_KERNELS_H_

#include "qvex/tensor.h"

namespace qvex {

void depthwise_3x3_stride1_pack4(const Tensor& bottom, Tensor& top,
                                 const Tensor& kernel, const Tensor& bias);
void depthwise_3x3_stride2_pack4(const Tensor& bottom, Tensor& top,
                                 const Tensor& kernel, const Tensor& bias);
void depthwise_5x5_stride1_pack4(const Tensor& bottom, Tensor& top,
                                 const Tensor& kernel, const Tensor& bias);
void depthwise_5x5_stride2_pack4(const Tensor& bottom, Tensor& top,
                                 const Tensor& kernel, const Tensor& bias);
void depthwise_3x3_stride1_pack1(const Tensor& bottom, Tensor& top,
                                 const Tensor& kernel, const Tensor& bias);
void depthwise_3x3_stride2_pack1(const Tensor& bottom, Tensor& top,
                                 const Tensor& kernel, const Tensor& bias);
void depthwise_5x5_stride1_pack1(const Tensor& bottom, Tensor& top,
                                 const Tensor& kernel, const Tensor& bias);
void depthwise_5x5_stride2_pack1(const Tensor& bottom, Tensor& top,
                                 const Tensor& kernel, const Tensor& bias);

// Any window, stride and dilation over channels packed by 4: bias, then
// positions 0..maxk-1 multiplied and added separately, then
// activate_vec4(|activation_type|, |activation_params|).
void depthwise_general_pack4(const Tensor& bottom, Tensor& top,
                             const Tensor& kernel, const Tensor& bias,
                             int kernel_w, int kernel_h, int dilation_w,
                             int dilation_h, int stride_w, int stride_h,
                             int activation_type,
                             const Tensor& activation_params);

// ---- bfloat16 storage: loads widen exactly, stores keep the upper 16 bits
// (truncation); sums in single precision. The 3x3 kernels add as the
// single-precision ones; the 5x5 kernels fuse every product from the bias,
// stride 1 in pairs of rows (first row kernel rows 1, 2, 3, 4, 0, second
// row 0..4), single rows and stride 2 in row-major order.
void depthwise_3x3_stride1_pack4_bf16(const Tensor& bottom, Tensor& top,
                                      const Tensor& kernel,
                                      const Tensor& bias);
void depthwise_3x3_stride2_pack4_bf16(const Tensor& bottom, Tensor& top,
                                      const Tensor& kernel,
                                      const Tensor& bias);
void depthwise_5x5_stride1_pack4_bf16(const Tensor& bottom, Tensor& top,
                                      const Tensor& kernel,
                                      const Tensor& bias);
void depthwise_5x5_stride2_pack4_bf16(const Tensor& bottom, Tensor& top,
                                      const Tensor& kernel,
                                      const Tensor& bias);
// Any window: bias, products multiplied and added separately in order,
// then the activation (four-lane or scalar) before the store.
void depthwise_general_pack4_bf16(const Tensor& bottom, Tensor& top,
                                  const Tensor& kernel, const Tensor& bias,
                                  int kernel_w, int kernel_h, int dilation_w,
                                  int dilation_h, int stride_w, int stride_h,
                                  int activation_type,
                                  const Tensor& activation_params);
void depthwise_general_pack1_bf16(const Tensor& bottom, Tensor& top,
                                  const Tensor& kernel, const Tensor& bias,
                                  int kernel_w, int kernel_h, int dilation_w,
                                  int dilation_h, int stride_w, int stride_h,
                                  int activation_type,
                                  const Tensor& activation_params);

// ---- Half-precision storage: half inputs and weights widened, sums in
// single precision from the single-precision |bias|, results rounded to
// nearest even. Packed by 4 every product is fused; unpacked, multiplied
// and added separately.
void depthwise_general_pack4_fp16_storage(
    const Tensor& bottom, Tensor& top, const Tensor& kernel,
    const Tensor& bias, int kernel_w, int kernel_h, int dilation_w,
    int dilation_h, int stride_w, int stride_h, int activation_type,
    const Tensor& activation_params);
void depthwise_general_pack1_fp16_storage(
    const Tensor& bottom, Tensor& top, const Tensor& kernel,
    const Tensor& bias, int kernel_w, int kernel_h, int dilation_w,
    int dilation_h, int stride_w, int stride_h, int activation_type,
    const Tensor& activation_params);

// ---- int8 (convolution_depthwise_int8.cc). Inputs and weights lie in
// -127..127; sums are exact int32. Packed by 8 the 3x3 kernels add two
// products of a window in 16 bits (k0 r0[0] + k4 r1[1], k1 r0[1] + k5 r1[2],
// k2 r0[2] + k6 r2[0], k3 r1[0] + k7 r2[1], then k8 r2[2] alone), exact for
// that range. |sums| is created by the caller with the output's shape
// (4-byte lanes).
void depthwise_3x3_stride1_pack8_int8(const Tensor& bottom, Tensor& sums,
                                      const Tensor& kernel);
void depthwise_3x3_stride2_pack8_int8(const Tensor& bottom, Tensor& sums,
                                      const Tensor& kernel);
void depthwise_3x3_stride1_pack1_int8(const Tensor& bottom, Tensor& sums,
                                      const Tensor& kernel);
void depthwise_3x3_stride2_pack1_int8(const Tensor& bottom, Tensor& sums,
                                      const Tensor& kernel);
// The unpacked 3x3 sums written as int8: per channel g,
// round(o[g] * (b[g] + d[g] * sum)) clamped to -127..127, from |scales|
// holding the pairs (d[g], o[g]) and |bias| one float per channel (or
// empty for zeros).
void depthwise_3x3_stride1_pack1_requant(const Tensor& bottom, Tensor& top,
                                         const Tensor& kernel,
                                         const float* scales,
                                         const Tensor& bias);
void depthwise_3x3_stride2_pack1_requant(const Tensor& bottom, Tensor& top,
                                         const Tensor& kernel,
                                         const float* scales,
                                         const Tensor& bias);

// What the general int8 kernels turn sums into: per channel the
// dequantization factor d (1 / (weight scale x input scale), 0 when that
// product is 0), the bias (when |bias| is set), the fused activation, and
// for an int8 output the output scale.
struct DepthwiseInt8Output {
  const float* dequantize;  // one per channel
  const float* bias;        // one per channel, or null
  const float* requantize;  // one per channel, or null for a float output
  int activation_type;
  const float* activation_params;
};

// Any window, stride and dilation. Packed by 8, a float output is packed by
// 4 (lanes 0-3 of block g in channel 2g, lanes 4-7 in 2g + 1), as the
// dequantization of the 3x3 sums makes it; an int8 output keeps 8.
void depthwise_general_pack1_int8(const Tensor& bottom, Tensor& top,
                                  const Tensor& kernel, int kernel_w,
                                  int kernel_h, int dilation_w, int dilation_h,
                                  int stride_w, int stride_h,
                                  const DepthwiseInt8Output& output);
void depthwise_general_pack8_int8(const Tensor& bottom, Tensor& top,
                                  const Tensor& kernel, int kernel_w,
                                  int kernel_h, int dilation_w, int dilation_h,
                                  int stride_w, int stride_h,
                                  const DepthwiseInt8Output& output);

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_CONVOLUTION_DEPTHWISE_KERNELS_H_
