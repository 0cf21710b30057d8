// InterpArm's half-arithmetic kernels: the horizontal pass of one row and
// the vertical blend of cached rows, built for arm64 only
// (interp_arm_fp16.cc, armv8.2-a+fp16) and reached through this table,
// which is null elsewhere. InterpArm calls them only when the processor
// reports half arithmetic (cpu_support_arm_fp16); without the table its
// half-arithmetic switch computes in single precision (the half-storage
// path) instead.
//
//   // A row of 4 elements packed by 8 upsampled to 8, bilinear:
//   if (const qvex::InterpHalfKernels* k = qvex::interp_half_kernels())
//     k->resize_row(in, 4, 8, 2, xofs, alpha, out, 8);
//
// Data and weights are IEEE binary16 patterns; offsets and weights are the
// tables of build_linear_weights_half and build_cubic_weights_half. Packs of
// 4 and 8 lanes compute in half precision: the first product rounded, each
// further one added by one fused multiply-add. Unpacked rows (pack 1) sum
// in single precision, products in order, and round once to half; their
// bilinear blend runs groups of eight columns in half precision (product,
// then fused multiply-add) and the last outw % 8 in single precision.
// Kernels take pointers and counts and never fail; calling one on a
// processor without half arithmetic is an illegal instruction.
#ifndef QVEX_LAYER_ARM_INTERP_HALF_KERNELS_H_
#define QVEX_LAYER_ARM_INTERP_HALF_KERNELS_H_

#include <stdint.h>

namespace qvex {

struct InterpHalfKernels {
  // Row |in| of |w| elements of |pack| (1, 4 or 8) lanes resized along its
  // width into |outw| elements at |out|. |taps| 2: output x weighs elements
  // xofs[x] and xofs[x] + 1 by alpha[2x], alpha[2x + 1]; |taps| 4: elements
  // xofs[x] - 1 ... xofs[x] + 2 by alpha[4x] ... alpha[4x + 3]. Elements
  // outside the row count as zeros and are not read.
  void (*resize_row)(const uint16_t* in, int w, int pack, int taps,
                     const int* xofs, const uint16_t* alpha, uint16_t* out,
                     int outw);
  // |taps| (2 or 4) rows of |outw| elements of |pack| lanes, weighted by
  // beta[0] ... beta[taps - 1] in that order, into |out|.
  void (*blend_rows)(const uint16_t* const* rows, int taps, int pack,
                     const uint16_t* beta, uint16_t* out, int outw);
};

// Null in builds without half-precision arithmetic.
const InterpHalfKernels* interp_half_kernels();

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_INTERP_HALF_KERNELS_H_
