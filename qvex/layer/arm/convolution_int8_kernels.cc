/*
 * Computes int8 convolutions into 32-bit sums by two routes, a direct one over 64-byte weight
 * cells and a matrix multiply over tiles, and packs weights and inputs for them and for the
 * instruction-set kernels. In the matrix route, input channel and kernel position are folded into
 * one index K; the driver packs the input into tiles, then runs a kernel on each pair of weight
 * and input tiles, carrying sums from one K slice to the next. Weight packer, input packer and
 * kernel must agree on tile sizes, the input's elempack and how K values are grouped.
 */
#include "qvex/layer/arm/convolution_int8_kernels.h"

#include <assert.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "qvex/cpu.h"
#include "qvex/layer/arm/convolution_int8_internal.h"
#include "qvex/layer/arm/convolution_kernels.h"
#include "qvex/layer/arm/neon.h"

namespace qvex {
namespace {

using int8_internal::BlockAt;
using int8_internal::SumAt;

// Where weight[q][p][kpos] of A's column |t| comes from, for elempack |ep|.
inline void SplitK(int t, int maxk, int ep, int& p, int& kpos) {
  // With elempack 8 the K order is group of 8 channels, then kernel position, then channel within
  // the group. For maxk = 9 and t = 77: kpos = 9 % 9 = 0 and p = 1 * 8 + 5 = 13.
  if (ep == 8) {
    kpos = (t / 8) % maxk;
    p = t / (8 * maxk) * 8 + t % 8;
  } else {
    // With elempack 1 all kernel positions of a channel come first: t = 77 and maxk = 9 give
    // channel 8, position 5.
    kpos = t % maxk;
    p = t / maxk;
  }
}

// The input bytes of K index |t|: byte of the column at pixel offset |pix|
// (y * sy * W + x * sx) is the result's [pix * ep].
inline const int8_t* KSource(const Tensor& bottom,
                             int t,
                             int maxk,
                             int kw,
                             int dx,
                             int dy) {
  // Splits |t| in the same order as SplitK, but into the tensor channel and the byte lane inside
  // it. The two must change together, or weights would be multiplied with the wrong inputs.
  const int ep = bottom.elempack;
  int kpos, lane, plane;
  if (ep == 8) {
    plane = t / (8 * maxk);
    kpos = (t / 8) % maxk;
    lane = t % 8;
  } else {
    // Without packing a tensor channel is one input channel, so there is no lane to add.
    plane = t / maxk;
    kpos = t % maxk;
    lane = 0;
  }
  // Kernel positions run along rows: with kw = 3, position 5 is row 1, column 2. The dilations
  // then turn that into a distance in the input plane.
  const int ky = kpos / kw;
  const int kx = kpos % kw;
  return bottom.channel_ptr<const int8_t>(plane) +
         (static_cast<size_t>(ky) * dy * bottom.w +
          static_cast<size_t>(kx) * dx) *
             ep +
         lane;
}

// The general packer; the fixed-geometry members call it with constants so
// that the index arithmetic folds.
__attribute__((always_inline)) inline void PackInputTile(const Tensor& bottom,
                                                         Tensor& tile,
                                                         int j,
                                                         int max_jj,
                                                         int k,
                                                         int max_kk,
                                                         int kw,
                                                         int kh,
                                                         int dx,
                                                         int dy,
                                                         int sx,
                                                         int sy) {
  const int maxk = kw * kh;
  const int ep = bottom.elempack;
  const int W = bottom.w;
  // Output width for an input used without further padding: W = 10, kw = 3, dx = 1 and sx = 2 give
  // 7 / 2 + 1 = 4. It has to equal the output tensor's width, because |j| counts output pixels row
  // after row.
  const int outw = (W - dx * (kw - 1) - 1) / sx + 1;
  int8_t* out = static_cast<int8_t*>(tile.data);
  // Columns are cut by BlockAt as in WalkTileBlocks, so 7 columns become blocks of 4, 2 and 1,
  // each starting at its column index times the depth.
  for (int jj = 0; jj < max_jj;) {
    const int n = BlockAt(jj, max_jj);
    size_t pix[8];
    const int first = j + jj;
    const int y0 = first / outw;
    const int x0 = first % outw;
    // Both branches compute the same offsets; this one needs the row and column split only once
    // because the block stays in one output row.
    if (x0 + n <= outw) {
      // One output row: the block reads one strided run per K index.
      const size_t base =
          static_cast<size_t>(y0) * sy * W + static_cast<size_t>(x0) * sx;
      for (int c = 0; c < n; c++)
        pix[c] = (base + static_cast<size_t>(c) * sx) * ep;
    } else {
      // The block crosses a row end, so each pixel is split by itself. With outw = 5, first = 3
      // and n = 4 the pixels are (row 0, columns 3 and 4) and (row 1, columns 0 and 1).
      for (int c = 0; c < n; c++) {
        const int col = first + c;
        pix[c] = (static_cast<size_t>(col / outw) * sy * W +
                  static_cast<size_t>(col % outw) * sx) *
                 ep;
      }
    }
    int kk = 0;
    // Two K values are stored side by side for each column, which lets Pairs8x8 treat a column's
    // pair as one 16-bit lane.
    for (; kk + 1 < max_kk; kk += 2) {
      const int8_t* s0 = KSource(bottom, k + kk, maxk, kw, dx, dy);
      const int8_t* s1 = KSource(bottom, k + kk + 1, maxk, kw, dx, dy);
      for (int c = 0; c < n; c++) {
        out[0] = s0[pix[c]];
        out[1] = s1[pix[c]];
        out += 2;
      }
    }
    // An odd depth leaves one K value, stored as a single byte per column. GemmBlock reads its
    // last value in that form.
    if (kk < max_kk) {
      const int8_t* s0 = KSource(bottom, k + kk, maxk, kw, dx, dy);
      for (int c = 0; c < n; c++)
        *out++ = s0[pix[c]];
    }
    jj += n;
  }
}

// The K pairs of an 8 x 8 pair: per pair and column, the column's two
// bytes against the 8 rows' two bytes, 16-bit products added pairwise into
// 32-bit lanes (rows 0-3 and 4-7). Adds to |s| (s[r][c]); returns the K
// values consumed.
__attribute__((noinline)) int Pairs8x8(const int8_t*& a_ref,
                                       const int8_t*& b_ref,
                                       int max_kk,
                                       int32_t s[8][8]) {
  const int8_t* a = a_ref;
  const int8_t* b = b_ref;
  // Sums are kept per column: lo[c] for rows 0 to 3 and hi[c] for rows 4 to 7.
  int32x4_t lo[8], hi[8];
  for (int c = 0; c < 8; c++)
    lo[c] = hi[c] = vdupq_n_s32(0);
  int kk = 0;
  for (; kk + 1 < max_kk; kk += 2) {
    // Each pair step reads 16 bytes per side. w_lo holds the byte pairs of rows 0 to 3, and every
    // 16-bit lane of x holds one column's pair.
    const int8x8_t w_lo = vld1_s8(a), w_hi = vld1_s8(a + 8);
    const int16x8_t x = vreinterpretq_s16_s8(vld1q_s8(b));
// A macro is used since the lane number must be a compile-time constant. A single product is at
// most 128 * 128 = 16384 and fits 16 bits, but two of them can reach 32768, so the pairwise add
// widens to 32 bits.
#define QVEX_PAIR_COLUMN(c)                                        \
  {                                                                \
    const int8x8_t xc = vreinterpret_s8_s16(vdup_laneq_s16(x, c)); \
    lo[c] = vpadalq_s16(lo[c], vmull_s8(w_lo, xc));                \
    hi[c] = vpadalq_s16(hi[c], vmull_s8(w_hi, xc));                \
  }
    QVEX_PAIR_COLUMN(0)
    QVEX_PAIR_COLUMN(1) QVEX_PAIR_COLUMN(2) QVEX_PAIR_COLUMN(3)
        QVEX_PAIR_COLUMN(4) QVEX_PAIR_COLUMN(5) QVEX_PAIR_COLUMN(6)
            QVEX_PAIR_COLUMN(7)
#undef QVEX_PAIR_COLUMN
                a += 16;
    b += 16;
  }
  // The accumulators are ordered by column and s by row, so the lanes are transposed while being
  // added.
  for (int c = 0; c < 8; c++) {
    int32_t v[8];
    vst1q_s32(v, lo[c]);
    vst1q_s32(v + 4, hi[c]);
    for (int r = 0; r < 8; r++)
      s[r][c] += v[r];
  }
  // Hands back the position after the last whole pair, where GemmBlock looks for an odd K value.
  a_ref = a;
  b_ref = b;
  return kk;
}

// R rows by C columns of one tile pair; |a| and |b| start at the blocks.
template <int R, int C>
void GemmBlock(const int8_t* a,
               const int8_t* b,
               int32_t* partial,
               const Tensor& top,
               int m0,
               int n0,
               int k,
               int max_kk,
               bool last) {
  // Local sums for the block. They start from zero or from |partial|, take this slice's products,
  // and end in |partial| or in the output.
  int32_t s[R][C];
  // Only the slice at k = 0 starts from zero, so the partial buffer may hold an earlier tile's
  // sums at that point.
  if (k == 0) {
    memset(s, 0, sizeof(s));
  } else {
    // Continues the sums of the slice before, which stored the same block shape at the same place.
    // |partial| must not be null here.
    memcpy(s, partial, sizeof(s));
  }
  int kk = 0;
  if constexpr (R == 8 && C == 8)
    kk = Pairs8x8(a, b, max_kk, s);
  // Does nothing after Pairs8x8, which has already taken all pairs: with max_kk = 9 it returns 8
  // and only the odd value is left.
  for (; kk + 1 < max_kk; kk += 2) {
    for (int r = 0; r < R; r++) {
      // The row's two weights are read once and meet each column's pair, the same byte order the
      // vector version uses.
      const int32_t a0 = a[2 * r];
      const int32_t a1 = a[2 * r + 1];
      for (int c = 0; c < C; c++)
        s[r][c] += a0 * b[2 * c] + a1 * b[2 * c + 1];
    }
    a += 2 * R;
    b += 2 * C;
  }
  // The packers store a last unpaired K value as one byte per row and one per column, hence the
  // plain r and c indices.
  if (kk < max_kk) {
    for (int r = 0; r < R; r++)
      for (int c = 0; c < C; c++)
        s[r][c] += static_cast<int32_t>(a[r]) * b[c];
  }
  // More K slices follow for this tile, so the output is left alone and the sums wait in
  // |partial|.
  if (!last) {
    memcpy(partial, s, sizeof(s));
    return;
  }
  for (int r = 0; r < R; r++)
    for (int c = 0; c < C; c++)
      *SumAt(top, m0 + r, n0 + c) = s[r][c];
}

template <int R>
void GemmRowBlock(int C,
                  const int8_t* a,
                  const int8_t* b,
                  int32_t* partial,
                  const Tensor& top,
                  int m0,
                  int n0,
                  int k,
                  int max_kk,
                  bool last) {
  // Picks the instantiation for the run-time width; a width other than 8, 4 or 2 can only be 1,
  // since BlockAt supplies it.
  switch (C) {
    case 8:
      GemmBlock<R, 8>(a, b, partial, top, m0, n0, k, max_kk, last);
      break;
    case 4:
      GemmBlock<R, 4>(a, b, partial, top, m0, n0, k, max_kk, last);
      break;
    case 2:
      GemmBlock<R, 2>(a, b, partial, top, m0, n0, k, max_kk, last);
      break;
    default:
      GemmBlock<R, 1>(a, b, partial, top, m0, n0, k, max_kk, last);
      break;
  }
}

}  // namespace

// Packs weights for conv_packed_int8. Each output block is one channel of |packed|, and inside it
// every input block and kernel position has a 64-byte cell. Returns 0, or -100 if the allocation
// fails.
int pack_conv_weights_int8(const Tensor& weight_data,
                           Tensor& packed,
                           int num_input,
                           int num_output,
                           int maxk,
                           Allocator* allocator) {
  // Inputs go in groups of 8 and the rest one by one, so 20 inputs make 2 + 4 = 6 blocks.
  const int in_blocks = num_input / 8 + num_input % 8;
  int out_blocks = 0;
  // Counted with the same BlockAt steps as the fill loop: 15 outputs give 8, 4, 2 and 1, thus 4
  // blocks.
  for (int q = 0; q < num_output; q += BlockAt(q, num_output))
    out_blocks++;
  // The cell size is 64 bytes for every block shape, which keeps the cell address independent of
  // the width of the block.
  packed.create_3d_packed(maxk, in_blocks, out_blocks, 64u, 64, allocator);
  if (packed.empty())
    return -100;
  const int8_t* w = weight_data.ptr<const int8_t>();
  auto weight = [&](int q, int p, int k) {
    // The source is ordered by output, then input, then kernel position.
    return w[(static_cast<size_t>(q) * num_input + p) * maxk + k];
  };
  int block = 0;
  for (int q0 = 0; q0 < num_output; block++) {
    const int ob = BlockAt(q0, num_output);
    int8_t* dst = packed.channel_ptr<int8_t>(block);
    int ib = 0;
    for (int p0 = 0; p0 < num_input; ib++) {
      const int width = num_input - p0 >= 8 ? 8 : 1;
      for (int k = 0; k < maxk; k++) {
        int8_t* cell = dst + (static_cast<size_t>(ib) * maxk + k) * 64;
        // Cells of fewer than 8 outputs or of a single input are only partly filled; clearing
        // first gives the unused bytes a fixed value.
        memset(cell, 0, 64);
        if (width == 8) {
          for (int m = 0; m < 4; m++)
            for (int j = 0; j < ob; j++) {
              // Inputs are stored in pairs, and for each pair all outputs in turn. With ob = 8, m
              // = 1 and j = 2 the bytes 20 and 21 hold output q0 + 2 with inputs p0 + 2 and p0 +
              // 3.
              cell[(m * ob + j) * 2] = weight(q0 + j, p0 + 2 * m, k);
              cell[(m * ob + j) * 2 + 1] = weight(q0 + j, p0 + 2 * m + 1, k);
            }
        } else {
          // A single remaining input needs just one byte per output at the start of the cell.
          for (int j = 0; j < ob; j++)
            cell[j] = weight(q0 + j, p0, k);
        }
      }
      p0 += width;
    }
    q0 += ob;
  }
  return 0;
}

// Direct convolution on baseline NEON: for every output block and pixel, walks the cells of
// pack_conv_weights_int8 in storage order and writes the pixel's sums. |weights| must have been
// packed for the same channel counts and kernel size.
void conv_packed_int8(const Tensor& bottom,
                      Tensor& top,
                      const Tensor& weights,
                      int kernel_w,
                      int kernel_h,
                      int dilation_w,
                      int dilation_h,
                      int stride_w,
                      int stride_h) {
  const int maxk = kernel_w * kernel_h;
  const int ep = bottom.elempack;
  const int W = bottom.w;
  const int num_input = bottom.c * ep;
  const int num_output = top.c * top.elempack;
  const int outw = top.w;
  const int outh = top.h;
  // The gather below knows just two layouts: 8 channels side by side, or one channel per plane.
  assert(ep == 1 || ep == 8);
  std::vector<size_t> offsets(maxk);
  for (int ky = 0; ky < kernel_h; ky++)
    for (int kx = 0; kx < kernel_w; kx++)
      offsets[ky * kernel_w + kx] = static_cast<size_t>(ky) * dilation_h * W +
                                    static_cast<size_t>(kx) * dilation_w;
  int block = 0;
  for (int q0 = 0; q0 < num_output; block++) {
    const int ob = BlockAt(q0, num_output);
    const int8_t* wblock = weights.channel_ptr<const int8_t>(block);
    for (int y = 0; y < outh; y++) {
      for (int x = 0; x < outw; x++) {
        const size_t base = static_cast<size_t>(y) * stride_h * W +
                            static_cast<size_t>(x) * stride_w;
        // Takes the scalar contributions: all sums of blocks narrower than 8 and the single
        // remaining inputs of any block.
        int32_t s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        // Blocks of 8 outputs by 8 inputs: 16-bit products of input pairs,
        // adjacent products added into 32-bit lanes (outputs 0-3, 4-7).
        int32x4_t acc_lo = vdupq_n_s32(0), acc_hi = acc_lo;
        int ib = 0;
        for (int p0 = 0; p0 < num_input; ib++) {
          // Must split the inputs as the weight packer did. With elempack 8 the input count is a
          // multiple of 8, so the single-input case arises only with elempack 1, where p0 is also
          // the plane number.
          const int width = num_input - p0 >= 8 ? 8 : 1;
          for (int k = 0; k < maxk; k++) {
            const int8_t* cell =
                wblock + (static_cast<size_t>(ib) * maxk + k) * 64;
            const size_t at = base + offsets[k];
            if (width == 8) {
              int8_t v[8];
              // Packed input already has the 8 channels next to each other; otherwise one byte is
              // fetched from each of 8 planes.
              if (ep == 8) {
                memcpy(v, bottom.channel_ptr<const int8_t>(p0 / 8) + at * 8, 8);
              } else {
                for (int l = 0; l < 8; l++)
                  v[l] = bottom.channel_ptr<const int8_t>(p0 + l)[at];
              }
              if (ob == 8) {
                for (int m = 0; m < 4; m++) {
                  // Two input bytes are copied into one 16-bit value and repeated across the
                  // vector, so that they line up with the weight pairs of four outputs.
                  int16_t pair;
                  memcpy(&pair, v + 2 * m, 2);
                  const int8x8_t x = vreinterpret_s8_s16(vdup_n_s16(pair));
                  // The first 8 bytes of each pair's 16 are outputs 0 to 3, the next 8 outputs 4
                  // to 7. The products are widened to 32 bits as they are added.
                  acc_lo =
                      vpadalq_s16(acc_lo, vmull_s8(vld1_s8(cell + 16 * m), x));
                  acc_hi = vpadalq_s16(acc_hi,
                                       vmull_s8(vld1_s8(cell + 16 * m + 8), x));
                }
              } else {
                // Narrower blocks use the same cell layout with ob in place of 8, so pair m starts
                // at byte 2 * m * ob.
                for (int m = 0; m < 4; m++)
                  for (int j = 0; j < ob; j++)
                    s[j] += cell[(m * ob + j) * 2] * v[2 * m] +
                            cell[(m * ob + j) * 2 + 1] * v[2 * m + 1];
              }
            } else {
              const int32_t v = bottom.channel_ptr<const int8_t>(p0)[at];
              for (int j = 0; j < ob; j++)
                s[j] += cell[j] * v;
            }
          }
          p0 += width;
        }
        // Added to s and not stored over it, because s may already hold products of the remaining
        // single inputs.
        if (ob == 8) {
          int32_t lanes[8];
          vst1q_s32(lanes, acc_lo);
          vst1q_s32(lanes + 4, acc_hi);
          for (int j = 0; j < 8; j++)
            s[j] += lanes[j];
        }
        const int n = y * outw + x;
        for (int j = 0; j < ob; j++)
          *SumAt(top, q0 + j, n) = s[j];
      }
    }
    q0 += ob;
  }
}

// Packs the weight side for gemm_tile_int8, one channel per row tile and one fixed-size slot per K
// slice. |elempack| must be that of the input at run time, since it decides the order of K.
// Returns -100 if the allocation fails.
int pack_conv_gemm_weights_int8(const Tensor& weight_data,
                                Tensor& packed,
                                int num_input,
                                int num_output,
                                int kernel_w,
                                int kernel_h,
                                int elempack,
                                int nT,
                                Allocator* allocator) {
  const int maxk = kernel_w * kernel_h;
  const int M = num_output;
  const int K = maxk * num_input;
  int TILE_M, TILE_N, TILE_K;
  // The output size is not known here, so N is passed as 0. The driver chooses tiles again with
  // the real N and finds slots by TILE_M and TILE_K, so both calls must arrive at the same values
  // for these two.
  choose_conv_gemm_tiles_int8(M, 0, K, TILE_M, TILE_N, TILE_K, nT);
  const int nM = (M + TILE_M - 1) / TILE_M;
  const int nK = (K + TILE_K - 1) / TILE_K;
  // Slots are full size even for edge tiles, which lets a slot's address be computed from its
  // indices alone.
  packed.create_3d(TILE_M * TILE_K, nK, nM, 1u, allocator);
  if (packed.empty())
    return -100;
  const int8_t* w = weight_data.ptr<const int8_t>();
  // Reads the weight of output |q| at K index |t|, undoing the K order with SplitK.
  auto A = [&](int q, int t) {
    int p, kpos;
    SplitK(t, maxk, elempack, p, kpos);
    return w[(static_cast<size_t>(q) * num_input + p) * maxk + kpos];
  };
  for (int i = 0; i < M; i += TILE_M) {
    const int max_ii = std::min(M - i, TILE_M);
    for (int k = 0; k < K; k += TILE_K) {
      const int max_kk = std::min(K - k, TILE_K);
      int8_t* out = packed.channel_ptr<int8_t>(i / TILE_M) +
                    static_cast<size_t>(k / TILE_K) * TILE_M * TILE_K;
      for (int ii = 0; ii < max_ii;) {
        const int R = BlockAt(ii, max_ii);
        int kk = 0;
        // Each block of R rows is complete over the whole slice before the next begins, with two K
        // values per row at a time. A block thus starts at ii * max_kk bytes, as WalkTileBlocks
        // assumes.
        for (; kk + 1 < max_kk; kk += 2)
          for (int r = 0; r < R; r++) {
            *out++ = A(i + ii + r, k + kk);
            *out++ = A(i + ii + r, k + kk + 1);
          }
        // An odd depth ends with one byte per row, matching the input packer.
        if (kk < max_kk)
          for (int r = 0; r < R; r++)
            *out++ = A(i + ii + r, k + kk);
        ii += R;
      }
    }
  }
  return 0;
}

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
                                    int stride_h) {
  PackInputTile(bottom, tile, j, max_jj, k, max_kk, kernel_w, kernel_h,
                dilation_w, dilation_h, stride_w, stride_h);
}

void pack_conv_gemm_input_tile_int8_1x1s2(const Tensor& bottom,
                                          Tensor& tile,
                                          int j,
                                          int max_jj,
                                          int k,
                                          int max_kk) {
  // A 1 x 1 kernel multiplies the dilations by zero throughout, so passing 1 is correct for any
  // dilation.
  PackInputTile(bottom, tile, j, max_jj, k, max_kk, 1, 1, 1, 1, 2, 2);
}
void pack_conv_gemm_input_tile_int8_3x3s1(const Tensor& bottom,
                                          Tensor& tile,
                                          int j,
                                          int max_jj,
                                          int k,
                                          int max_kk) {
  // PackInputTile is always inlined, so this call gets its own copy of the loops with maxk = 9 and
  // unit strides as constants. The members below do the same for their sizes.
  PackInputTile(bottom, tile, j, max_jj, k, max_kk, 3, 3, 1, 1, 1, 1);
}
void pack_conv_gemm_input_tile_int8_3x3s2(const Tensor& bottom,
                                          Tensor& tile,
                                          int j,
                                          int max_jj,
                                          int k,
                                          int max_kk) {
  PackInputTile(bottom, tile, j, max_jj, k, max_kk, 3, 3, 1, 1, 2, 2);
}
void pack_conv_gemm_input_tile_int8_5x5s1(const Tensor& bottom,
                                          Tensor& tile,
                                          int j,
                                          int max_jj,
                                          int k,
                                          int max_kk) {
  PackInputTile(bottom, tile, j, max_jj, k, max_kk, 5, 5, 1, 1, 1, 1);
}
void pack_conv_gemm_input_tile_int8_5x5s2(const Tensor& bottom,
                                          Tensor& tile,
                                          int j,
                                          int max_jj,
                                          int k,
                                          int max_kk) {
  PackInputTile(bottom, tile, j, max_jj, k, max_kk, 5, 5, 1, 1, 2, 2);
}
void pack_conv_gemm_input_tile_int8_7x7s2(const Tensor& bottom,
                                          Tensor& tile,
                                          int j,
                                          int max_jj,
                                          int k,
                                          int max_kk) {
  PackInputTile(bottom, tile, j, max_jj, k, max_kk, 7, 7, 1, 1, 2, 2);
}

// Sends a geometry to the member built for it. The bytes written are the same on every branch, as
// all of them run PackInputTile; only the amount of index arithmetic done at run time differs.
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
                                        int stride_h) {
  const bool d1 = dilation_w == 1 && dilation_h == 1;
  const bool s1 = stride_w == 1 && stride_h == 1;
  const bool s2 = stride_w == 2 && stride_h == 2;
  const int kw = kernel_w, kh = kernel_h;
  // Dilation is not tested here because it has no effect on a 1 x 1 kernel.
  if (kw == 1 && kh == 1 && s2) {
    pack_conv_gemm_input_tile_int8_1x1s2(bottom, tile, j, max_jj, k, max_kk);
  } else if (d1 && kw == 3 && kh == 3 && s1) {
    pack_conv_gemm_input_tile_int8_3x3s1(bottom, tile, j, max_jj, k, max_kk);
  } else if (d1 && kw == 3 && kh == 3 && s2) {
    pack_conv_gemm_input_tile_int8_3x3s2(bottom, tile, j, max_jj, k, max_kk);
  } else if (d1 && kw == 5 && kh == 5 && s1) {
    pack_conv_gemm_input_tile_int8_5x5s1(bottom, tile, j, max_jj, k, max_kk);
  } else if (d1 && kw == 5 && kh == 5 && s2) {
    pack_conv_gemm_input_tile_int8_5x5s2(bottom, tile, j, max_jj, k, max_kk);
  } else if (d1 && kw == 7 && kh == 7 && s2) {
    pack_conv_gemm_input_tile_int8_7x7s2(bottom, tile, j, max_jj, k, max_kk);
  } else {
    // Takes everything else: rectangular kernels, dilation on larger kernels, unequal strides, and
    // sizes without a member, such as 7 x 7 with stride 1.
    pack_conv_gemm_input_tile_int8(bottom, tile, j, max_jj, k, max_kk, kw, kh,
                                   dilation_w, dilation_h, stride_w, stride_h);
  }
}

// Multiplies one weight tile by one input tile for the K slice starting at |k|. Both must be in
// the pairwise layout; the walker derives the block addresses and GemmBlock does the arithmetic.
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
                    bool last) {
  int8_internal::WalkTileBlocks(
      a_tile, b_tile, partial, i, max_ii, j, max_jj, max_kk,
      [&](auto r, int C, const int8_t* a, const int8_t* b, int32_t* p, int m,
          int n) {
        GemmRowBlock<decltype(r)::value>(C, a, b, p, top, m, n, k, max_kk,
                                       last);
      });
}

// The baseline matrix route: the shared driver with the pairwise packer and kernel, so |weights|
// must come from pack_conv_gemm_weights_int8.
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
                   const Option& opt) {
  return conv_gemm_int8_with(bottom, top, weights, kernel_w, kernel_h,
                             dilation_w, dilation_h, stride_w, stride_h, nT,
                             opt, pack_conv_gemm_input_tile_int8_any,
                             gemm_tile_int8);
}

// Tile driver shared by the baseline and instruction-set routes. It first packs the whole input,
// then visits the tiles. |pack| and |kernel| must use one K grouping, and |weights| must be packed
// with that grouping. Returns 0, or -100 if a buffer cannot be allocated.
int conv_gemm_int8_with(const Tensor& bottom,
                        Tensor& top,
                        const Tensor& weights,
                        int kernel_w,
                        int kernel_h,
                        int dilation_w,
                        int dilation_h,
                        int stride_w,
                        int stride_h,
                        int nT,
                        const Option& opt,
                        Int8InputTilePacker pack,
                        Int8TileKernel kernel) {
  const int maxk = kernel_w * kernel_h;
  const int M = top.c * top.elempack;
  const int N = top.w * top.h;
  const int K = bottom.c * bottom.elempack * maxk;
  // An empty output or input counts as success and leaves before any tile is chosen or buffer
  // allocated.
  if (M == 0 || N == 0 || K == 0)
    return 0;
  int TILE_M, TILE_N, TILE_K;
  choose_conv_gemm_tiles_int8(M, N, K, TILE_M, TILE_N, TILE_K, nT);
  const int nN = (N + TILE_N - 1) / TILE_N;
  const int nK = (K + TILE_K - 1) / TILE_K;
  Tensor packed_input_tiles;
  // One slot of TILE_N * TILE_K bytes for each column tile and K slice. The input is packed once
  // and reused by every row tile.
  packed_input_tiles.create_3d(TILE_N * TILE_K, nK, nN, 1u,
                               opt.workspace_allocator);
  if (packed_input_tiles.empty())
    return -100;
  Tensor partial_sums;
  // Sums have to survive between kernel calls only when K needs more than one slice. Each of the
  // nT channels is one worker's scratch for a single tile.
  if (K > TILE_K) {
    partial_sums.create_3d(TILE_M * TILE_N, 1, nT, 4u, opt.workspace_allocator);
    if (partial_sums.empty())
      return -100;
  }
  for (int t = 0; t < nN * nK; t++) {
    // One counter covers both tile indices: with nK = 3, t = 7 is column tile 2, slice 1. No two
    // values of t write the same slot.
    const int q = t / nK;
    const int s = t % nK;
    const int j = q * TILE_N;
    const int k = s * TILE_K;
    // A view onto the slot, so the packer writes straight into the big buffer.
    Tensor tile =
        Tensor::create_external(packed_input_tiles.channel_ptr<int8_t>(q) +
                                    static_cast<size_t>(s) * TILE_N * TILE_K,
                                2, TILE_N * TILE_K, 1, 1, 1, 1u, 1);
    // Tiles at the right and deep edges are cut to what is left, while their slots keep the full
    // stride.
    pack(bottom, tile, j, std::min(TILE_N, N - j), k, std::min(TILE_K, K - k),
         kernel_w, kernel_h, dilation_w, dilation_h, stride_w, stride_h);
  }
  for (int i = 0; i < M; i += TILE_M) {
    const int max_ii = std::min(M - i, TILE_M);
    // Null when one slice covers K. Every kernel call then has k = 0 and |last| set, and the sums
    // go straight to the output.
    int32_t* slice =
        partial_sums.empty()
            ? nullptr
            : partial_sums.channel_ptr<int32_t>(get_worker_thread_index());
    for (int j = 0; j < N; j += TILE_N) {
      const int max_jj = std::min(N - j, TILE_N);
      // K slices must be innermost and ascending: the scratch holds the sums of one row and column
      // tile pair, started at k = 0 and written out by the last slice.
      for (int k = 0; k < K; k += TILE_K) {
        const int max_kk = std::min(K - k, TILE_K);
        const int8_t* a = weights.channel_ptr<const int8_t>(i / TILE_M) +
                          static_cast<size_t>(k / TILE_K) * TILE_M * TILE_K;
        const int8_t* b =
            packed_input_tiles.channel_ptr<const int8_t>(j / TILE_N) +
            static_cast<size_t>(k / TILE_K) * TILE_N * TILE_K;
        // Marks the final slice. With K = 100 and TILE_K = 48 the slices start at 0, 48 and 96,
        // and only 96 + 48 reaches 100.
        kernel(a, b, slice, top, i, max_ii, j, max_jj, k, max_kk,
               k + TILE_K >= K);
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Grouped layouts of the instruction-set members.

namespace {

// K groups: |gw| while that many remain, then at most one each of 4, 2, 1.
inline int KGroupAt(int pos, int count, int gw) {
  // For gw = 8 a depth of 15 gives 8, 4, 2, 1; for gw = 4 a depth of 11 gives 4, 4, 2, 1. Weight
  // and input packers both call this, which keeps their groups aligned.
  const int left = count - pos;
  if (left >= gw)
    return gw;
  if (left >= 4)
    return 4;
  if (left >= 2)
    return 2;
  return 1;
}

// Weight packer for kernels that read |gw| consecutive K values per row. Tiles and slots are
// arranged as in pack_conv_gemm_weights_int8; only the order inside a block differs. Returns -100
// if the allocation fails.
int PackGemmWeightsGrouped(const Tensor& weights,
                           Tensor& out,
                           int Cin,
                           int M,
                           int kw,
                           int kh,
                           const Option& opt,
                           int gw) {
  const int ks = kw * kh;
  const int K = Cin * ks;
  // Settles the K order from the options, before there is an input tensor. At run time the input
  // must have this elempack, as KSource goes by the tensor's own value.
  const int g = opt.use_packing_layout && Cin % 8 == 0 ? 8 : 1;
  int TILE_M, TILE_N, TILE_K;
  // The thread count takes part in the choice of tiles, so the driver's nT should be the same
  // number.
  choose_conv_gemm_tiles_int8(M, 0, K, TILE_M, TILE_N, TILE_K, opt.num_threads);
  const int nM = (M + TILE_M - 1) / TILE_M;
  const int nK = (K + TILE_K - 1) / TILE_K;
  out.create_3d_packed(TILE_M * TILE_K, nK, nM, 1u, 1, nullptr);
  if (out.empty())
    return -100;
  const int8_t* w = weights.ptr<const int8_t>();
  auto A = [&](int m, int t) {
    int p, u;
    SplitK(t, ks, g, p, u);
    return w[(static_cast<size_t>(m) * Cin + p) * ks + u];
  };
  for (int i = 0; i < M; i += TILE_M) {
    const int rows = std::min(M - i, TILE_M);
    for (int k = 0; k < K; k += TILE_K) {
      const int depth = std::min(K - k, TILE_K);
      int8_t* dst = out.channel_ptr<int8_t>(i / TILE_M) +
                    static_cast<size_t>(k / TILE_K) * TILE_M * TILE_K;
      for (int rb = 0; rb < rows;) {
        const int R = BlockAt(rb, rows);
        for (int qg = 0; qg < depth;) {
          const int G = KGroupAt(qg, depth, gw);
          // Within a group each row's G values are contiguous: for R = 2 and G = 8, bytes 0 to 7
          // are the first row and 8 to 15 the second, which is one SMMLA operand.
          for (int r = 0; r < R; r++)
            for (int t = 0; t < G; t++)
              *dst++ = A(i + rb + r, k + qg + t);
          qg += G;
        }
        rb += R;
      }
    }
  }
  return 0;
}

__attribute__((always_inline)) inline void PackInputTileGrouped(
    const Tensor& bottom,
    Tensor& tile,
    int j,
    int max_jj,
    int k,
    int max_kk,
    int kw,
    int kh,
    int dx,
    int dy,
    int sx,
    int sy,
    int gw) {
  // Input side of the grouped layout. It finds the pixels as PackInputTile does, but writes G
  // consecutive K values per column instead of pairs.
  const int maxk = kw * kh;
  const int ep = bottom.elempack;
  const int W = bottom.w;
  const int outw = (W - dx * (kw - 1) - 1) / sx + 1;
  int8_t* out = static_cast<int8_t*>(tile.data);
  for (int jj = 0; jj < max_jj;) {
    const int n = BlockAt(jj, max_jj);
    size_t pix[8];
    const int first = j + jj;
    const int x0 = first % outw;
    // A block inside one output row needs a single division; one that wraps has each pixel located
    // separately below.
    if (x0 + n <= outw) {
      const size_t base = static_cast<size_t>(first / outw) * sy * W +
                          static_cast<size_t>(x0) * sx;
      for (int c = 0; c < n; c++)
        pix[c] = (base + static_cast<size_t>(c) * sx) * ep;
    } else {
      for (int c = 0; c < n; c++) {
        const int col = first + c;
        pix[c] = (static_cast<size_t>(col / outw) * sy * W +
                  static_cast<size_t>(col % outw) * sx) *
                 ep;
      }
    }
    for (int kg = 0; kg < max_kk;) {
      const int G = KGroupAt(kg, max_kk, gw);
      // Sized for the widest group, so |gw| may not exceed 8.
      const int8_t* src[8];
      // The source of each K value is worked out once per group and then shared by all columns of
      // the block.
      for (int t = 0; t < G; t++)
        src[t] = KSource(bottom, k + kg + t, maxk, kw, dx, dy);
      // Columns outside, K values inside: with n = 2 and G = 4, bytes 0 to 3 belong to the first
      // column and 4 to 7 to the second.
      for (int c = 0; c < n; c++)
        for (int t = 0; t < G; t++)
          *out++ = src[t][pix[c]];
      kg += G;
    }
    jj += n;
  }
}

// The direct layout of either member.
int PackDirectWeights(const Tensor& weights,
                      Tensor& out,
                      int Cin,
                      int Cout,
                      int kw,
                      int kh,
                      bool dot) {
  const int ks = kw * kh;
  // The first block is the widest, so it sets the size that all channels of |out| are given.
  const int B = BlockAt(0, Cout);
  int channels = 0;
  for (int oc = 0; oc < Cout; oc += BlockAt(oc, Cout))
    channels++;
  const int groups = Cin / 8;
  // With at least 8 inputs a row element holds a full 8 x B chunk, and each leftover input also
  // gets a row of that size. For Cin = 20 and Cout = 12: B = 8, e = 64, h = 2 + 4 = 6, and 2
  // channels.
  const int e = Cin >= 8 ? 8 * B : B;
  const int h = Cin >= 8 ? groups + Cin % 8 : Cin;
  out.create_3d_packed(ks, h, channels, static_cast<size_t>(e), e, nullptr);
  if (out.empty())
    return -100;
  const int8_t* w = weights.ptr<const int8_t>();
  auto weight = [&](int o, int p, int u) {
    return w[(static_cast<size_t>(o) * Cin + p) * ks + u];
  };
  int chan = 0;
  for (int oc = 0; oc < Cout; chan++) {
    const int b = BlockAt(oc, Cout);
    int8_t* dst = out.channel_ptr<int8_t>(chan);
    for (int g = 0; g < groups; g++)
      for (int u = 0; u < ks; u++) {
        // The chunk step uses this block's own width b, not B, so narrower blocks are packed
        // tightly. DirectBlock steps by 8 times its own block width in the same way.
        int8_t* chunk = dst + (static_cast<size_t>(g) * ks + u) * 8 * b;
        for (int o = 0; o < b; o++)
          for (int c = 0; c < 8; c++) {
            // The plain order keeps an output's 8 weights together. For blocks of 8 or 4 the
            // dot-product order splits them into two halves of 4 bytes: o = 2, c = 5 goes to 32 +
            // 8 + 1 = 41 for b = 8 and to 16 + 8 + 1 = 25 for b = 4.
            int at = 8 * o + c;
            if (dot && b == 8)
              at = 32 * (c / 4) + 4 * o + c % 4;
            else if (dot && b == 4)
              at = 16 * (c / 4) + 4 * o + c % 4;
            chunk[at] = weight(oc + o, 8 * g + c, u);
          }
      }
    // Leftover inputs follow directly after the last group, b bytes per kernel position, where
    // DirectBlock's rest_weights points.
    int8_t* rest = dst + static_cast<size_t>(groups) * ks * 8 * b;
    for (int p = 8 * groups; p < Cin; p++)
      for (int u = 0; u < ks; u++)
        for (int o = 0; o < b; o++)
          *rest++ = weight(oc + o, p, u);
    oc += b;
  }
  return 0;
}

}  // namespace

int pack_direct_conv_weights_int8_dotprod(const Tensor& weights,
                                          Tensor& out,
                                          int Cin,
                                          int Cout,
                                          int kw,
                                          int kh) {
  // The flag selects the 4-byte interleaving, which matters only for output blocks of 8 and 4;
  // smaller ones come out the same for both variants.
  return PackDirectWeights(weights, out, Cin, Cout, kw, kh, true);
}
int pack_direct_conv_weights_int8_i8mm(const Tensor& weights,
                                       Tensor& out,
                                       int Cin,
                                       int Cout,
                                       int kw,
                                       int kh) {
  // Keeps 8 consecutive weights per output channel, so that two outputs form the 2 x 8 operand of
  // one SMMLA.
  return PackDirectWeights(weights, out, Cin, Cout, kw, kh, false);
}

int pack_conv_gemm_weights_int8_dotprod(const Tensor& weights,
                                        Tensor& out,
                                        int Cin,
                                        int M,
                                        int kw,
                                        int kh,
                                        const Option& opt) {
  // Groups of 4 K values, the number of bytes one dot-product lane takes.
  return PackGemmWeightsGrouped(weights, out, Cin, M, kw, kh, opt, 4);
}
int pack_conv_gemm_weights_int8_i8mm(const Tensor& weights,
                                     Tensor& out,
                                     int Cin,
                                     int M,
                                     int kw,
                                     int kh,
                                     const Option& opt) {
  // Groups of 8 K values, which MmlaBlock reads as 8 bytes per row.
  return PackGemmWeightsGrouped(weights, out, Cin, M, kw, kh, opt, 8);
}

// Stamps out one packer per variant and geometry with constant kernel size, stride and group
// width. Dilation is fixed at 1, so MemberFor has to keep dilated kernels larger than 1 x 1 away
// from these.
#define QVEX_DEFINE_INT8_TILE_MEMBER(variant, gw, geometry, k, s)             \
  void pack_conv_gemm_input_tile_int8_##variant##_##geometry(                 \
      const Tensor& bottom, Tensor& tile, int j0, int cols, int k0,           \
      int depth) {                                                            \
    PackInputTileGrouped(bottom, tile, j0, cols, k0, depth, k, k, 1, 1, s, s, \
                         gw);                                                 \
  }
QVEX_DEFINE_INT8_TILE_MEMBER(dotprod, 4, 1x1s2, 1, 2)
QVEX_DEFINE_INT8_TILE_MEMBER(dotprod, 4, 3x3s1, 3, 1)
QVEX_DEFINE_INT8_TILE_MEMBER(dotprod, 4, 3x3s2, 3, 2)
QVEX_DEFINE_INT8_TILE_MEMBER(dotprod, 4, 5x5s1, 5, 1)
QVEX_DEFINE_INT8_TILE_MEMBER(dotprod, 4, 5x5s2, 5, 2)
QVEX_DEFINE_INT8_TILE_MEMBER(dotprod, 4, 7x7s2, 7, 2)
QVEX_DEFINE_INT8_TILE_MEMBER(i8mm, 8, 1x1s2, 1, 2)
QVEX_DEFINE_INT8_TILE_MEMBER(i8mm, 8, 3x3s1, 3, 1)
QVEX_DEFINE_INT8_TILE_MEMBER(i8mm, 8, 3x3s2, 3, 2)
QVEX_DEFINE_INT8_TILE_MEMBER(i8mm, 8, 5x5s1, 5, 1)
QVEX_DEFINE_INT8_TILE_MEMBER(i8mm, 8, 5x5s2, 5, 2)
QVEX_DEFINE_INT8_TILE_MEMBER(i8mm, 8, 7x7s2, 7, 2)
#undef QVEX_DEFINE_INT8_TILE_MEMBER

namespace {

// Common signature of the stamped-out packers; the geometry is already part of the function.
typedef void (*FixedMember)(const Tensor&, Tensor&, int, int, int, int);

// The member for a geometry, or null for the general path.
FixedMember
MemberFor(bool dot, int kw, int kh, int dx, int dy, int sx, int sy) {
  const bool d1 = dx == 1 && dy == 1;
  // Folds the strides into one value: 1 or 2 when both agree, and 0 for anything else, which leads
  // to the general path.
  const int s = sx == sy && (sx == 1 || sx == 2) ? sx : 0;
  if (kw != kh || s == 0)
    return nullptr;
  // Decided before the dilation test, because dilation means nothing for one kernel position.
  // Stride 1 has no member and returns null.
  if (kw == 1)
    return s == 2 ? (dot ? pack_conv_gemm_input_tile_int8_dotprod_1x1s2
                         : pack_conv_gemm_input_tile_int8_i8mm_1x1s2)
                  : nullptr;
  if (!d1)
    return nullptr;
  if (kw == 3)
    return s == 1 ? (dot ? pack_conv_gemm_input_tile_int8_dotprod_3x3s1
                         : pack_conv_gemm_input_tile_int8_i8mm_3x3s1)
                  : (dot ? pack_conv_gemm_input_tile_int8_dotprod_3x3s2
                         : pack_conv_gemm_input_tile_int8_i8mm_3x3s2);
  if (kw == 5)
    return s == 1 ? (dot ? pack_conv_gemm_input_tile_int8_dotprod_5x5s1
                         : pack_conv_gemm_input_tile_int8_i8mm_5x5s1)
                  : (dot ? pack_conv_gemm_input_tile_int8_dotprod_5x5s2
                         : pack_conv_gemm_input_tile_int8_i8mm_5x5s2);
  // Among 7 x 7 kernels only stride 2 has a member; stride 1 falls through to null.
  if (kw == 7 && s == 2)
    return dot ? pack_conv_gemm_input_tile_int8_dotprod_7x7s2
               : pack_conv_gemm_input_tile_int8_i8mm_7x7s2;
  return nullptr;
}

}  // namespace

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
                                            int sy) {
  // Member and general path write identical bytes, so a geometry without a member loses only the
  // constant folding.
  if (FixedMember m = MemberFor(true, kw, kh, dx, dy, sx, sy)) {
    m(bottom, tile, j0, cols, k0, depth);
    return;
  }
  PackInputTileGrouped(bottom, tile, j0, cols, k0, depth, kw, kh, dx, dy, sx,
                       sy, 4);
}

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
                                         int sy) {
  if (FixedMember m = MemberFor(false, kw, kh, dx, dy, sx, sy)) {
    m(bottom, tile, j0, cols, k0, depth);
    return;
  }
  // The group width of 8 must match pack_conv_gemm_weights_int8_i8mm, or the kernel would pair
  // unrelated K values.
  PackInputTileGrouped(bottom, tile, j0, cols, k0, depth, kw, kh, dx, dy, sx,
                       sy, 8);
}

#if defined(__aarch64__)
extern const ConvolutionInt8I8mmKernels kConvolutionInt8I8mmKernels;
// Returns the table without testing the processor, so a caller has to know that the extension is
// present before calling through it.
const ConvolutionInt8I8mmKernels* convolution_int8_i8mm_kernels() {
  return &kConvolutionInt8I8mmKernels;
}
#else
// On other targets the table is not referenced at all, and callers must expect null.
const ConvolutionInt8I8mmKernels* convolution_int8_i8mm_kernels() {
  return nullptr;
}
#endif

}  // namespace qvex
