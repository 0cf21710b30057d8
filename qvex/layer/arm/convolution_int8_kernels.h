// The generic int8 convolution kernels of the arm convolution layer: exact
// 32-bit sums of 8-bit weights and inputs, by direct convolution over
// packed weights or by a matrix multiply over image columns. Scales, bias
// and activation are the layer's; these only sum.
//
//   // 9 inputs, 14 outputs, 3x3: 3 output blocks (8, 4, 2) of 2 input
//   // blocks (8, 1) of 9 kernel positions, 64 bytes each.
//   pack_conv_weights_int8(weight_data, packed, 9, 14, 9, nullptr);
//   conv_packed_int8(padded, sums, packed, 3, 3, 1, 1, 1, 1);
//
// Operands: weight_data holds num_output x num_input x maxk int8 values
// (output, then input, then kernel row-major); padded inputs are int8 with
// elempack 1 or 8 (element size 1 or 8); sums are int32 tensors with
// elempack 1, 4 or 8 created by the caller (w and h the output size), whose
// output channel m at pixel n lies at element (m / e) * cstep * e + n * e +
// m % e. Every output sum is written exactly once; nothing else in the sums
// tensor is touched. No load reaches outside the padded input's planes.
//
// Blocks: output channels (matrix rows) and output pixels (matrix columns)
// are taken in blocks of 8 while 8 remain, then at most one block each of
// 4, 2 and 1; input channels of the direct layout in blocks of 8, then
// singly.
//
// The K order of the image-column matrix multiply: index t runs over
// (channel group, kernel position, lane): with elempack 1 channel t / maxk at
// position t % maxk; with elempack 8 group t / (8 maxk), position (t / 8) %
// maxk, lane t % 8. Matrix tiles store each block of r rows (or n columns)
// pair by pair along K: for each pair, for each row, its two bytes; an odd
// last K follows alone, one byte per row.
//
// Kernels run on the calling thread, keep no state and check nothing beyond
// debug asserts; routines that allocate return 0 or -100.
#ifndef QVEX_LAYER_ARM_CONVOLUTION_INT8_KERNELS_H_
#define QVEX_LAYER_ARM_CONVOLUTION_INT8_KERNELS_H_

#include <stdint.h>

#include "qvex/allocator.h"
#include "qvex/option.h"
#include "qvex/tensor.h"

namespace qvex {

// The direct layout (weight_data_packed): 3-D, w = maxk, h = input blocks,
// c = output blocks, 64-byte elements (elempack 64). Output block c is
// channel c; inside it, element ib * maxk + k holds kernel position k of
// input block ib: for an input block of 8, for each input pair m (0-1 ..
// 6-7), for each output lane j, weight[q0 + j][p0 + 2m][k], weight[q0 +
// j][p0 + 2m + 1][k]; for a single input, weight[q0 + j][p][k] per lane.
// Unused bytes are zero. -100 when |packed| cannot be allocated.
int pack_conv_weights_int8(const Tensor& weight_data, Tensor& packed,
                           int num_input, int num_output, int maxk,
                           Allocator* allocator);

// |top| = the int32 sums of the padded |bottom| with the direct layout.
void conv_packed_int8(const Tensor& bottom, Tensor& top, const Tensor& weights,
                      int kernel_w, int kernel_h, int dilation_w,
                      int dilation_h, int stride_w, int stride_h);

// The matrix-multiply weight layout (weight_data_gemm): matrix A of
// num_output rows and K = maxk x num_input columns in the K order of
// |elempack| (1 or 8), in TILE_M x TILE_K tiles from
// choose_conv_gemm_tiles_int8(num_output, 0, K, nT): 3-D, 1-byte elements,
// w = TILE_M x TILE_K, h = ceil(K / TILE_K), c = ceil(num_output / TILE_M);
// tile (i, k) at channel i / TILE_M, row k / TILE_K. -100 when |packed|
// cannot be allocated.
int pack_conv_gemm_weights_int8(const Tensor& weight_data, Tensor& packed,
                                int num_input, int num_output, int kernel_w,
                                int kernel_h, int elempack, int nT,
                                Allocator* allocator);

// Writes the B tile of output pixels j .. j + max_jj - 1 (columns of the
// output width (bottom.w - dx (kw - 1) - 1) / sx + 1) and K indices k .. k +
// max_kk - 1 at |tile|'s data: max_jj x max_kk bytes. Any k and max_kk,
// with either elempack.
void pack_conv_gemm_input_tile_int8(const Tensor& bottom, Tensor& tile, int j,
                                    int max_jj, int k, int max_kk,
                                    int kernel_w, int kernel_h, int dilation_w,
                                    int dilation_h, int stride_w, int stride_h);
// Fixed-geometry members (dilation 1; the 1x1 stride-2 one ignores
// dilation): each writes exactly what the general packer writes.
void pack_conv_gemm_input_tile_int8_1x1s2(const Tensor& bottom, Tensor& tile,
                                          int j, int max_jj, int k,
                                          int max_kk);
void pack_conv_gemm_input_tile_int8_3x3s1(const Tensor& bottom, Tensor& tile,
                                          int j, int max_jj, int k,
                                          int max_kk);
void pack_conv_gemm_input_tile_int8_3x3s2(const Tensor& bottom, Tensor& tile,
                                          int j, int max_jj, int k,
                                          int max_kk);
void pack_conv_gemm_input_tile_int8_5x5s1(const Tensor& bottom, Tensor& tile,
                                          int j, int max_jj, int k,
                                          int max_kk);
void pack_conv_gemm_input_tile_int8_5x5s2(const Tensor& bottom, Tensor& tile,
                                          int j, int max_jj, int k,
                                          int max_kk);
void pack_conv_gemm_input_tile_int8_7x7s2(const Tensor& bottom, Tensor& tile,
                                          int j, int max_jj, int k,
                                          int max_kk);
// The member for a geometry, or the general packer: what the driver calls.
void pack_conv_gemm_input_tile_int8_any(const Tensor& bottom, Tensor& tile,
                                        int j, int max_jj, int k, int max_kk,
                                        int kernel_w, int kernel_h,
                                        int dilation_w, int dilation_h,
                                        int stride_w, int stride_h);

// One A tile (rows i .. i + max_ii - 1) times one B tile (columns j .. j +
// max_jj - 1) over K indices k .. k + max_kk - 1. The first K tile (k == 0)
// starts the sums at 0, later ones add to |partial| (max_ii x max_jj int32
// values in this routine's own order; unused when the K range is one tile);
// the last (|last|) writes them to |top|, the others store them back.
void gemm_tile_int8(const int8_t* a_tile, const int8_t* b_tile,
                    int32_t* partial, Tensor& top, int i, int max_ii, int j,
                    int max_jj, int k, int max_kk, bool last);

// |top| = the int32 sums of the padded |bottom| with the matrix-multiply
// weights, tiled by choose_conv_gemm_tiles_int8 for |nT| threads (the
// count the weights were packed for). Every input tile is packed before the
// first multiply; workspaces come from |opt|'s workspace_allocator. -100
// (with |top| unwritten) when a workspace cannot be allocated.
int conv_gemm_int8(const Tensor& bottom, Tensor& top, const Tensor& weights,
                   int kernel_w, int kernel_h, int dilation_w, int dilation_h,
                   int stride_w, int stride_h, int nT, const Option& opt);

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_CONVOLUTION_INT8_KERNELS_H_
