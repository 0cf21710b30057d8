// The half-arithmetic kernels of the two transposed convolution classes:
// the one table through which they reach code built with half-precision
// vector arithmetic. It exists in arm64 builds only
// (deconvolution_kernels_fp16.cc, compiled for armv8.2-a+fp16); elsewhere
// the table is null, and callers also ask cpu_support_arm_fp16().
//
//   const qvex::DeconvolutionHalfKernels* k = qvex::deconvolution_half_kernels();
//   if (k && qvex::cpu_support_arm_fp16())
//     k->gather_fp16(in, out, weights, bias_fp16, bias, shape, 1, params);
//
// Values are IEEE binary16 patterns; results round to nearest even. The
// activation is computed in half precision with its parameters rounded to
// half. Kernels run on the calling thread, check nothing and never fail; on
// a processor without half arithmetic they are an illegal instruction.
#ifndef QVEX_LAYER_ARM_DECONVOLUTION_HALF_KERNELS_H_
#define QVEX_LAYER_ARM_DECONVOLUTION_HALF_KERNELS_H_

#include "qvex/tensor.h"

namespace qvex {

// Kernel geometry of one call.
struct TransposedKernelShape {
  int kernel_w = 1, kernel_h = 1;
  int dilation_w = 1, dilation_h = 1;
  int stride_w = 1, stride_h = 1;
};

struct DeconvolutionHalfKernels {
  // The transposed gather of a packing pair (input ep, output op, each 8,
  // 4 or 1) into an allocated full-size |top|, over flipped half weights
  // packed by (ep, op) (a 3-D tensor, channel b for outputs b x op ..).
  // Packed outputs keep op half lanes from |bias_fp16| (zeros when empty)
  // and add one fused half multiply-add per input lane; pack-1 outputs sum
  // in single precision from |bias| (zeros when empty): ep 8 adds lanes l
  // and l + 4 of the eight half products in half, then the four as
  // (s0 + s1) + (s2 + s3); ep 4 sums the four widened half products as
  // (p0 + p1) + (p2 + p3); ep 1 adds the single-precision product. The sum
  // is rounded to half before the activation.
  void (*gather_fp16)(const Tensor& bottom, Tensor& top,
                      const Tensor& weights, const Tensor& bias_fp16,
                      const Tensor& bias, const TransposedKernelShape& s,
                      int activation_type, const Tensor& params);
  // The 4 x 4, stride 2 pack-1 scatter over unflipped half weights
  // (p x channels + q) x 16: each channel from bias_fp16[p] (0 when empty),
  // then input channel by input channel, row by row; four input columns a
  // step with half fused multiply-adds, the rest one at a time formed in
  // single precision and rounded on store. No activation.
  void (*deconvolution_4x4_stride2_pack1_fp16)(const Tensor& bottom,
                                               Tensor& top,
                                               const Tensor& weights,
                                               const Tensor& bias_fp16);
  // The matrix route's column accumulation in half: every element of
  // |top| (w x h input |w|, |h|) from its bias_fp16 lanes (zeros when
  // empty), then one half addition per kernel position that reaches it, in
  // kernel-position order, from rows b x maxk + k of |columns| (packed as
  // |top|).
  void (*accumulate_columns_fp16)(const Tensor& columns, Tensor& top,
                                  const Tensor& bias_fp16, int w, int h,
                                  const TransposedKernelShape& s);
  // The depthwise gather: channel block c (P = the input's elempack, 8, 4
  // or 1) reads flipped weights (c x maxk + k) x P. P 8 and 4 sum in half
  // lanes from |bias_fp16| with fused half steps; P 1 in single precision
  // from |bias|, each product rounded, the sum rounded to half before the
  // activation.
  void (*depthwise_gather_fp16)(const Tensor& bottom, Tensor& top,
                                const Tensor& weights, const Tensor& bias_fp16,
                                const Tensor& bias,
                                const TransposedKernelShape& s,
                                int activation_type, const Tensor& params);
};

// Null in builds without half-precision arithmetic.
const DeconvolutionHalfKernels* deconvolution_half_kernels();

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_DECONVOLUTION_HALF_KERNELS_H_
