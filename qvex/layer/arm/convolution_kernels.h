// The compute kernels behind the arm convolution layer that work straight
// from packed weights: the blocked direct convolution in single precision,
// bfloat16 storage and half-precision storage, and the tile-size choosers of
// every matrix-multiply convolution path.
//
//   // 3x3, stride 1, dilation 1, ReLU; weights packed as below.
//   direct_conv_blocked_fp32(padded, out, blocked_conv_weights, bias,
//                            3, 3, 1, 1, 1, 1, /*activation*/ 1, params);
//   int TM, TN, TK;
//   choose_winograd_tiles(64, 1000, 64, TM, TN, TK, 1);  // 8, 1000, 64
//                                                         // with a 256 KiB L2
//
// Blocked weight layout (blocked_conv_weights, elempack 1, 4- or 2-byte
// elements): output channels in blocks of 8 while 8 remain, then at most one
// block each of 4, 2 and 1; block b is channel b of the tensor. Inside it,
// for each input group (8 while 8 remain, then at most one 4, 2 and 1), for
// each kernel position t = ky * kw + kx, one cell of g x B weights: [i][o]
// with the output fastest, except blocks of 2 with groups of 8 or 4, which
// hold [o][i]. The weight of block output o, group input i at position t lies
// at q0 * ks * B + t * g * B + c, c = o * g + i for that exception, else
// i * B + o (q0 the group's first input, ks = kw * kh).
//
// Summation order, which fixes every result bit: blocks of 8 and 4 keep four
// partial sums per output (A, B, C, D) for input values 0/4, 1/5, 2/6, 3/7 of
// each group, fused multiply-adds, bias in A, result (A + B) + (C + D).
// Blocks of 2 and 1 keep two 4-lane sums for the groups of 8 and one for the
// group of 4; result = bias + hsum(s8a + s8b), + hsum(s4), then the group of 2
// and the single channel term by term, each product rounded first (hsum is
// (l0 + l1) + (l2 + l3)). The activation follows (activate_vec4 on blocks of
// 8 and 4, apply_fused_activation on blocks of 2 and 1).
//
// Kernels run on the calling thread, keep no state, check nothing and never
// fail: shapes are the calling layer's preconditions, asserted in debug
// builds.
#ifndef QVEX_LAYER_ARM_CONVOLUTION_KERNELS_H_
#define QVEX_LAYER_ARM_CONVOLUTION_KERNELS_H_

#include <vector>

#include "qvex/tensor.h"

namespace qvex {

// The kernel offset table of the direct convolutions: entry ky * kw + kx is
// the element offset ep * (ky * dy * W + kx * dx) of that kernel position
// inside one packed input channel of width W.
void build_kernel_offsets(std::vector<int>& kernel_offsets, int kernel_w,
                          int kernel_h, int dilation_w, int dilation_h, int W,
                          int elempack);

// |top| (OW x OH, Cout / op channels of op lanes, already created) = the
// convolution of the padded |bottom| (W x H, ep 1 or 4) with the blocked
// |weights|, plus |bias| (Cout floats, or empty for none), then the fused
// activation (|params|: its floats p0, p1). Requires W >= (OW - 1) * sx +
// (kw - 1) * dx + 1 (and H likewise); op = 1 when Cout is not a multiple of
// 4. Every output element is written.
void direct_conv_blocked_fp32(const Tensor& bottom, Tensor& top,
                              const Tensor& weights, const Tensor& bias,
                              int kernel_w, int kernel_h, int dilation_w,
                              int dilation_h, int stride_w, int stride_h,
                              int activation_type, const Tensor& params);
// bfloat16 input, output and weights, single-precision arithmetic; results
// keep their upper 16 bits (truncation).
void direct_conv_blocked_bf16(const Tensor& bottom, Tensor& top,
                              const Tensor& weights, const Tensor& bias,
                              int kernel_w, int kernel_h, int dilation_w,
                              int dilation_h, int stride_w, int stride_h,
                              int activation_type, const Tensor& params);
// Half-precision input, output and weights, single-precision arithmetic;
// results rounded to the nearest half, ties to even.
void direct_conv_blocked_fp16_storage(const Tensor& bottom, Tensor& top,
                                      const Tensor& weights,
                                      const Tensor& bias, int kernel_w,
                                      int kernel_h, int dilation_w,
                                      int dilation_h, int stride_w,
                                      int stride_h, int activation_type,
                                      const Tensor& params);

// Tile sizes M tile (TILE_M), N tile (TILE_N) and K tile (TILE_K) from the
// per-core level-2 cache size, the physical CPU count and |nT| threads (0:
// get_physical_big_cpu_count), so that an M x K tile, a K x N tile and,
// when K is split, the M x N partial sums fit the cache. TILE_M and TILE_K
// depend only on M and K (never on N); TILE_N is written only when N >= 1.
// TILE_M is a multiple of 8, TILE_N of 4, TILE_K of 8 (of 4 for the int8
// image-column member). M and K must be at least 1.
//
// Single-precision (and bfloat16-storage) Winograd.
void choose_winograd_tiles(int M, int N, int K, int& TILE_M, int& TILE_N,
                           int& TILE_K, int nT);
// Single-precision convolution over image columns.
void choose_conv_gemm_tiles(int M, int N, int K, int& TILE_M, int& TILE_N,
                            int& TILE_K, int nT);
// bfloat16-storage convolution over image columns.
void choose_conv_gemm_tiles_bf16(int M, int N, int K, int& TILE_M,
                                 int& TILE_N, int& TILE_K, int nT);
// int8 Winograd (16-bit transformed operands, 32-bit sums).
void choose_winograd_tiles_int8(int M, int N, int K, int& TILE_M, int& TILE_N,
                                int& TILE_K, int nT);
// int8 convolution over image columns, every instruction-set variant.
void choose_conv_gemm_tiles_int8(int M, int N, int K, int& TILE_M,
                                 int& TILE_N, int& TILE_K, int nT);
// Half-precision-arithmetic Winograd.
void choose_winograd_tiles_fp16(int M, int N, int K, int& TILE_M, int& TILE_N,
                                int& TILE_K, int nT);
// Half-precision-arithmetic convolution over image columns.
void choose_conv_gemm_tiles_fp16(int M, int N, int K, int& TILE_M,
                                 int& TILE_N, int& TILE_K, int nT);

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_CONVOLUTION_KERNELS_H_
