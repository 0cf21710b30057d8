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
int pack_conv_weights_int8(const Tensor& weight_data,
                           Tensor& packed,
                           int num_input,
                           int num_output,
                           int maxk,
                           Allocator* allocator);

// |top| = the int32 sums of the padded |bottom| with the direct layout.
void conv_packed_int8(const Tensor& bottom,
                      Tensor& top,
                      const Tensor& weights,
                      int kernel_w,
                      int kernel_h,
                      int dilation_w,
                      int dilation_h,
                      int stride_w,
                      int stride_h);

// The matrix-multiply weight layout (weight_data_gemm): matrix A of
// num_output rows and K = maxk x num_input columns in the K order of
// |elempack| (1 or 8), in TILE_M x TILE_K tiles from
// choose_conv_gemm_tiles_int8(num_output, 0, K, nT): 3-D, 1-byte elements,
// w = TILE_M x TILE_K, h = ceil(K / TILE_K), c = ceil(num_output / TILE_M);
// tile (i, k) at channel i / TILE_M, row k / TILE_K. -100 when |packed|
// cannot be allocated.
int pack_conv_gemm_weights_int8(const Tensor& weight_data,
                                Tensor& packed,
                                int num_input,
                                int num_output,
                                int kernel_w,
                                int kernel_h,
                                int elempack,
                                int nT,
                                Allocator* allocator);

// Writes the B tile of output pixels j .. j + max_jj - 1 (columns of the
// output width (bottom.w - dx (kw - 1) - 1) / sx + 1) and K indices k .. k +
// max_kk - 1 at |tile|'s data: max_jj x max_kk bytes. Any k and max_kk,
// with either elempack.
void pack_conv_gemm_input_tile_int8(const Tensor& bottom,
                                    Tensor& tile,
                                    int j,
                                    int max_jj,
                                    int k,
                                    int max_kk,
                                    int kernel_w,
                                    int kernel_h,
                                    int dilation_w,
                                    int dilation_h,
                                    int stride_w,
                                    int stride_h);
// Fixed-geometry members (dilation 1; the 1x1 stride-2 one ignores
// dilation): each writes exactly what the general packer writes.
void pack_conv_gemm_input_tile_int8_1x1s2(const Tensor& bottom,
                                          Tensor& tile,
                                          int j,
                                          int max_jj,
                                          int k,
                                          int max_kk);
void pack_conv_gemm_input_tile_int8_3x3s1(const Tensor& bottom,
                                          Tensor& tile,
                                          int j,
                                          int max_jj,
                                          int k,
                                          int max_kk);
void pack_conv_gemm_input_tile_int8_3x3s2(const Tensor& bottom,
                                          Tensor& tile,
                                          int j,
                                          int max_jj,
                                          int k,
                                          int max_kk);
void pack_conv_gemm_input_tile_int8_5x5s1(const Tensor& bottom,
                                          Tensor& tile,
                                          int j,
                                          int max_jj,
                                          int k,
                                          int max_kk);
void pack_conv_gemm_input_tile_int8_5x5s2(const Tensor& bottom,
                                          Tensor& tile,
                                          int j,
                                          int max_jj,
                                          int k,
                                          int max_kk);
void pack_conv_gemm_input_tile_int8_7x7s2(const Tensor& bottom,
                                          Tensor& tile,
                                          int j,
                                          int max_jj,
                                          int k,
                                          int max_kk);
// The member for a geometry, or the general packer: what the driver calls.
void pack_conv_gemm_input_tile_int8_any(const Tensor& bottom,
                                        Tensor& tile,
                                        int j,
                                        int max_jj,
                                        int k,
                                        int max_kk,
                                        int kernel_w,
                                        int kernel_h,
                                        int dilation_w,
                                        int dilation_h,
                                        int stride_w,
                                        int stride_h);

// One A tile (rows i .. i + max_ii - 1) times one B tile (columns j .. j +
// max_jj - 1) over K indices k .. k + max_kk - 1. The first K tile (k == 0)
// starts the sums at 0, later ones add to |partial| (max_ii x max_jj int32
// values in this routine's own order; unused when the K range is one tile);
// the last (|last|) writes them to |top|, the others store them back.
void gemm_tile_int8(const int8_t* a_tile,
                    const int8_t* b_tile,
                    int32_t* partial,
                    Tensor& top,
                    int i,
                    int max_ii,
                    int j,
                    int max_jj,
                    int k,
                    int max_kk,
                    bool last);

// |top| = the int32 sums of the padded |bottom| with the matrix-multiply
// weights, tiled by choose_conv_gemm_tiles_int8 for |nT| threads (the
// count the weights were packed for). Every input tile is packed before the
// first multiply; workspaces come from |opt|'s workspace_allocator. -100
// (with |top| unwritten) when a workspace cannot be allocated.
int conv_gemm_int8(const Tensor& bottom,
                   Tensor& top,
                   const Tensor& weights,
                   int kernel_w,
                   int kernel_h,
                   int dilation_w,
                   int dilation_h,
                   int stride_w,
                   int stride_h,
                   int nT,
                   const Option& opt);

// ---------------------------------------------------------------------------
// Winograd F(4,3) and F(2,3) in integers, for 3x3 stride-1 dilation-1
// kernels: 8-bit inputs and kernels become 16-bit transformed values
// (T x T per tile, T = 6 or 4, position r = T u + v with u along x and v
// along y), multiplied position by position into 32-bit sums that wrap, and
// transformed back; the products carry a factor 576 (F(4,3)) or 4 (F(2,3))
// that the output transforms divide out exactly. Results are the exact
// convolution sums while 576 (or 4) times every sum fits 32 bits.
//
// winograd_input_scratch (int16) of tiles j .. j + J - 1 and channels k ..
// k + Q - 1: channel groups of 8 while 8 remain, then of 2, then one; the
// group at kg (from k) of p channels starts at kg T^2 J and holds position
// r, tile jj, channel kg + c at r J p + jj p + c. B tiles (int16, one row
// per position, row stride btile.w): tile blocks of 12 while 12 remain, then
// at most one of 8, 6, 4, 2 and 1; the block of b tiles at jj0 holds channel
// kk, tile jj at jj0 Q + kk b + (jj - jj0). A tiles: the kernel tiles of
// pack_winograd_kernel_tiles_16bit. winograd_partial_sums (int32): output
// blocks of 8, 4, 2, 1; the block of b channels at ii0 starts at ii0 T^2 J
// and holds channel ii, position r, tile jj at r J b + jj b + (ii - ii0).

// The 3x3 kernels transformed (G' g G'^T, 16-bit) and packed into the 4-D
// int16 |out|: w = TILE_M TILE_K, h = T^2, d = ceil(num_input / TILE_K),
// c = ceil(num_output / TILE_M), tiles from choose_winograd_tiles_int8(
// num_output, 0, num_input, nT). -100 when a tensor cannot be allocated.
int winograd_transform_kernel_int8(const Tensor& weight_data,
                                   Tensor& out,
                                   int num_input,
                                   int num_output,
                                   bool f43,
                                   int nT,
                                   Allocator* allocator);

// Input transforms of tiles j .. j + J - 1 (raster order, ceil(OW / m)
// across with OW = bottom.w - 2) and channels k .. k + Q - 1 (multiples of
// 8 with elempack 8) of the padded |bottom| into |scratch|'s data (T^2 J Q
// values). Pixels beyond the input read 0.
void transform_winograd43_input_int8(const Tensor& bottom,
                                     Tensor& scratch,
                                     int j,
                                     int J,
                                     int k,
                                     int Q);
void transform_winograd23_input_int8(const Tensor& bottom,
                                     Tensor& scratch,
                                     int j,
                                     int J,
                                     int k,
                                     int Q);
// Moves one scratch into the B tile |btile| (rows of btile.w values).
void pack_winograd_input_tiles_16bit(const Tensor& scratch,
                                     Tensor& btile,
                                     int positions,
                                     int J,
                                     int Q);
// Sums of P output channels by J tiles over Q channels for every position,
// into |sums|'s data: started at 0 when k is 0, added to otherwise.
void winograd_gemm_int16(const Tensor& atile,
                         const Tensor& btile,
                         Tensor& sums,
                         int positions,
                         int P,
                         int J,
                         int k,
                         int Q);
// Output transforms of output channels i .. i + P - 1 and tiles j .. j + J
// - 1 from |sums| into the int32 |top| (w OW, h OH, elempack 8, 4 or 1);
// outputs beyond OW x OH are dropped.
void transform_winograd43_output_int32(const Tensor& sums,
                                       Tensor& top,
                                       int i,
                                       int P,
                                       int j,
                                       int J);
void transform_winograd23_output_int32(const Tensor& sums,
                                       Tensor& top,
                                       int i,
                                       int P,
                                       int j,
                                       int J);

// |top| = the int32 sums of the padded |bottom| (w = top.w + 2, h = top.h +
// 2) with the kernels of winograd_transform_kernel_int8 for |nT| threads.
// Workspaces from |opt|'s workspace_allocator; -100 (with |top| unwritten)
// when one cannot be allocated.
int winograd_conv_int8(const Tensor& bottom,
                       Tensor& top,
                       const Tensor& weights,
                       bool f43,
                       int nT,
                       const Option& opt);

// ---------------------------------------------------------------------------
// Instruction-set members: the dot-product (ARMv8.2) and int8 matrix-multiply
// (ARMv8.6) forms of the direct and image-column roads. Their layouts group
// K values in fours (dot product) or eights (matrix multiply) so that one
// instruction consumes one group; they give the same sums as the generic
// kernels above.
//
// Direct layout (blocked_conv_weights): output blocks of 8, 4, 2, 1; the
// block at oc is channel oc / 8 + (oc % 8) / 4 + (oc % 4) / 2 + oc % 2 of a
// w = ks, h = Cin / 8 + Cin % 8 (Cin < 8: Cin), 8B-byte-element (Cin < 8:
// B) tensor, B the first block's width. A block of b outputs holds, for
// each group of 8 inputs and kernel position, 8b bytes (channel o, input c
// at 32 (c / 4) + 4 o + c % 4 for dot-product blocks of 8, 16 (c / 4) + 4 o
// + c % 4 for blocks of 4, else 8 o + c), then for each remaining input and
// position its b weights.
//
// Matrix-multiply layouts: A blocks as the generic ones, B tiles of column
// blocks 8, 4, 2, 1, but inside a row (column) block K runs in groups (4 or
// 8 while that many remain, then at most one each of 4, 2, 1), each group
// row by row (column by column): byte (r, q) of a block at rb depth + qg R
// + (r - rb) G + (q - qg).

int pack_direct_conv_weights_int8_dotprod(const Tensor& weights,
                                          Tensor& out,
                                          int Cin,
                                          int Cout,
                                          int kw,
                                          int kh);
int pack_direct_conv_weights_int8_i8mm(const Tensor& weights,
                                       Tensor& out,
                                       int Cin,
                                       int Cout,
                                       int kw,
                                       int kh);
// |top| = the int32 sums of the padded |bottom| (elempack 1 or 8). Blocks
// of 8 outputs over an elempack-8 input take runs of 12, 8 and 4 pixels,
// the rest two output pixels at a time.
void direct_conv_blocked_int8_dotprod(const Tensor& bottom,
                                      Tensor& top,
                                      const Tensor& weights,
                                      int kw,
                                      int kh,
                                      int dx,
                                      int dy,
                                      int sx,
                                      int sy);

// A in tiles of choose_conv_gemm_tiles_int8(M, 0, K, opt.num_threads), K in
// the order of g = 8 (packing on, Cin a multiple of 8) or 1.
int pack_conv_gemm_weights_int8_dotprod(const Tensor& weights,
                                        Tensor& out,
                                        int Cin,
                                        int M,
                                        int kw,
                                        int kh,
                                        const Option& opt);
int pack_conv_gemm_weights_int8_i8mm(const Tensor& weights,
                                     Tensor& out,
                                     int Cin,
                                     int M,
                                     int kw,
                                     int kh,
                                     const Option& opt);

// B tiles in the grouped layouts; any j0, cols, k0 and depth with either
// elempack. The general routines pick the fixed-geometry member of the
// geometry (1x1 stride 2 whatever the dilation; 3x3, 5x5 stride 1 and 2 and
// 7x7 stride 2 with dilation 1), each writing exactly what the general path
// writes.
void pack_conv_gemm_input_tile_int8_dotprod(const Tensor& bottom,
                                            Tensor& tile,
                                            int j0,
                                            int cols,
                                            int k0,
                                            int depth,
                                            int kw,
                                            int kh,
                                            int dx,
                                            int dy,
                                            int sx,
                                            int sy);
void pack_conv_gemm_input_tile_int8_i8mm(const Tensor& bottom,
                                         Tensor& tile,
                                         int j0,
                                         int cols,
                                         int k0,
                                         int depth,
                                         int kw,
                                         int kh,
                                         int dx,
                                         int dy,
                                         int sx,
                                         int sy);
#define QVEX_DECLARE_INT8_TILE_MEMBER(variant, geometry)            \
  void pack_conv_gemm_input_tile_int8_##variant##_##geometry(       \
      const Tensor& bottom, Tensor& tile, int j0, int cols, int k0, \
      int depth);
QVEX_DECLARE_INT8_TILE_MEMBER(dotprod, 1x1s2)
QVEX_DECLARE_INT8_TILE_MEMBER(dotprod, 3x3s1)
QVEX_DECLARE_INT8_TILE_MEMBER(dotprod, 3x3s2)
QVEX_DECLARE_INT8_TILE_MEMBER(dotprod, 5x5s1)
QVEX_DECLARE_INT8_TILE_MEMBER(dotprod, 5x5s2)
QVEX_DECLARE_INT8_TILE_MEMBER(dotprod, 7x7s2)
QVEX_DECLARE_INT8_TILE_MEMBER(i8mm, 1x1s2)
QVEX_DECLARE_INT8_TILE_MEMBER(i8mm, 3x3s1)
QVEX_DECLARE_INT8_TILE_MEMBER(i8mm, 3x3s2)
QVEX_DECLARE_INT8_TILE_MEMBER(i8mm, 5x5s1)
QVEX_DECLARE_INT8_TILE_MEMBER(i8mm, 5x5s2)
QVEX_DECLARE_INT8_TILE_MEMBER(i8mm, 7x7s2)
#undef QVEX_DECLARE_INT8_TILE_MEMBER

// The tile kernel of the dot-product layouts (gemm_tile_int8's contract).
void gemm_tile_int8_dotprod(const int8_t* a_tile,
                            const int8_t* b_tile,
                            int32_t* partial,
                            Tensor& top,
                            int i0,
                            int rows,
                            int j0,
                            int cols,
                            int k0,
                            int depth,
                            bool last);

// The tile routines of one variant, for the shared driver.
typedef void (*Int8InputTilePacker)(const Tensor& bottom,
                                    Tensor& tile,
                                    int j0,
                                    int cols,
                                    int k0,
                                    int depth,
                                    int kw,
                                    int kh,
                                    int dx,
                                    int dy,
                                    int sx,
                                    int sy);
typedef void (*Int8TileKernel)(const int8_t* a_tile,
                               const int8_t* b_tile,
                               int32_t* partial,
                               Tensor& top,
                               int i0,
                               int rows,
                               int j0,
                               int cols,
                               int k0,
                               int depth,
                               bool last);
// conv_gemm_int8's algorithm over the given routines (packed_input_tiles,
// then partial_sums only when K exceeds the K tile).
int conv_gemm_int8_with(const Tensor& bottom,
                        Tensor& top,
                        const Tensor& weights,
                        int kw,
                        int kh,
                        int dx,
                        int dy,
                        int sx,
                        int sy,
                        int nT,
                        const Option& opt,
                        Int8InputTilePacker pack,
                        Int8TileKernel kernel);
int conv_gemm_int8_dotprod(const Tensor& bottom,
                           Tensor& top,
                           const Tensor& weights,
                           int kw,
                           int kh,
                           int dx,
                           int dy,
                           int sx,
                           int sy,
                           int nT,
                           const Option& opt);

// The int8 matrix-multiply kernels: arm64 builds only (compiled for
// armv8.6-a+i8mm); null elsewhere. Callers ask cpu_support_arm_i8mm()
// first: on other processors they are an illegal instruction.
struct ConvolutionInt8I8mmKernels {
  void (*direct_conv_blocked_int8_i8mm)(const Tensor& bottom,
                                        Tensor& top,
                                        const Tensor& weights,
                                        int kw,
                                        int kh,
                                        int dx,
                                        int dy,
                                        int sx,
                                        int sy);
  void (*gemm_tile_int8_i8mm)(const int8_t* a_tile,
                              const int8_t* b_tile,
                              int32_t* partial,
                              Tensor& top,
                              int i0,
                              int rows,
                              int j0,
                              int cols,
                              int k0,
                              int depth,
                              bool last);
  int (*conv_gemm_int8_i8mm)(const Tensor& bottom,
                             Tensor& top,
                             const Tensor& weights,
                             int kw,
                             int kh,
                             int dx,
                             int dy,
                             int sx,
                             int sy,
                             int nT,
                             const Option& opt);
};
const ConvolutionInt8I8mmKernels* convolution_int8_i8mm_kernels();

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_CONVOLUTION_INT8_KERNELS_H_
