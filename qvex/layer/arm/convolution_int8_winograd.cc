// Integer Winograd F(4,3) and F(2,3): transforms, packing and the batched
// 16-bit matrix multiply of the int8 convolution.
#include <assert.h>
#include <string.h>

#include <algorithm>

#include "qvex/cpu.h"
#include "qvex/layer/arm/convolution_int8_kernels.h"
#include "qvex/layer/arm/convolution_kernels.h"
#include "qvex/layer/arm/neon.h"
#include "qvex/layer/arm/winograd_kernels.h"

namespace qvex {
namespace {

// Computes a 3x3, stride-1, unpadded int8 convolution as raw int32 sums, without requantizing.
// Kernels are transformed and packed ahead of time. winograd_conv_int8 then transforms and packs
// the whole input, and for a block of output channels and tiles it accumulates 16-bit products
// over the input channels before transforming the sums back. Buffer layouts follow from the loop
// order, with position T*u+vv, u horizontal and vv vertical, so the transforms, the packing and
// the multiply have to change together.
struct Variant {
  int T;          // input tile side
  int m;          // output tile side
  const int* Bt;  // T x T input transform
  const int* G;   // T x 3 kernel transform
  const int* At;  // m x T output transform
};

// The largest row sum of absolute values is 10 (4 + 5 + 1), so two passes over int8 input reach at
// most 10 * 10 * 128 = 12800 and fit 16-bit lanes.
const int kBt43[36] = {4, 0, -5, 0,  1, 0, 0, -4, -4, 1,  1, 0,
                       0, 4, -4, -1, 1, 0, 0, -2, -1, 2,  1, 0,
                       0, 2, -1, -2, 1, 0, 0, 4,  0,  -5, 0, 1};
// Rows are scaled by 24 to stay integer, except the last, scaled by 6; the 4 in the last column of
// kAt43 makes up the rest. In two dimensions the result is 24 * 24 = 576 times the convolution. In
// one dimension, input of all 1 and kernel {1, 0, 0} give {0, -6, 0, 0, 0, 0} and {6, -4, -4, 1,
// 1, 0}; the one product left is 24, and so are the four outputs.
const int kG43[18] = {6, 0, 0, -4, -4, -4, -4, 4, -4,
                      1, 2, 4, 1,  -2, 4,  0,  0, 6};
const int kAt43[24] = {1, 1, 1, 1, 1, 0, 0, 1, -1, 2, -2, 0,
                       0, 1, 1, 4, 4, 0, 0, 1, -1, 8, -8, 4};
const int kBt23[16] = {1, 0, -1, 0, 0, 1, 1, 0, 0, -1, 1, 0, 0, -1, 0, 1};
// Scaled by 2 to stay integer, so two passes give 4 times the convolution, which TransformOutput
// removes with a shift by 2.
const int kG23[12] = {2, 0, 0, 1, 1, 1, 1, -1, 1, 0, 0, 2};
const int kAt23[8] = {1, 1, 1, 0, 0, 1, -1, 1};

const Variant kF43 = {6, 4, kBt43, kG43, kAt43};
const Variant kF23 = {4, 2, kBt23, kG23, kAt23};

// P = 15 splits into 8, 4, 2, 1. The multiply and the output transform both cut channels with this
// function, and the packed kernel has to be cut the same way. pos must be below count, since an
// empty remainder still returns 1.
inline int BlockAt(int pos, int count) {
  const int left = count - pos;
  return left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
}

// Tile blocks of the B tiles: 12 while 12 remain, then 8, 6, 4, 2, 1 at
// most once each.
inline int TileBlockAt(int pos, int count, int last) {
  // The caller passes the previous block size as last, or 13 before the first block and after a
  // 12. J = 23 gives 12, 8, 2, 1. Zero comes back when nothing is left.
  const int left = count - pos;
  if (left >= 12)
    return 12;
  static const int kSizes[] = {8, 6, 4, 2, 1};
  for (int s : kSizes)
    if (s < last && left >= s)
      return s;
  return 0;
}

// The channel group holding channel |c| of |Q|: its start and width.
inline void GroupOf(int c, int Q, int& kg, int& p) {
  // Groups are 8 wide, then 2, then 1, with no 4 as in BlockAt. Q = 13 gives starts 0, 8, 10, 12,
  // so channel 11 yields kg = 10 and p = 2. TransformInput writes scratch by these groups and the
  // packing reads it by them.
  const int q8 = Q / 8 * 8;
  if (c < q8) {
    kg = c / 8 * 8;
    p = 8;
    return;
  }
  const int q2 = q8 + (Q - q8) / 2 * 2;
  if (c < q2) {
    kg = q8 + (c - q8) / 2 * 2;
    p = 2;
    return;
  }
  kg = c;
  p = 1;
}

// Address of channel m at flat pixel n, whatever packing the output has. With elempack 4, m = 6
// and n = 10 it lies cstep * 4 + 10 * 4 + 2 elements from the start.
inline int32_t* SumAt(const Tensor& top, int m, int n) {
  const int e = top.elempack;
  return static_cast<int32_t*>(top.data) +
         static_cast<size_t>(m / e) * top.cstep * e +
         static_cast<size_t>(n) * e + m % e;
}

// Transforms J tiles from tile j, for Q channels from k, into scratch. The group starting at kg
// begins kg * T * T * J values in, and inside it the order is position, tile, channel;
// pack_winograd_input_tiles_16bit depends on that order.
void TransformInput(const Variant& v,
                    const Tensor& bottom,
                    Tensor& scratch,
                    int j,
                    int J,
                    int k,
                    int Q) {
  const int T = v.T, m = v.m, TT = T * T;
  const int w = bottom.w, h = bottom.h, ep = bottom.elempack;
  // Tiles per row, counted from the output width w - 2. Other functions count from top.w, so tile
  // numbers agree when bottom is two columns wider than top. w = 11 and m = 4 give 3 tiles per
  // row, and tile 4 starts at row 4, column 4.
  const int tw = (w - 2 + m - 1) / m;
  int16_t* out = static_cast<int16_t*>(scratch.data);
  for (int kg = 0; kg < Q;) {
    int start, p;
    GroupOf(kg, Q, start, p);
    int16_t* group = out + static_cast<size_t>(kg) * TT * J;
    for (int jj = 0; jj < J; jj++) {
      const int t = j + jj;
      const int y0 = m * (t / tw);
      const int x0 = m * (t % tw);
      if (p == 8) {
        // The group's 8 channels side by side in 16-bit lanes.
        int16x8_t d[6][6];
        for (int y = 0; y < T; y++)
          for (int x = 0; x < T; x++) {
            const int iy = y0 + y, ix = x0 + x;
            // Tiles step by m but span T, so the last ones can run past the input. The zeros
            // filled in affect just outputs that TransformOutput drops.
            if (iy >= h || ix >= w) {
              d[y][x] = vdupq_n_s16(0);
              continue;
            }
            const size_t at = static_cast<size_t>(iy) * w + ix;
            int8x8_t bytes;
            // TILE_K is a multiple of 8, so k + kg falls on a pack boundary and one load takes the
            // 8 channels.
            if (ep == 8) {
              bytes = vld1_s8(bottom.channel_ptr<const int8_t>((k + kg) / 8) +
                              at * 8);
            } else {
              int8_t gathered[8];
              for (int c = 0; c < 8; c++)
                gathered[c] = bottom.channel_ptr<const int8_t>(k + kg + c)[at];
              bytes = vld1_s8(gathered);
            }
            d[y][x] = vmovl_s8(bytes);
          }
        int16x8_t hu[6][6];  // [u][y]
        for (int y = 0; y < T; y++)
          for (int u = 0; u < T; u++) {
            int16x8_t acc = vdupq_n_s16(0);
            for (int x = 0; x < T; x++)
              if (v.Bt[u * T + x] != 0)
                acc = vmlaq_n_s16(acc, d[y][x],
                                  static_cast<int16_t>(v.Bt[u * T + x]));
            hu[u][y] = acc;
          }
        // The vertical pass. The result lands at position T*u+vv, the numbering the kernel
        // transform also uses, so matching frequencies meet in the multiply.
        for (int u = 0; u < T; u++)
          for (int vv = 0; vv < T; vv++) {
            int16x8_t acc = vdupq_n_s16(0);
            for (int y = 0; y < T; y++)
              if (v.Bt[vv * T + y] != 0)
                acc = vmlaq_n_s16(acc, hu[u][y],
                                  static_cast<int16_t>(v.Bt[vv * T + y]));
            vst1q_s16(group + static_cast<size_t>(T * u + vv) * J * 8 + jj * 8,
                      acc);
          }
        continue;
      }
      // Groups of 2 and 1 compute the same sums in 32 bits, one channel at a time; the bound of
      // 12800 makes the final narrowing lossless.
      for (int c = 0; c < p; c++) {
        const int ch = k + kg + c;
        const int8_t* plane = bottom.channel_ptr<const int8_t>(ch / ep);
        int32_t d[6][6];
        for (int y = 0; y < T; y++)
          for (int x = 0; x < T; x++) {
            const int iy = y0 + y, ix = x0 + x;
            d[y][x] =
                iy < h && ix < w
                    ? plane[(static_cast<size_t>(iy) * w + ix) * ep + ch % ep]
                    : 0;
          }
        int32_t hu[6][6];  // [u][y]
        for (int y = 0; y < T; y++)
          for (int u = 0; u < T; u++) {
            int32_t s = 0;
            for (int x = 0; x < T; x++)
              s += v.Bt[u * T + x] * d[y][x];
            hu[u][y] = s;
          }
        for (int u = 0; u < T; u++)
          for (int vv = 0; vv < T; vv++) {
            int32_t s = 0;
            for (int y = 0; y < T; y++)
              s += v.Bt[vv * T + y] * hu[u][y];
            group[static_cast<size_t>(T * u + vv) * J * p + jj * p + c] =
                static_cast<int16_t>(s);
          }
      }
    }
    kg += p;
  }
}

// Turns the sums of P channels and J tiles back into pixels of top, from channel i and tile j on.
// It reads them in the order winograd_gemm_int16 wrote them: channel block, position, tile,
// channel. Here the vertical pass comes first; the two directions are independent, so the order
// need not mirror the input side.
void TransformOutput(const Variant& v,
                     const Tensor& sums,
                     Tensor& top,
                     int i,
                     int P,
                     int j,
                     int J) {
  const int T = v.T, m = v.m, TT = T * T;
  const int OW = top.w, OH = top.h;
  const int tw = (OW + m - 1) / m;
  const int32_t* base = static_cast<const int32_t*>(sums.data);
  for (int ii0 = 0; ii0 < P;) {
    const int wi = BlockAt(ii0, P);
    const int32_t* block = base + static_cast<size_t>(ii0) * TT * J;
    for (int jj = 0; jj < J; jj++) {
      const int t = j + jj;
      const int y0 = m * (t / tw);
      const int x0 = m * (t % tw);
      if (wi == 8) {
        // Channels 0-3 and 4-7 in two unsigned vectors (wrapping sums).
        uint32x4_t col[6][4][2];  // [u][a][half]
        for (int u = 0; u < T; u++)
          for (int a = 0; a < m; a++)
            for (int half = 0; half < 2; half++) {
              uint32x4_t acc = vdupq_n_u32(0);
              for (int vv = 0; vv < T; vv++) {
                const int coef = v.At[a * T + vv];
                if (coef == 0)
                  continue;
                const uint32x4_t x = vreinterpretq_u32_s32(
                    vld1q_s32(block + static_cast<size_t>(T * u + vv) * J * 8 +
                              jj * 8 + 4 * half));
                acc = vmlaq_n_u32(acc, x, static_cast<uint32_t>(coef));
              }
              col[u][a][half] = acc;
            }
        for (int a = 0; a < m; a++) {
          const int oy = y0 + a;
          for (int b = 0; b < m; b++) {
            const int ox = x0 + b;
            // Outputs past the right or bottom edge come from the zero fill and are dropped: OW =
            // 9 with m = 4 keeps one column of the third tile.
            if (oy >= OH || ox >= OW)
              continue;
            for (int half = 0; half < 2; half++) {
              uint32x4_t acc = vdupq_n_u32(0);
              for (int u = 0; u < T; u++) {
                const int coef = v.At[b * T + u];
                if (coef != 0)
                  acc = vmlaq_n_u32(acc, col[u][a][half],
                                    static_cast<uint32_t>(coef));
              }
              const int32x4_t sum = vreinterpretq_s32_u32(acc);
              int32x4_t r;
              // The shift treats the wrapped sum as signed, so 576 times the convolution has to
              // fit an int32, which holds for results up to 3728270 in magnitude. Example: 5
              // arrives as 2880, 2880 >> 6 is 45, and 45 * 0x38E38E39 is 5 modulo 2^32, because 9
              // * 0x38E38E39 = 2^33 + 1.
              if (m == 2) {
                r = vshrq_n_s32(sum, 2);
              } else {
                r = vreinterpretq_s32_u32(
                    vmulq_u32(vreinterpretq_u32_s32(vshrq_n_s32(sum, 6)),
                              vdupq_n_u32(0x38E38E39u)));
              }
              int32_t lanes[4];
              vst1q_s32(lanes, r);
              for (int l = 0; l < 4; l++)
                *SumAt(top, i + ii0 + 4 * half + l, oy * OW + ox) = lanes[l];
            }
          }
        }
        continue;
      }
      for (int c = 0; c < wi; c++) {
        // Sums wrap in 32 bits: the transform runs modulo 2^32 and the
        // exact multiple it ends with divides back exactly.
        uint32_t col[6][4];  // [u][a]
        for (int u = 0; u < T; u++)
          for (int a = 0; a < m; a++) {
            uint32_t s = 0;
            for (int vv = 0; vv < T; vv++)
              s += static_cast<uint32_t>(v.At[a * T + vv]) *
                   static_cast<uint32_t>(
                       block[static_cast<size_t>(T * u + vv) * J * wi +
                             jj * wi + c]);
            col[u][a] = s;
          }
        for (int a = 0; a < m; a++) {
          const int oy = y0 + a;
          for (int b = 0; b < m; b++) {
            uint32_t s = 0;
            for (int u = 0; u < T; u++)
              s += static_cast<uint32_t>(v.At[b * T + u]) * col[u][a];
            const int ox = x0 + b;
            if (oy >= OH || ox >= OW)
              continue;
            int32_t r;
            if (m == 2) {
              r = static_cast<int32_t>(s) >> 2;
            } else {
              // 576 = 64 x 9: shift out 64, then multiply by the inverse
              // of 9 modulo 2^32.
              const uint32_t ninth =
                  static_cast<uint32_t>(static_cast<int32_t>(s) >> 6) *
                  0x38E38E39u;
              r = static_cast<int32_t>(ninth);
            }
            *SumAt(top, i + ii0 + c, oy * OW + ox) = r;
          }
        }
      }
    }
    ii0 += wi;
  }
}

// The 8-channel by 12-tile block: 24 four-lane sums in registers, each
// step one channel's 8 kernel values by the 12 tiles' input values (lanes),
// widening multiply-adds that wrap like the scalar sums.
__attribute__((noinline)) void Gemm8x12(const int16_t* a,
                                        const int16_t* b,
                                        int Q,
                                        bool first,
                                        uint32_t* out) {
  // a holds Q rows of 8 kernel values, b holds Q rows of 12 input values, and out holds 12 rows of
  // 8 sums. With first set the old contents of out are ignored; otherwise the sums continue from
  // the previous channel range.
  int32_t* o = reinterpret_cast<int32_t*>(out);
// l##n and h##n are channels 0-3 and 4-7 of tile n. The 24 sums, one kernel register and two input
// registers stay within the 32 vector registers of AArch64.
#define QVEX_ACC(n)                                               \
  int32x4_t l##n = first ? vdupq_n_s32(0) : vld1q_s32(o + 8 * n); \
  int32x4_t h##n = first ? vdupq_n_s32(0) : vld1q_s32(o + 8 * n + 4);
  QVEX_ACC(0)
  QVEX_ACC(1)
  QVEX_ACC(2)
  QVEX_ACC(3)
  QVEX_ACC(4) QVEX_ACC(5) QVEX_ACC(6) QVEX_ACC(7) QVEX_ACC(8) QVEX_ACC(9)
      QVEX_ACC(10) QVEX_ACC(11)
#undef QVEX_ACC
          for (int kk = 0; kk < Q; kk++) {
    const int16x8_t av = vld1q_s16(a);
    const int16x4_t alo = vget_low_s16(av);
    const int16x4_t ahi = vget_high_s16(av);
    const int16x8_t b0 = vld1q_s16(b);
    const int16x4_t b1 = vld1_s16(b + 8);
#define QVEX_STEP8(n)                       \
  l##n = vmlal_laneq_s16(l##n, alo, b0, n); \
  h##n = vmlal_laneq_s16(h##n, ahi, b0, n);
#define QVEX_STEP4(n, lane)                   \
  l##n = vmlal_lane_s16(l##n, alo, b1, lane); \
  h##n = vmlal_lane_s16(h##n, ahi, b1, lane);
    QVEX_STEP8(0)
    QVEX_STEP8(1)
    QVEX_STEP8(2)
    QVEX_STEP8(3)
    QVEX_STEP8(4) QVEX_STEP8(5) QVEX_STEP8(6) QVEX_STEP8(7) QVEX_STEP4(8, 0)
        QVEX_STEP4(9, 1) QVEX_STEP4(10, 2) QVEX_STEP4(11, 3)
#undef QVEX_STEP8
#undef QVEX_STEP4
            a += 8;
    b += 12;
  }
#define QVEX_STORE(n)         \
  vst1q_s32(o + 8 * n, l##n); \
  vst1q_s32(o + 8 * n + 4, h##n);
  QVEX_STORE(0)
  QVEX_STORE(1)
  QVEX_STORE(2)
  QVEX_STORE(3)
  QVEX_STORE(4) QVEX_STORE(5) QVEX_STORE(6) QVEX_STORE(7) QVEX_STORE(8)
      QVEX_STORE(9) QVEX_STORE(10) QVEX_STORE(11)
#undef QVEX_STORE
}

// The 8-channel blocks of the other tile widths: the same widening
// multiply-adds with each tile's value taken as a scalar.
template <int NJ>
void Gemm8xN(const int16_t* a,
             const int16_t* b,
             int Q,
             bool first,
             uint32_t* out) {
  int32_t* o = reinterpret_cast<int32_t*>(out);
  int32x4_t lo[NJ], hi[NJ];
  for (int jj = 0; jj < NJ; jj++) {
    lo[jj] = first ? vdupq_n_s32(0) : vld1q_s32(o + 8 * jj);
    hi[jj] = first ? vdupq_n_s32(0) : vld1q_s32(o + 8 * jj + 4);
  }
  for (int kk = 0; kk < Q; kk++) {
    const int16x8_t av = vld1q_s16(a);
    const int16x4_t alo = vget_low_s16(av);
    const int16x4_t ahi = vget_high_s16(av);
    for (int jj = 0; jj < NJ; jj++) {
      // The products need 32 bits: for F(4,3) a single one can reach 12800 * 18432 = 235929600.
      lo[jj] = vmlal_n_s16(lo[jj], alo, b[jj]);
      hi[jj] = vmlal_n_s16(hi[jj], ahi, b[jj]);
    }
    a += 8;
    b += NJ;
  }
  for (int jj = 0; jj < NJ; jj++) {
    vst1q_s32(o + 8 * jj, lo[jj]);
    vst1q_s32(o + 8 * jj + 4, hi[jj]);
  }
}

// The block of 8 channels by |wj| tiles; false for widths kept scalar.
bool Gemm8(int wj,
           const int16_t* a,
           const int16_t* b,
           int Q,
           bool first,
           uint32_t* out) {
  // The cases match the sizes TileBlockAt hands out. A size added there without a case here would
  // fall back to the scalar loop of winograd_gemm_int16.
  switch (wj) {
    case 12:
      Gemm8x12(a, b, Q, first, out);
      return true;
    case 8:
      Gemm8xN<8>(a, b, Q, first, out);
      return true;
    case 6:
      Gemm8xN<6>(a, b, Q, first, out);
      return true;
    case 4:
      Gemm8xN<4>(a, b, Q, first, out);
      return true;
    case 2:
      Gemm8xN<2>(a, b, Q, first, out);
      return true;
    case 1:
      Gemm8xN<1>(a, b, Q, first, out);
      return true;
  }
  return false;
}

}  // namespace

// Transforms and packs int8 weights, read in the order output channel, input channel, 9 taps. In
// out, a channel is an output-channel tile, a depth slice an input-channel tile and a row a
// position. Returns -100 with out released when allocation fails. Pass the nT later given to
// winograd_conv_int8, because the tile sizes, and so the layout, depend on it.
int winograd_transform_kernel_int8(const Tensor& weight_data,
                                   Tensor& out,
                                   int num_input,
                                   int num_output,
                                   bool f43,
                                   int nT,
                                   Allocator* allocator) {
  const Variant& v = f43 ? kF43 : kF23;
  const int T = v.T, TT = T * T;
  const int M = num_output, K = num_input;
  int TILE_M, TILE_N, TILE_K;
  // N = 0 leaves TILE_N unset, and it is not used here. TILE_M and TILE_K do not depend on N, so
  // they match the run-time choice.
  choose_winograd_tiles_int8(M, 0, K, TILE_M, TILE_N, TILE_K, nT);
  const int nM = (M + TILE_M - 1) / TILE_M;
  const int nK = (K + TILE_K - 1) / TILE_K;
  out.create_4d(TILE_M * TILE_K, TT, nK, nM, 2u, allocator);
  Tensor scratch;
  scratch.create_1d(TILE_M * TILE_K * TT, 2u, allocator);
  if (out.empty() || scratch.empty()) {
    out.release();
    return -100;
  }
  const int8_t* w = weight_data.ptr<const int8_t>();
  int16_t* U = scratch.ptr<int16_t>();
  for (int i = 0; i < M; i += TILE_M) {
    const int P = std::min(M - i, TILE_M);
    for (int k = 0; k < K; k += TILE_K) {
      const int Q = std::min(K - k, TILE_K);
      for (int ii = 0; ii < P; ii++)
        for (int kk = 0; kk < Q; kk++) {
          const int8_t* g = w + (static_cast<size_t>(i + ii) * K + k + kk) * 9;
          int32_t rows[6][3];  // [u][ky]
          for (int ky = 0; ky < 3; ky++)
            for (int u = 0; u < T; u++)
              rows[u][ky] = v.G[u * 3] * g[ky * 3] +
                            v.G[u * 3 + 1] * g[ky * 3 + 1] +
                            v.G[u * 3 + 2] * g[ky * 3 + 2];
          int16_t* dst = U + (static_cast<size_t>(ii) * Q + kk) * TT;
          // Second pass, along y. A row of kG43 sums to at most 12 in absolute value, so results
          // stay within 12 * 12 * 128 = 18432 and the 16-bit cast loses nothing.
          for (int u = 0; u < T; u++)
            for (int vv = 0; vv < T; vv++)
              dst[T * u + vv] = static_cast<int16_t>(
                  v.G[vv * 3] * rows[u][0] + v.G[vv * 3 + 1] * rows[u][1] +
                  v.G[vv * 3 + 2] * rows[u][2]);
        }
      int16_t* slice = out.channel_ptr<int16_t>(i / TILE_M) +
                       static_cast<size_t>(k / TILE_K) * TT * TILE_M * TILE_K;
      Tensor view =
          Tensor::create_external(slice, 2, TILE_M * TILE_K, TT, 1, 1, 2u, 1);
      pack_winograd_kernel_tiles_16bit(scratch, view, TT, P, Q);
    }
  }
  return 0;
}

void transform_winograd43_input_int8(const Tensor& bottom,
                                     Tensor& scratch,
                                     int j,
                                     int J,
                                     int k,
                                     int Q) {
  TransformInput(kF43, bottom, scratch, j, J, k, Q);
}
void transform_winograd23_input_int8(const Tensor& bottom,
                                     Tensor& scratch,
                                     int j,
                                     int J,
                                     int k,
                                     int Q) {
  TransformInput(kF23, bottom, scratch, j, J, k, Q);
}

// Regroups scratch for the multiply: one btile row per position, cut into tile blocks, and in a
// block the tiles' values for channel 0, then channel 1, and so on. J = 14 and Q = 16 give 16 * 12
// values followed by 16 * 2. positions and J must be those used to fill scratch.
void pack_winograd_input_tiles_16bit(const Tensor& scratch,
                                     Tensor& btile,
                                     int positions,
                                     int J,
                                     int Q) {
  const int16_t* src = static_cast<const int16_t*>(scratch.data);
  for (int r = 0; r < positions; r++) {
    int16_t* out =
        static_cast<int16_t*>(btile.data) + static_cast<size_t>(r) * btile.w;
    int last = 13;
    for (int jj0 = 0; jj0 < J;) {
      const int b = TileBlockAt(jj0, J, last);
      assert(b > 0);
      for (int kk = 0; kk < Q; kk++) {
        int kg, p;
        GroupOf(kk, Q, kg, p);
        // Start of channel kk at position r: skip the groups before kg, then r runs of J tiles,
        // then step into the group. Neighbouring tiles are p values apart.
        const int16_t* lane = src + static_cast<size_t>(kg) * positions * J +
                              static_cast<size_t>(r) * J * p + (kk - kg);
        for (int jj = jj0; jj < jj0 + b; jj++)
          *out++ = lane[static_cast<size_t>(jj) * p];
      }
      jj0 += b;
      last = b == 12 ? 13 : b;
    }
  }
}

// Multiplies P channels by J tiles at each position, summing over Q input channels. k == 0 starts
// new sums and a later k adds to them, so calls must start at k = 0 and keep P and J until the
// output transform has read the result. out runs straight on through sums, which fixes its layout.
void winograd_gemm_int16(const Tensor& atile,
                         const Tensor& btile,
                         Tensor& sums,
                         int positions,
                         int P,
                         int J,
                         int k,
                         int Q) {
  uint32_t* out = static_cast<uint32_t*>(sums.data);
  for (int ii0 = 0; ii0 < P;) {
    const int wi = BlockAt(ii0, P);
    for (int r = 0; r < positions; r++) {
      const int16_t* a = static_cast<const int16_t*>(atile.data) +
                         static_cast<size_t>(r) * atile.w +
                         static_cast<size_t>(ii0) * Q;
      // b restarts for each channel block, because the same input tiles meet the next kernels.
      const int16_t* b = static_cast<const int16_t*>(btile.data) +
                         static_cast<size_t>(r) * btile.w;
      int last = 13;
      for (int jj0 = 0; jj0 < J;) {
        const int wj = TileBlockAt(jj0, J, last);
        if (wi == 8 && Gemm8(wj, a, b, Q, k == 0, out)) {
          out += 8 * wj;
          b += static_cast<size_t>(Q) * wj;
          jj0 += wj;
          last = wj == 12 ? 13 : wj;
          continue;
        }
        // Scalar path for blocks of 4, 2 and 1 channels. The product of two 16-bit values fits an
        // int32, and unsigned sums make the wrapping well defined.
        uint32_t acc[12][8];  // [tile][channel]
        for (int jj = 0; jj < wj; jj++)
          for (int ii = 0; ii < wi; ii++)
            acc[jj][ii] = k == 0 ? 0u : out[jj * wi + ii];
        for (int kk = 0; kk < Q; kk++) {
          const int16_t* av = a + static_cast<size_t>(kk) * wi;
          const int16_t* bv = b + static_cast<size_t>(kk) * wj;
          for (int jj = 0; jj < wj; jj++)
            for (int ii = 0; ii < wi; ii++)
              acc[jj][ii] +=
                  static_cast<uint32_t>(static_cast<int32_t>(av[ii]) * bv[jj]);
        }
        for (int jj = 0; jj < wj; jj++)
          for (int ii = 0; ii < wi; ii++)
            out[jj * wi + ii] = acc[jj][ii];
        out += wi * wj;
        b += static_cast<size_t>(Q) * wj;
        jj0 += wj;
        last = wj == 12 ? 13 : wj;
      }
    }
    ii0 += wi;
  }
}

void transform_winograd43_output_int32(const Tensor& sums,
                                       Tensor& top,
                                       int i,
                                       int P,
                                       int j,
                                       int J) {
  TransformOutput(kF43, sums, top, i, P, j, J);
}
void transform_winograd23_output_int32(const Tensor& sums,
                                       Tensor& top,
                                       int i,
                                       int P,
                                       int j,
                                       int J) {
  TransformOutput(kF23, sums, top, i, P, j, J);
}

// Convolves bottom into the int32 tensor top, whose shape and packing must already be set. weights
// must come from winograd_transform_kernel_int8 with the same f43, channel counts and nT, and
// bottom has to be 2 wider and 2 taller than top. Returns 0, also when there is nothing to
// compute, or -100 when a work buffer cannot be allocated.
int winograd_conv_int8(const Tensor& bottom,
                       Tensor& top,
                       const Tensor& weights,
                       bool f43,
                       int nT,
                       const Option& opt) {
  const int T = f43 ? 6 : 4, m = f43 ? 4 : 2, TT = T * T;
  const int M = top.c * top.elempack;
  const int K = bottom.c * bottom.elempack;
  const int N = ((top.w + m - 1) / m) * ((top.h + m - 1) / m);
  if (M == 0 || K == 0 || N == 0)
    return 0;
  int TILE_M, TILE_N, TILE_K;
  choose_winograd_tiles_int8(M, N, K, TILE_M, TILE_N, TILE_K, nT);
  const int nN = (N + TILE_N - 1) / TILE_N;
  const int nK = (K + TILE_K - 1) / TILE_K;
  Tensor packed_winograd_input;
  // Holds the whole transformed input, because the output loop goes through it again for each
  // block of output channels.
  packed_winograd_input.create_4d(TILE_N * TILE_K, TT, nK, nN, 2u,
                                  opt.workspace_allocator);
  // With fewer jobs than nT, one scratch slice is enough: 3 jobs and nT = 4 give 1. An nT of 0
  // passes through here and is raised to 1 at the allocation.
  const int slices = nT < 2 || nN * nK >= nT ? nT : 1;
  Tensor winograd_input_scratch;
  winograd_input_scratch.create_3d(TILE_N * TILE_K * TT, 1, std::max(slices, 1),
                                   2u, opt.workspace_allocator);
  Tensor winograd_partial_sums;
  winograd_partial_sums.create_3d(TILE_M * TILE_N * TT, 1, std::max(nT, 1), 4u,
                                  opt.workspace_allocator);
  if (packed_winograd_input.empty() || winograd_input_scratch.empty() ||
      winograd_partial_sums.empty())
    return -100;
  // With a single slice the thread index could lie outside the tensor, so slice 0 is taken.
  Tensor scratch = winograd_input_scratch.channel(
      slices > 1 ? get_worker_thread_index() : 0);
  for (int q = 0; q < nN * nK; q++) {
    const int jt = q / nK, kt = q % nK;
    const int j = jt * TILE_N, k = kt * TILE_K;
    const int J = std::min(TILE_N, N - j), Q = std::min(TILE_K, K - k);
    if (f43)
      transform_winograd43_input_int8(bottom, scratch, j, J, k, Q);
    else
      transform_winograd23_input_int8(bottom, scratch, j, J, k, Q);
    Tensor btile = Tensor::create_external(
        packed_winograd_input.channel_ptr<int16_t>(jt) +
            static_cast<size_t>(kt) * TT * TILE_N * TILE_K,
        2, TILE_N * TILE_K, TT, 1, 1, 2u, 1);
    pack_winograd_input_tiles_16bit(scratch, btile, TT, J, Q);
  }
  for (int i = 0; i < M; i += TILE_M) {
    const int P = std::min(TILE_M, M - i);
    Tensor sums = winograd_partial_sums.channel(get_worker_thread_index());
    for (int j = 0; j < N; j += TILE_N) {
      const int J = std::min(TILE_N, N - j);
      // The sums build up over the whole K range before the output transform; k = 0 clears what
      // the previous tile block left.
      for (int k = 0; k < K; k += TILE_K) {
        const int Q = std::min(TILE_K, K - k);
        Tensor atile = Tensor::create_external(
            weights.channel_ptr<int16_t>(i / TILE_M) +
                static_cast<size_t>(k / TILE_K) * TT * TILE_M * TILE_K,
            2, TILE_M * TILE_K, TT, 1, 1, 2u, 1);
        Tensor btile = Tensor::create_external(
            packed_winograd_input.channel_ptr<int16_t>(j / TILE_N) +
                static_cast<size_t>(k / TILE_K) * TT * TILE_N * TILE_K,
            2, TILE_N * TILE_K, TT, 1, 1, 2u, 1);
        winograd_gemm_int16(atile, btile, sums, TT, P, J, k, Q);
      }
      if (f43)
        transform_winograd43_output_int32(sums, top, i, P, j, J);
      else
        transform_winograd23_output_int32(sums, top, i, P, j, J);
    }
  }
  return 0;
}

}  // namespace qvex
