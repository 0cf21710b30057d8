// The half-arithmetic convolution kernels: the one table through which the
// arm convolution layer reaches the blocked and pack-block direct
// convolutions, the Winograd input transforms, multiply and output
// transform built with half-precision vector arithmetic. They exist in
// arm64 builds only (convolution_kernels_fp16.cc, compiled for
// armv8.2-a+fp16); elsewhere the table is null, and callers ask
// cpu_support_arm_fp16() before using it.
//
//   const qvex::ConvolutionHalfKernels* k = qvex::convolution_half_kernels();
//   if (k && qvex::cpu_support_arm_fp16())
//     k->winograd_gemm_fp16(atile, btile, sums, 64, P, J, k0, Q, split);
//
// Values are IEEE binary16 patterns; formats, blockings and arguments are
// those of the single-precision twins (convolution_kernels.h,
// winograd_kernels.h) with 2-byte elements. Kernels run on the calling
// thread, check nothing and never fail; on a processor without half
// arithmetic they are an illegal instruction.
#ifndef QVEX_LAYER_ARM_CONVOLUTION_HALF_KERNELS_H_
#define QVEX_LAYER_ARM_CONVOLUTION_HALF_KERNELS_H_

#include "qvex/tensor.h"

namespace qvex {

struct ConvolutionHalfKernels {
  // Half input, output, weights and bias (|bias_fp16|, Cout halves or
  // empty); ep and op 1, 4 or 8 (op 8 only when Cout is a multiple of 8).
  // Blocks of 8 and 4 sum in 8- and 4-lane half vectors with fused steps
  // ((A + B) + (C + D) as in single precision); blocks of 2 and 1 keep one
  // 8-lane half sum for the groups of 8 (the group of 4 in its low lanes)
  // and a half running value from the bias for the groups of 2 and 1, each
  // term added in single precision and rounded; result = running value +
  // ((low + high) reduced pairwise twice). The activation is computed in
  // half precision, its parameters rounded to half.
  void (*direct_conv_blocked_fp16)(const Tensor& bottom, Tensor& top,
                                   const Tensor& weights,
                                   const Tensor& bias_fp16, int kernel_w,
                                   int kernel_h, int dilation_w,
                                   int dilation_h, int stride_w, int stride_h,
                                   int activation_type, const Tensor& params);
  // Half input (elempack 8, 4 or 1; k and C multiples of it) to B x J x C
  // halves in winograd_input_scratch order. Blocks of 8 and 4 channels
  // compute in half vectors with fused steps; blocks of 2 and 1 form the
  // intermediate terms in single precision and round each to half.
  void (*transform_winograd23_input_fp16)(const Tensor& bottom,
                                          Tensor& scratch, int j, int J, int k,
                                          int C);
  void (*transform_winograd43_input_fp16)(const Tensor& bottom,
                                          Tensor& scratch, int j, int J, int k,
                                          int C);
  void (*transform_winograd63_input_fp16)(const Tensor& bottom,
                                          Tensor& scratch, int j, int J, int k,
                                          int C);
  // winograd_gemm in half precision: fused half multiply-adds, one sum per
  // value, steps in order; the 2 x 2, 2 x 1, 1 x 2 and 1 x 1 blocks add each
  // product in single precision and round the sum to half every step.
  void (*winograd_gemm_fp16)(const Tensor& atile, const Tensor& btile,
                             Tensor& sums, int B, int P, int J, int k0, int Q,
                             bool split);
  // Output transform of one block of winograd_partial_sums (output channels
  // i .. i + P - 1, tiles j .. j + J - 1; T 4, 6 or 8) into |top| (half,
  // elempack 8, 4 or 1; tiles of T - 2 pixels row by row over top.w), plus
  // the bias. Channel groups of 8 and 4 compute in half vectors; groups of
  // 2 and 1 widen to single precision and round each pass to half. Pixels
  // beyond top.w or top.h are not stored.
  void (*winograd_output_transform_fp16)(const Tensor& sums, Tensor& top,
                                         const Tensor& bias_fp16, int T, int i,
                                         int P, int j, int J);
  // Direct convolution over the pack-block weights (w = kernel positions,
  // h = input groups, c = output groups, ep x op halves a position, output
  // lane fastest) for ep 1, 4 or 8 to op 4 or 8, dilation 1: every output
  // pixel starts from the bias and takes one fused half multiply-add per
  // input group, position (row-major) and input lane, in that order. No
  // activation.
  // Square kernels with equal strides of the pairs 8->8 3x3 and 5x5 s1/s2,
  // 1->8 3x3 s1/s2 and 7x7 s2, 4->4 3x3 s1, 1->4 3x3 s1/s2 run kernels of
  // their own; every output equals the plain loop's bit for bit.
  void (*convolution_pack_block_fp16)(const Tensor& bottom, Tensor& top,
                                      const Tensor& weights,
                                      const Tensor& bias_fp16, int kernel_w,
                                      int kernel_h, int stride_w,
                                      int stride_h);
  // The plain loop of any geometry (for tests).
  void (*convolution_pack_block_fp16_plain)(const Tensor& bottom, Tensor& top,
                                            const Tensor& weights,
                                            const Tensor& bias_fp16,
                                            int kernel_w, int kernel_h,
                                            int stride_w, int stride_h);
};

// Null in builds without half-precision arithmetic.
const ConvolutionHalfKernels* convolution_half_kernels();

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_CONVOLUTION_HALF_KERNELS_H_
