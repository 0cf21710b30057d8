// The specialised single-precision direct kernels of the arm convolution
// layer: over its pack-block weights (elempack 1 or 4 in, 4 out) 4->4 with
// 3x3 stride 2 and 5x5 stride 1 or 2, 1->4 with 3x3 stride 1 or 2 and 7x7
// stride 2; over elempack 1 in and out 3x3 stride 2, 4x4 stride 4, 5x5 and
// 7x7 stride 1 or 2 (dilation 1, square kernels, equal strides).
//
//   if (!conv_pack_block_special_fp32(padded, out, weight_data_packed, bias,
//                                     3, 3, 2, 2))
//     ...  // no kernel of its own: the caller runs its plain loop
//
// Pack-block weights: channel g holds output group g (4 channels), row q
// input group q (ep channels), each kernel position ky * k + kx ep x 4
// floats, output lane fastest. Every output pixel starts from the bias (|bias|
// num_output floats, or null for zero) and takes one fused multiply-add per
// input group, kernel position and input lane, in that order: the result of
// the plain per-pixel loop, bit for bit. A step of pixels keeps its sums in
// registers across the kernel positions of an input group and multiplies by
// lane, so each weight vector is loaded once per step. Kernels run on the
// calling thread, need no workspace and never fail.
#ifndef QVEX_LAYER_ARM_CONVOLUTION_SPECIAL_KERNELS_H_
#define QVEX_LAYER_ARM_CONVOLUTION_SPECIAL_KERNELS_H_

#include "qvex/tensor.h"

namespace qvex {

// Runs the kernel for this geometry into |top| (already created, elempack
// 4) and returns true; false (nothing written) when there is none.
bool conv_pack_block_special_fp32(const Tensor& bottom, Tensor& top,
                                  const Tensor& weights, const float* bias,
                                  int kernel_w, int kernel_h, int stride_w,
                                  int stride_h);

// The elempack-1 kernels (1 -> 1, square kernel, equal strides, dilation
// 1): four neighbouring output pixels of a channel per vector, then single
// pixels. Every output starts from the bias and takes one fused
// multiply-add per input channel and kernel position, in that order.
//
// 3x3 stride 2 over the stride-2 interleaved weights: channel g < Cout / 8
// holds, for each input channel and position, the weights of outputs
// 8g .. 8g + 7 side by side, and channel Cout / 8 + i the plain weights of
// leftover output 8 (Cout / 8) + i. Passes of 8 output channels share their
// input loads.
void conv3x3s2_interleaved_fp32(const Tensor& bottom, Tensor& top,
                                const Tensor& weights, const float* bias);
// 4x4 stride 4, 5x5 and 7x7 stride 1 or 2 over the weights in their
// loaded order (output, input, position); false (nothing written) for any
// other geometry.
bool conv_shared_special_fp32(const Tensor& bottom, Tensor& top,
                              const float* weights, const float* bias,
                              int kernel_w, int kernel_h, int stride_w,
                              int stride_h);

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_CONVOLUTION_SPECIAL_KERNELS_H_
