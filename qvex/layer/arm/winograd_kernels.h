// The Winograd F(2,3), F(4,3) and F(6,3) stages of the arm convolution
// layer in single precision (also serving bfloat16 storage): the kernel tile
// packers, the input transforms, the packing of transformed input into
// matrix-multiply order and the batched multiply.
//
//   // F(6,3), B = 64 transformed elements; tiles from choose_winograd_tiles.
//   transform_winograd63_input(padded, scratch, j, J, k, C);
//   pack_winograd_input_tiles(scratch, btile, 64, J, C);
//   winograd_gemm(atile, btile, sums, 64, P, J, k, C, split);
//   // sums: P x 64 x J values in the order below, read by the layer's
//   // output transform.
//
// Element numbering: transformed element (a, b) of a T x T tile (a the
// vertical, b the horizontal frequency) is e = b * T + a.
//
// Layouts, all contiguous from the data address; blocks of rows, channels
// or output channels are 8 while 8 remain, then at most one each of 4, 2, 1;
// column (tile) blocks 12 while 12 remain, then at most one each of 8, 4, 2,
// 1:
// - kernel scratch (packer source): U_e(o, r) at (o * Q + r) * B + e.
// - packed kernel (A tile), row e (w values apart): the output block of R
//   from o0 at o0 * Q, U_e(o, r) at o0 * Q + r * R + (o - o0).
// - winograd_input_scratch: the channel block of W from c0 at B * J * c0;
//   element e of tile u for channel c0 + v at B * J * c0 + (e * J + u) * W + v.
// - packed_winograd_input (B tile), row e: the column block of S from u0 at
//   u0 * Q, V_e(u, q) at u0 * Q + q * S + (u - u0).
// - winograd_partial_sums: the output block of R from o0 at o0 * B * J,
//   sum (o, e, u) at o0 * B * J + (e * J + u) * R + (o - o0).
// Tails of rows beyond the tile's values are never written or read.
//
// Tensors given as views are used for their data address (and, for the
// input transforms, element size, elempack, w, h and channel step; 2-D tile
// views for their w). Kernels run on the calling thread, allocate nothing,
// check nothing (asserts in debug builds) and never fail.
#ifndef QVEX_LAYER_ARM_WINOGRAD_KERNELS_H_
#define QVEX_LAYER_ARM_WINOGRAD_KERNELS_H_

#include <stdint.h>

#include "qvex/tensor.h"

namespace qvex {

// Moves the transformed kernels of one P x Q tile (|B| elements each) from
// the kernel scratch into rows e = 0 .. B - 1 of the 2-D slice |dst| (row
// step dst.w elements). 32-bit and 16-bit elements; values are copied.
void pack_winograd_kernel_tiles(const Tensor& src, Tensor& dst, int B, int P,
                                int Q);
void pack_winograd_kernel_tiles_16bit(const Tensor& src, Tensor& dst, int B,
                                      int P, int Q);

// Transforms tiles j .. j + J - 1 of input channels k .. k + C - 1 of the
// padded |bottom| (elempack 1 or 4; with 4, k and C multiples of 4) into
// B x J x C single-precision values at |scratch|. Tiles per row: (w - 1) / 2,
// (w + 1) / 4, (w + 3) / 6; window positions outside w x h read 0. The bf16
// forms widen each input value exactly and write what their twins write.
void transform_winograd23_input(const Tensor& bottom, Tensor& scratch, int j,
                                int J, int k, int C);
void transform_winograd43_input(const Tensor& bottom, Tensor& scratch, int j,
                                int J, int k, int C);
void transform_winograd63_input(const Tensor& bottom, Tensor& scratch, int j,
                                int J, int k, int C);
void transform_winograd23_input_bf16(const Tensor& bottom, Tensor& scratch,
                                     int j, int J, int k, int C);
void transform_winograd43_input_bf16(const Tensor& bottom, Tensor& scratch,
                                     int j, int J, int k, int C);
void transform_winograd63_input_bf16(const Tensor& bottom, Tensor& scratch,
                                     int j, int J, int k, int C);

// winograd_input_scratch of J tiles by Q channels -> the B tile |btile|
// (row step btile.w). Nothing for B < 1.
void pack_winograd_input_tiles(const Tensor& scratch, Tensor& btile, int B,
                               int J, int Q);

// The same for half-precision scratch and tiles (values are moved only).
void pack_winograd_input_tiles_fp16(const Tensor& scratch, Tensor& btile,
                                    int B, int J, int Q);

// The kernel transform of one 3 x 3 kernel |g| (9 weights, row by row) for
// T = 4, 6 or 8 (F(2,3), F(4,3), F(6,3)): U = G g G^T in single precision
// (separate multiplies and adds, each row of G taken left to right; its
// first and last rows copy), stored at e = b * T + a. G(6,3) rows 5 and 6
// are scaled by 1/32 (the output transform carries 32). The half form
// rounds each value once to the nearest half.
void transform_winograd_kernel(const float* g, float* out, int T);
void transform_winograd_kernel_fp16(const float* g, uint16_t* out, int T);

// For every element e: sums(P x J) (+)= U_e(P x Q) * V_e(Q x J). With k0 0
// the sums start from zero, otherwise from what |sums| holds; they are
// always stored back. Needs atile.w >= P * Q and btile.w >= J * Q; reads no
// value of A or B beyond those. |split| picks an instruction schedule that
// fills each operand vector from two 64-bit loads; the sums are identical.
//
// Association (fused multiply-adds, one sum per value, steps in order)
// except: in the 8 x 1 and 4 x 2 blocks with Q >= 4 a second sum takes steps
// 4g and 4g + 2 and is added after the groups of four; in the 4 x 1 block
// three more sums take 4g, 4g + 1, 4g + 2 and the result is (start +
// s(4g+1)) + (s(4g+2) + s(4g)); remaining steps add in order. The 2 x 2, 2 x
// 1, 1 x 2 and 1 x 1 blocks round each product before adding it.
void winograd_gemm(const Tensor& atile, const Tensor& btile, Tensor& sums,
                   int B, int P, int J, int k0, int Q, bool split);

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_WINOGRAD_KERNELS_H_
