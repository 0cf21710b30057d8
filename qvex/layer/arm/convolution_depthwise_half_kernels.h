// The half-arithmetic depthwise kernels of ConvolutionDepthWiseArm: the one
// table through which the layer reaches them. They exist in arm64 builds
// only (convolution_depthwise_fp16.cc, compiled for armv8.2-a+fp16);
// elsewhere the table is null, and the layer asks cpu_support_arm_fp16()
// as well before using it.
//
//   const qvex::DepthwiseHalfKernels* k = qvex::depthwise_half_kernels();
//   if (k && qvex::cpu_support_arm_fp16())
//     k->depthwise_3x3_stride1_pack8_fp16(padded, out, weights, bias_fp16);
//
// Tensors hold IEEE binary16 patterns packed by 8, 4 or 1, weights in the
// layout of convolution_depthwise_kernels.h. The fixed-geometry kernels
// start from the half bias (|bias_fp16|, empty for zeros), add every
// product with a fused half multiply-add and write raw sums:
//   3x3 s1 pack8: pairs of rows, first row kernel rows 1, 2, 0, second row
//     0, 1, 2 (four- and two-column steps); one-column steps and single rows
//     keep two or three partial sums
//   3x3 s2 / 5x5 pack8: row-major from the bias
//   3x3 pack1: eight or four neighbouring outputs in the lanes, row-major
//     from the bias; a single column sums the three row sums and the bias as
//     (l0 + l1) + (l2 + l3) in single precision and rounds once
// The general kernels apply the activation: packed, half fused steps from
// the half bias, then apply_fused_activation_fp16_vec; unpacked, single
// precision from |bias| (bias_data), rounded to half, then
// apply_fused_activation_fp16. Kernels run on the calling thread, check
// nothing and never fail; on a processor without half arithmetic they are
// an illegal instruction.
#ifndef QVEX_LAYER_ARM_CONVOLUTION_DEPTHWISE_HALF_KERNELS_H_
#define QVEX_LAYER_ARM_CONVOLUTION_DEPTHWISE_HALF_KERNELS_H_

#include <stddef.h>
#include <stdint.h>

#include "qvex/tensor.h"

namespace qvex {

using DepthwiseHalfFixed = void (*)(const Tensor& bottom, Tensor& top,
                                    const Tensor& kernel,
                                    const Tensor& bias_fp16);
using DepthwiseHalfGeneral = void (*)(const Tensor& bottom, Tensor& top,
                                      const Tensor& kernel, const Tensor& bias,
                                      int kernel_w, int kernel_h,
                                      int dilation_w, int dilation_h,
                                      int stride_w, int stride_h,
                                      int activation_type,
                                      const Tensor& activation_params);

struct DepthwiseHalfKernels {
  DepthwiseHalfFixed depthwise_3x3_stride1_pack8_fp16;
  DepthwiseHalfFixed depthwise_3x3_stride2_pack8_fp16;
  DepthwiseHalfFixed depthwise_5x5_stride1_pack8_fp16;
  DepthwiseHalfFixed depthwise_5x5_stride2_pack8_fp16;
  DepthwiseHalfFixed depthwise_3x3_stride1_pack1_fp16;
  DepthwiseHalfFixed depthwise_3x3_stride2_pack1_fp16;
  // |bias| is bias_data_fp16 for the packed kernels, bias_data (single
  // precision) for the unpacked one.
  DepthwiseHalfGeneral depthwise_general_pack8_fp16;
  DepthwiseHalfGeneral depthwise_general_pack4_fp16;
  DepthwiseHalfGeneral depthwise_general_pack1_fp16;
  // apply_fused_activation_fp16_vec over |n| values (a multiple of 8) and
  // apply_fused_activation_fp16 value by value, for tests.
  void (*activation_fp16_vec)(int activation_type, const float* params,
                              const uint16_t* in, uint16_t* out, size_t n);
  void (*activation_fp16)(int activation_type, const float* params,
                          const uint16_t* in, uint16_t* out, size_t n);
};

// Null in builds without half-precision arithmetic.
const DepthwiseHalfKernels* depthwise_half_kernels();

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_CONVOLUTION_DEPTHWISE_HALF_KERNELS_H_
