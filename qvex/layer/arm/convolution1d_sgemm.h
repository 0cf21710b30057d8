// The packed matrix kernel of the optimised one-dimensional convolution:
// output = A x B + bias, A the weights (M = output channels rows, K = input
// channels x kernel_w columns, tiled by create_pipeline), column x of B the
// K input values output position x covers. The output width is walked in
// chunks; each chunk's B is built once as column panels, then every row
// tile multiplies its weight panels with them tile by tile, keeping running
// sums in a per-thread slice between passes over K.
//
//   // pack 4 in and out, padded input 4 rows x 300, kernel 3: outw 298
//   int ret = convolution1d_sgemm(outw, chunk, layer, extent, padded, ep,
//                                 padded_w, top, op, top_w, threads, opt);
//
// Reduction index k = (g * kernel_w + t) * 4 + l: input row g, kernel
// position t, lane l. Weight panels (row tile i0, K tile k0, d values): rows
// in groups of 8 while 8 remain, then 4, 2, 1; a group of r rows is d runs
// of r floats, k ascending. Column panels: columns in groups of 12 while 12
// remain, then at most one 8, 4, 2 and 1; a group of g columns is d runs of
// g floats.
//
// Summation order, which fixes every result bit: every micro-tile (8 or 4
// channels x 12, 8, 4, 2 or 1 positions) starts from the bias (first K pass)
// or its running sums, and takes fused multiply-adds with k ascending, in
// steps of four k, then the d mod 4 rest one at a time. 8 x 1 and 4 x 2 keep
// two sums within the steps of four (odd k, which holds the start, + even
// k); 4 x 1 keeps four by k mod 4 (start in s3) joined (s3 + s1) + (s2 + s0);
// k mod 4 counts from the K tile's start.
//
// Runs on the calling thread; reads the layer's tiles and bias only.
#ifndef QVEX_LAYER_ARM_CONVOLUTION1D_SGEMM_H_
#define QVEX_LAYER_ARM_CONVOLUTION1D_SGEMM_H_

#include <stdint.h>

#include "qvex/option.h"
#include "qvex/tensor.h"

namespace qvex {

class Convolution1DArm;

// |top| (outw positions, M / 4 rows of 4 lanes, created) = the convolution
// of the padded |bottom| (4 lanes, |bottom_w| positions a row) with the
// layer's weight_data_gemm_tiles (packed for |threads|) plus its bias_data.
// |chunk| is a multiple of 4; |extent| = dilation x (kernel - 1) + 1. The
// column panels and partial sums come from opt.workspace_allocator;
// opt.use_split_load_kernels picks a split-load schedule (same results).
// 0, or -100 when a workspace tensor cannot be allocated (the output is then
// partly written). Nothing is done for outw < 1.
int convolution1d_sgemm(const int& outw, const int& chunk,
                        const Convolution1DArm& layer, const int& extent,
                        const Tensor& bottom, const int& elempack,
                        const int64_t& bottom_w, Tensor& top,
                        const int& out_elempack, const int64_t& top_w,
                        const int& threads, const Option& opt);

// The micro-tile the kernel runs for |rows| (8 or 4) x |cols| (12, 8, 4, 2,
// 1): weight runs |a| (d x rows), column runs |b| (d x cols), start values
// |start| (rows x cols in the micro-tile's own order: column-major runs of 4
// lanes) or the bias |bias| (rows floats, null for none) when |start| is
// null; the sums go to |sums| in the same order. |schedule|: 0 whole
// four-lane loads, 1 weights loaded as 64-bit halves, 2 the same with
// nearer prefetches; all three give the same bits. Exposed for the tests
// that check its summation order.
void convolution1d_micro_tile(int rows, int cols, const float* a,
                              const float* b, int d, const float* start,
                              const float* bias, float* sums, int schedule);

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_CONVOLUTION1D_SGEMM_H_
