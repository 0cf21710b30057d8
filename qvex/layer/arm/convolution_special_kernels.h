// The specialised single-precision direct kernels of the arm convolution
// layer for its pack-block weights (elempack 1 or 4 in, 4 out): 4->4 with
// 3x3 stride 2 and 5x5 stride 1 or 2, 1->4 with 3x3 stride 1 or 2 and 7x7
// stride 2 (dilation 1, square kernels, equal strides).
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

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_CONVOLUTION_SPECIAL_KERNELS_H_
