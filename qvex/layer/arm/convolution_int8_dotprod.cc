// The dot-product members of the int8 convolution: each signed dot product
// adds four byte products into one 32-bit lane. On arm64 this file is built
// for armv8.2-a+dotprod and runs only where the processor reports it; on
// other hosts SIMDe provides the same intrinsics.
#include <string.h>

#include <algorithm>
#include <vector>

#include "qvex/layer/arm/convolution_int8_internal.h"
#include "qvex/layer/arm/convolution_int8_kernels.h"
#include "qvex/layer/arm/neon.h"

namespace qvex {
namespace {

using int8_internal::SumAt;

// Repeats the four bytes at |p| in all four 32-bit lanes, so one vdotq_s32 multiplies the same
// four inputs with the weights of four rows or outputs. The memcpy allows an unaligned |p| and
// reads exactly 4 bytes, where a 16-byte load could run past the end of the packed data.
inline int8x16_t Broadcast4(const int8_t* p) {
  int32_t v;
  memcpy(&v, p, 4);
  return vreinterpretq_s8_s32(vdupq_n_s32(v));
}

// The 4-groups of an 8 x 8 pair with its 64 sums in sixteen registers:
// per group 32 weight bytes (rows 0-3, 4-7) and 32 input bytes (columns
// 0-3, 4-7), each dot product four rows by one broadcast column. |s| holds
// the sums column by column (s[c][r]); returns the K values consumed.
__attribute__((noinline)) int Dot8x8(const int8_t*& a_ref,
                                     const int8_t*& b_ref,
                                     int depth,
                                     int32_t s[8][8]) {
  const int8_t* a = a_ref;
  const int8_t* b = b_ref;
  // The sums are loaded rather than zeroed because DotBlock has already put either zeros or the
  // sums of the earlier K slices in |s|. l<c> takes rows 0-3 of column c and h<c> takes rows 4-7.
  int32x4_t l0 = vld1q_s32(s[0]), l1 = vld1q_s32(s[1]), l2 = vld1q_s32(s[2]),
            l3 = vld1q_s32(s[3]), l4 = vld1q_s32(s[4]), l5 = vld1q_s32(s[5]),
            l6 = vld1q_s32(s[6]), l7 = vld1q_s32(s[7]);
  int32x4_t h0 = vld1q_s32(s[0] + 4), h1 = vld1q_s32(s[1] + 4),
            h2 = vld1q_s32(s[2] + 4), h3 = vld1q_s32(s[3] + 4),
            h4 = vld1q_s32(s[4] + 4), h5 = vld1q_s32(s[5] + 4),
            h6 = vld1q_s32(s[6] + 4), h7 = vld1q_s32(s[7] + 4);
  int kk = 0;
// Lane r of w0 is row r's four consecutive K values, and lane c of x0 is column c's. So the l1
// line adds w0[4r..4r+3] times x0[4..7] to the sum of row r, column 1. Columns 4-7 come from x1
// with the lane index starting again at 0.
#define QVEX_DOT8X8_GROUP(w0, w1, x0, x1) \
  l0 = vdotq_laneq_s32(l0, w0, x0, 0);    \
  l1 = vdotq_laneq_s32(l1, w0, x0, 1);    \
  l2 = vdotq_laneq_s32(l2, w0, x0, 2);    \
  l3 = vdotq_laneq_s32(l3, w0, x0, 3);    \
  l4 = vdotq_laneq_s32(l4, w0, x1, 0);    \
  l5 = vdotq_laneq_s32(l5, w0, x1, 1);    \
  l6 = vdotq_laneq_s32(l6, w0, x1, 2);    \
  l7 = vdotq_laneq_s32(l7, w0, x1, 3);    \
  h0 = vdotq_laneq_s32(h0, w1, x0, 0);    \
  h1 = vdotq_laneq_s32(h1, w1, x0, 1);    \
  h2 = vdotq_laneq_s32(h2, w1, x0, 2);    \
  h3 = vdotq_laneq_s32(h3, w1, x0, 3);    \
  h4 = vdotq_laneq_s32(h4, w1, x1, 0);    \
  h5 = vdotq_laneq_s32(h5, w1, x1, 1);    \
  h6 = vdotq_laneq_s32(h6, w1, x1, 2);    \
  h7 = vdotq_laneq_s32(h7, w1, x1, 3);
  // Two groups per pass: 8 K values for 8 rows or 8 columns are 64 bytes on either side.
  for (; kk + 8 <= depth; kk += 8) {
    const int8x16_t w0 = vld1q_s8(a), w1 = vld1q_s8(a + 16);
    const int8x16_t x0 = vld1q_s8(b), x1 = vld1q_s8(b + 16);
    const int8x16_t w2 = vld1q_s8(a + 32), w3 = vld1q_s8(a + 48);
    const int8x16_t x2 = vld1q_s8(b + 32), x3 = vld1q_s8(b + 48);
    QVEX_DOT8X8_GROUP(w0, w1, x0, x1)
    QVEX_DOT8X8_GROUP(w2, w3, x2, x3)
    a += 64;
    b += 64;
  }
  // Runs at most once, as fewer than 8 values are left. A remainder of 1 to 3 values is left to
  // the caller.
  for (; kk + 4 <= depth; kk += 4) {
    const int8x16_t w0 = vld1q_s8(a), w1 = vld1q_s8(a + 16);
    const int8x16_t x0 = vld1q_s8(b), x1 = vld1q_s8(b + 16);
    QVEX_DOT8X8_GROUP(w0, w1, x0, x1)
    a += 32;
    b += 32;
  }
#undef QVEX_DOT8X8_GROUP
  // With a depth below 4 neither loop runs, and this puts back the sums just as they were loaded.
  vst1q_s32(s[0], l0);
  vst1q_s32(s[1], l1);
  vst1q_s32(s[2], l2);
  vst1q_s32(s[3], l3);
  vst1q_s32(s[4], l4);
  vst1q_s32(s[5], l5);
  vst1q_s32(s[6], l6);
  vst1q_s32(s[7], l7);
  vst1q_s32(s[0] + 4, h0);
  vst1q_s32(s[1] + 4, h1);
  vst1q_s32(s[2] + 4, h2);
  vst1q_s32(s[3] + 4, h3);
  vst1q_s32(s[4] + 4, h4);
  vst1q_s32(s[5] + 4, h5);
  vst1q_s32(s[6] + 4, h6);
  vst1q_s32(s[7] + 4, h7);
  // DotBlock reads its 2-value and 1-value tails from these pointers, so they must move exactly
  // past the groups consumed. For depth 15 the loops take 8 and then 4 values, both pointers
  // advance 12 * 8 = 96 bytes, and 12 is returned.
  a_ref = a;
  b_ref = b;
  return kk;
}

// R rows by C columns over one tile pair; |a| and |b| start at the blocks.
template <int R, int C>
void DotBlock(const int8_t* a,
              const int8_t* b,
              int32_t* partial,
              const Tensor& top,
              int m0,
              int n0,
              int k0,
              int depth,
              bool last) {
  // Sums column by column: s[c][r].
  int32_t s[C][R];
  // The first K slice starts from zero, so |partial| needs no initialisation by the caller. Later
  // slices resume from what the previous slice saved there, which means slices of one block must
  // run in order of k0 with the same |partial|.
  if (k0 == 0)
    memset(s, 0, sizeof(s));
  else
    memcpy(s, partial, sizeof(s));
  // |kk| counts the K values consumed, while |a| and |b| advance in step with it. A 4-group adds
  // at most 4 * 128 * 128 = 65536 in magnitude to a sum, so 32 bits are enough for any total K
  // below 131072.
  int kk = 0;
  if constexpr (R == 8 && C == 8) {
    // Passes |a| and |b| by reference, so on return they already point at the tail.
    kk = Dot8x8(a, b, depth, s);
  } else if constexpr (R >= 4) {
    // Four rows per vector, one column broadcast per dot product.
    int32x4_t acc[R / 4][C];
    // These accumulators start at zero even when |s| holds earlier sums, because they are added to
    // |s| after the loop. Loading |s| here as well would count the earlier slices twice.
    for (int h = 0; h < R / 4; h++)
      for (int c = 0; c < C; c++)
        acc[h][c] = vdupq_n_s32(0);
    for (; kk + 4 <= depth; kk += 4) {
      int8x16_t w[R / 4];
      for (int h = 0; h < R / 4; h++)
        w[h] = vld1q_s8(a + 16 * h);
      // With four or more columns one 16-byte load covers four of them, and the lane index picks
      // the column. With one or two columns a group holds only 4 or 8 input bytes, so a 16-byte
      // load would read beyond it; Broadcast4 takes 4 at a time instead.
      if (C >= 4) {
        for (int c4 = 0; c4 < C; c4 += 4) {
          const int8x16_t x = vld1q_s8(b + 4 * c4);
          for (int h = 0; h < R / 4; h++) {
            acc[h][c4] = vdotq_laneq_s32(acc[h][c4], w[h], x, 0);
            acc[h][c4 + 1] = vdotq_laneq_s32(acc[h][c4 + 1], w[h], x, 1);
            acc[h][c4 + 2] = vdotq_laneq_s32(acc[h][c4 + 2], w[h], x, 2);
            acc[h][c4 + 3] = vdotq_laneq_s32(acc[h][c4 + 3], w[h], x, 3);
          }
        }
      } else {
        for (int c = 0; c < C; c++) {
          const int8x16_t x = Broadcast4(b + 4 * c);
          for (int h = 0; h < R / 4; h++)
            acc[h][c] = vdotq_s32(acc[h][c], w[h], x);
        }
      }
      a += 4 * R;
      b += 4 * C;
    }
    // Lane l of acc[h][c] is row 4 * h + l: for R = 8, lane 2 of acc[1][c] goes to s[c][6].
    for (int h = 0; h < R / 4; h++)
      for (int c = 0; c < C; c++) {
        int32_t lanes[4];
        vst1q_s32(lanes, acc[h][c]);
        for (int l = 0; l < 4; l++)
          s[c][4 * h + l] += lanes[l];
      }
  } else {
    // One or two rows do not fill a vector of four rows, so they are summed in plain code from the
    // same 4-group layout. The byte operands are promoted to int before multiplying, so the
    // products cannot wrap at 8 bits.
    for (; kk + 4 <= depth; kk += 4) {
      for (int r = 0; r < R; r++)
        for (int c = 0; c < C; c++)
          for (int t = 0; t < 4; t++)
            s[c][r] += a[4 * r + t] * b[4 * c + t];
      a += 4 * R;
      b += 4 * C;
    }
  }
  // At most three values are left here, and the packed layout changes with them: first a group of
  // two values per row or column, then single values. A depth of 7 is taken as 4 + 2 + 1. The
  // packing must use the same split, or the wrong bytes are paired.
  if (kk + 2 <= depth) {
    for (int r = 0; r < R; r++)
      for (int c = 0; c < C; c++)
        s[c][r] += a[2 * r] * b[2 * c] + a[2 * r + 1] * b[2 * c + 1];
    a += 2 * R;
    b += 2 * C;
    kk += 2;
  }
  if (kk < depth) {
    for (int r = 0; r < R; r++)
      for (int c = 0; c < C; c++)
        s[c][r] += a[r] * b[c];
  }
  // More K slices follow, so the sums are saved in the [C][R] order that the memcpy at the start
  // of the next slice reads back. |top| is not touched until the last slice.
  if (!last) {
    memcpy(partial, s, sizeof(s));
    return;
  }
  // The sums are kept by column but addressed by row and column in |top|, hence the swapped
  // indices.
  for (int r = 0; r < R; r++)
    for (int c = 0; c < C; c++)
      *SumAt(top, m0 + r, n0 + c) = s[c][r];
}

// Turns the run-time column count into a template argument, so that DotBlock's loops and array
// sizes are fixed at compile time for each block shape.
template <int R>
void DotRowBlock(int C,
                 const int8_t* a,
                 const int8_t* b,
                 int32_t* partial,
                 const Tensor& top,
                 int m0,
                 int n0,
                 int k0,
                 int depth,
                 bool last) {
  switch (C) {
    case 8:
      DotBlock<R, 8>(a, b, partial, top, m0, n0, k0, depth, last);
      break;
    case 4:
      DotBlock<R, 4>(a, b, partial, top, m0, n0, k0, depth, last);
      break;
    case 2:
      DotBlock<R, 2>(a, b, partial, top, m0, n0, k0, depth, last);
      break;
    // Any width other than 8, 4 or 2 is computed as a single column, so the caller must split its
    // columns into 8, 4, 2 and 1.
    default:
      DotBlock<R, 1>(a, b, partial, top, m0, n0, k0, depth, last);
      break;
  }
}

// One group of 8 inputs at one kernel position for |npix| pixels (bytes
// |x[p]|), into the block's accumulators.
struct DotDirect {
  // Indexed by pixel, then by half: for 8 outputs, [p][0] holds outputs 0-3 and [p][1] holds 4-7.
  // Blocks of 4 or 2 outputs use only the first half.
  int32x4_t acc[2][2];
  // Only the single-output case adds to these; for the wider blocks they stay at the zero set by
  // clear(), and finish() can add them in regardless.
  int32_t scalar[2][8];

  // Must run before the first group() of a block, since group() only adds to the accumulators.
  void clear() {
    for (int p = 0; p < 2; p++) {
      acc[p][0] = acc[p][1] = vdupq_n_s32(0);
      for (int o = 0; o < 8; o++)
        scalar[p][o] = 0;
    }
  }
  // |B| is the number of output channels in the block, and |chunk| holds 8 * B weight bytes. Each
  // pixel supplies 8 input bytes, and |npix| can be at most 2, the size of the accumulators.
  template <int B>
  void group(const int8_t* chunk, const int8_t* const* x, int npix) {
    for (int p = 0; p < npix; p++) {
      // The 64 weight bytes are ordered by input half first, then by output half: bytes 0-31 pair
      // inputs 0-3 with outputs 0-3 and 4-7, and bytes 32-63 do the same for inputs 4-7. That is
      // why |lo| goes with the first two loads and |hi| with the last two.
      if (B == 8) {
        const int8x16_t lo = Broadcast4(x[p]);
        const int8x16_t hi = Broadcast4(x[p] + 4);
        acc[p][0] = vdotq_s32(acc[p][0], vld1q_s8(chunk), lo);
        acc[p][1] = vdotq_s32(acc[p][1], vld1q_s8(chunk + 16), lo);
        acc[p][0] = vdotq_s32(acc[p][0], vld1q_s8(chunk + 32), hi);
        acc[p][1] = vdotq_s32(acc[p][1], vld1q_s8(chunk + 48), hi);
      } else if (B == 4) {
        acc[p][0] = vdotq_s32(acc[p][0], vld1q_s8(chunk), Broadcast4(x[p]));
        acc[p][0] =
            vdotq_s32(acc[p][0], vld1q_s8(chunk + 16), Broadcast4(x[p] + 4));
      } else if (B == 2) {
        // (o0, 0-3), (o0, 4-7), (o1, 0-3), (o1, 4-7).
        const int8x8_t v = vld1_s8(x[p]);
        // The 8 input bytes are doubled so that both outputs see all of them. Each output's sum is
        // then split over two neighbouring lanes, which finish() adds together.
        acc[p][0] = vdotq_s32(acc[p][0], vld1q_s8(chunk), vcombine_s8(v, v));
      } else {
        for (int c = 0; c < 8; c++)
          scalar[p][0] += chunk[c] * x[p][c];
      }
    }
  }
  // Two pixels of 8 outputs over the whole weight stream in one call, keeping the sums in
  // registers instead of in |acc|. |o0| and |o1| are the pixels' byte offsets in a channel plane,
  // and |offsets| adds the |ks| kernel positions. |out| is overwritten, not added to.
  static void pair8(const int8_t* w,
                    const Tensor& bottom,
                    int groups,
                    int ks,
                    const size_t* offsets,
                    size_t o0,
                    size_t o1,
                    int32_t out[2][8]) {
    int32x4_t p0lo = vdupq_n_s32(0), p0hi = p0lo, p1lo = p0lo, p1hi = p0lo;
    for (int g = 0; g < groups; g++) {
      const int8_t* plane = bottom.channel_ptr<const int8_t>(g);
      const int8_t* x0 = plane + o0;
      const int8_t* x1 = plane + o1;
      // |w| is never rewound: it advances 64 bytes per kernel position, with the positions of one
      // input group together. The weights must therefore be stored group by group, in the order of
      // |offsets|.
      for (int u = 0; u < ks; u++) {
        const int8x8_t v0 = vld1_s8(x0 + offsets[u]);
        const int8x8_t v1 = vld1_s8(x1 + offsets[u]);
        const int8x16_t w0 = vld1q_s8(w), w1 = vld1q_s8(w + 16);
        const int8x16_t w2 = vld1q_s8(w + 32), w3 = vld1q_s8(w + 48);
        // Lane 0 of a pixel's row is inputs 0-3 and goes with w0 and w1; lane 1 is inputs 4-7 and
        // goes with w2 and w3, the same chunk layout as in group().
        p0lo = vdotq_lane_s32(p0lo, w0, v0, 0);
        p0hi = vdotq_lane_s32(p0hi, w1, v0, 0);
        p1lo = vdotq_lane_s32(p1lo, w0, v1, 0);
        p1hi = vdotq_lane_s32(p1hi, w1, v1, 0);
        p0lo = vdotq_lane_s32(p0lo, w2, v0, 1);
        p0hi = vdotq_lane_s32(p0hi, w3, v0, 1);
        p1lo = vdotq_lane_s32(p1lo, w2, v1, 1);
        p1hi = vdotq_lane_s32(p1hi, w3, v1, 1);
        w += 64;
      }
    }
    vst1q_s32(out[0], p0lo);
    vst1q_s32(out[0] + 4, p0hi);
    vst1q_s32(out[1], p1lo);
    vst1q_s32(out[1] + 4, p1hi);
  }
  // The widest run of pixels the kernel takes at once.
  static constexpr int kWidestRun = 12;
  // P (12, 8 or 4) pixels, their sums in 2 P registers for the whole weight
  // stream: each step loads the chunk once and one 8-byte row per pixel.
  template <int P>
  static void run(const int8_t* w,
                  const int8_t* const* x,
                  const size_t* steps,
                  int nsteps,
                  int32_t* out) {
    static_assert(P == 12 || P == 8 || P == 4, "runs of 12, 8 or 4 pixels");
    if constexpr (P == 12) {
#if defined(__aarch64__)
      Run12(w, x, steps, nsteps, out);
#else
      // Both calls start from the same |w|, as every pixel needs the full weight stream. The first
      // fills 8 pixels * 8 sums = 64 values, so the last four pixels start at out + 64 and the
      // result has the same layout as one run of 12.
      run<8>(w, x, steps, nsteps, out);
      run<4>(w, x + 8, steps, nsteps, out + 64);
#endif
      return;
    }
    const int8_t *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
    const int8_t *x4 = P == 8 ? x[4] : x0, *x5 = P == 8 ? x[5] : x0,
                 *x6 = P == 8 ? x[6] : x0, *x7 = P == 8 ? x[7] : x0;
    int32x4_t l0 = vdupq_n_s32(0), l1 = l0, l2 = l0, l3 = l0, l4 = l0, l5 = l0,
              l6 = l0, l7 = l0;
    int32x4_t h0 = l0, h1 = l0, h2 = l0, h3 = l0, h4 = l0, h5 = l0, h6 = l0,
              h7 = l0;
    // Each entry of |steps| is a byte offset applied to all the pixel pointers alike, and goes
    // with the next 64 weight bytes. With no steps the sums stored are zero.
    for (const size_t* s = steps; s != steps + nsteps; s++) {
      const size_t off = *s;
      const int8x16_t w0 = vld1q_s8(w), w1 = vld1q_s8(w + 16);
      const int8x16_t w2 = vld1q_s8(w + 32), w3 = vld1q_s8(w + 48);
      w += 64;
// Loads pixel i's 8 input bytes and adds them to outputs 0-3 (l) and 4-7 (h). For i >= P the
// condition is a constant false.
#define QVEX_DOT_RUN_PIXEL(i)               \
  if (i < P) {                              \
    const int8x8_t v = vld1_s8(x##i + off); \
    l##i = vdotq_lane_s32(l##i, w0, v, 0);  \
    h##i = vdotq_lane_s32(h##i, w1, v, 0);  \
    l##i = vdotq_lane_s32(l##i, w2, v, 1);  \
    h##i = vdotq_lane_s32(h##i, w3, v, 1);  \
  }
      QVEX_DOT_RUN_PIXEL(0)
      QVEX_DOT_RUN_PIXEL(1)
      QVEX_DOT_RUN_PIXEL(2)
      QVEX_DOT_RUN_PIXEL(3)
      QVEX_DOT_RUN_PIXEL(4)
      QVEX_DOT_RUN_PIXEL(5)
      QVEX_DOT_RUN_PIXEL(6)
      QVEX_DOT_RUN_PIXEL(7)
#undef QVEX_DOT_RUN_PIXEL
    }
// Pixel i owns out[8 * i] to out[8 * i + 7], in order of output channel.
#define QVEX_DOT_RUN_STORE(i)         \
  if (i < P) {                        \
    vst1q_s32(out + 8 * i, l##i);     \
    vst1q_s32(out + 8 * i + 4, h##i); \
  }
    QVEX_DOT_RUN_STORE(0)
    QVEX_DOT_RUN_STORE(1)
    QVEX_DOT_RUN_STORE(2)
    QVEX_DOT_RUN_STORE(3)
    QVEX_DOT_RUN_STORE(4)
    QVEX_DOT_RUN_STORE(5)
    QVEX_DOT_RUN_STORE(6)
    QVEX_DOT_RUN_STORE(7)
#undef QVEX_DOT_RUN_STORE
  }
#if defined(__aarch64__)
  // Twelve pixels in a loop written out, as gcc cannot hold their 24 sums
  // with the weights and inputs in 32 registers: pixel p's sums in
  // v(8 + 2 p) (output channels 0-3) and v(9 + 2 p) (4-7), the chunk in
  // v0-v3, four pixels' input bytes at a time in v4-v7. One branch per two
  // steps.
  static void Run12(const int8_t* w,
                    const int8_t* const* x,
                    const size_t* steps,
                    int nsteps,
                    int32_t* out) {
    const size_t* s = steps;
    // Five steps, for example, give twos = 2 and odd = 1: the loop runs twice and the single step
    // after it takes the last offset.
    size_t twos = static_cast<size_t>(nsteps) / 2;
    const size_t odd = static_cast<size_t>(nsteps) % 2;
    size_t o0, o1;
    // clang-format off
#define QVEX_W "ldp q0, q1, [%[w]], #32\n ldp q2, q3, [%[w]], #32\n"
// The offset is a 64-bit register added to the pixel's pointer, so the pointers themselves never
// change and need no update between steps.
#define QVEX_LD(i, pix, off) "ldr d" #i ", [%[x" #pix "], %[" off "]]\n"
// By-element form: .4b[0] repeats input bytes 0-3 for all four lanes and .4b[1] repeats bytes 4-7,
// matching the weights in v0-v1 and v2-v3.
#define QVEX_DOT(lo, hi, i)                   \
  "sdot v" #lo ".4s, v0.16b, v" #i ".4b[0]\n" \
  "sdot v" #hi ".4s, v1.16b, v" #i ".4b[0]\n" \
  "sdot v" #lo ".4s, v2.16b, v" #i ".4b[1]\n" \
  "sdot v" #hi ".4s, v3.16b, v" #i ".4b[1]\n"
// The 24 sums and 4 weight registers leave just v4-v7 for inputs, so these are reloaded three
// times per step, for pixels 0-3, 4-7 and 8-11. Each reload must come after the dot products that
// use the previous four.
#define QVEX_STEP(off)                                                  \
  QVEX_W                                                                \
  QVEX_LD(4, 0, off) QVEX_LD(5, 1, off) QVEX_LD(6, 2, off)              \
  QVEX_LD(7, 3, off)                                                    \
  QVEX_DOT(8, 9, 4) QVEX_DOT(10, 11, 5) QVEX_DOT(12, 13, 6)             \
  QVEX_DOT(14, 15, 7)                                                   \
  QVEX_LD(4, 4, off) QVEX_LD(5, 5, off) QVEX_LD(6, 6, off)              \
  QVEX_LD(7, 7, off)                                                    \
  QVEX_DOT(16, 17, 4) QVEX_DOT(18, 19, 5) QVEX_DOT(20, 21, 6)           \
  QVEX_DOT(22, 23, 7)                                                   \
  QVEX_LD(4, 8, off) QVEX_LD(5, 9, off) QVEX_LD(6, 10, off)             \
  QVEX_LD(7, 11, off)                                                   \
  QVEX_DOT(24, 25, 4) QVEX_DOT(26, 27, 5) QVEX_DOT(28, 29, 6)           \
  QVEX_DOT(30, 31, 7)
    // The cbz before label 1 is needed because the loop tests its count at the bottom and would
    // otherwise run once for zero pairs. |o0| and |o1| are early-clobber outputs as they are
    // written while the pixel pointers are still in use. The "memory" clobber covers the data
    // reached only through pointers. The twelve stp store 12 * 32 = 384 bytes, the 96 sums in the
    // order run() uses.
    asm volatile(
        "movi v8.4s, #0\n movi v9.4s, #0\n movi v10.4s, #0\n movi v11.4s, #0\n"
        "movi v12.4s, #0\n movi v13.4s, #0\n movi v14.4s, #0\n movi v15.4s, #0\n"
        "movi v16.4s, #0\n movi v17.4s, #0\n movi v18.4s, #0\n movi v19.4s, #0\n"
        "movi v20.4s, #0\n movi v21.4s, #0\n movi v22.4s, #0\n movi v23.4s, #0\n"
        "movi v24.4s, #0\n movi v25.4s, #0\n movi v26.4s, #0\n movi v27.4s, #0\n"
        "movi v28.4s, #0\n movi v29.4s, #0\n movi v30.4s, #0\n movi v31.4s, #0\n"
        "cbz %[twos], 2f\n"
        "1:\n ldp %[o0], %[o1], [%[s]], #16\n"
        QVEX_STEP("o0") QVEX_STEP("o1")
        "subs %[twos], %[twos], #1\n b.ne 1b\n"
        "2:\n cbz %[odd], 3f\n ldr %[o0], [%[s]]\n"
        QVEX_STEP("o0")
        "3:\n"
        "stp q8, q9, [%[out]], #32\n stp q10, q11, [%[out]], #32\n"
        "stp q12, q13, [%[out]], #32\n stp q14, q15, [%[out]], #32\n"
        "stp q16, q17, [%[out]], #32\n stp q18, q19, [%[out]], #32\n"
        "stp q20, q21, [%[out]], #32\n stp q22, q23, [%[out]], #32\n"
        "stp q24, q25, [%[out]], #32\n stp q26, q27, [%[out]], #32\n"
        "stp q28, q29, [%[out]], #32\n stp q30, q31, [%[out]], #32\n"
        : [w] "+r"(w), [s] "+r"(s), [twos] "+r"(twos), [o0] "=&r"(o0),
          [o1] "=&r"(o1), [out] "+r"(out)
        : [x0] "r"(x[0]), [x1] "r"(x[1]), [x2] "r"(x[2]), [x3] "r"(x[3]),
          [x4] "r"(x[4]), [x5] "r"(x[5]), [x6] "r"(x[6]), [x7] "r"(x[7]),
          [x8] "r"(x[8]), [x9] "r"(x[9]), [x10] "r"(x[10]), [x11] "r"(x[11]),
          [odd] "r"(odd)
        : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10",
          "v11", "v12", "v13", "v14", "v15", "v16", "v17", "v18", "v19", "v20",
          "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30",
          "v31", "cc", "memory");
#undef QVEX_STEP
#undef QVEX_DOT
#undef QVEX_LD
#undef QVEX_W
    // clang-format on
  }
#endif
  // Call after the last group() with the same |B|. It writes only the first |B| entries of each
  // pixel's row in |out| and leaves the accumulators unchanged.
  template <int B>
  void finish(int npix, int32_t out[2][8]) const {
    for (int p = 0; p < npix; p++) {
      int32_t l0[4], l1[4];
      vst1q_s32(l0, acc[p][0]);
      vst1q_s32(l1, acc[p][1]);
      // For B = 2, lanes (3, 4, 10, -2) give outputs 3 + 4 = 7 and 10 - 2 = 8. For B = 1 no vector
      // lane is added and the scalar sum is the result.
      for (int o = 0; o < B; o++) {
        int32_t v = scalar[p][o];
        if (B == 8)
          v += o < 4 ? l0[o] : l1[o - 4];
        else if (B == 4)
          v += l0[o];
        else if (B == 2)
          v += l0[2 * o] + l0[2 * o + 1];
        out[p][o] = v;
      }
    }
  }
};

}  // namespace

// Computes one K slice of a tile. |k0| and |last| reach DotBlock unchanged and decide there
// whether the sums start from zero and whether they end in |partial| or in |top|.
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
                            bool last) {
  int8_internal::WalkTileBlocks(
      a_tile, b_tile, partial, i0, rows, j0, cols, depth,
      [&](auto r, int C, const int8_t* a, const int8_t* b, int32_t* p, int m,
          int n) {
        // The row count arrives as the type of |r|, so it can serve as a template argument, while
        // the column count is an ordinary int that DotRowBlock switches on.
        DotRowBlock<decltype(r)::value>(C, a, b, p, top, m, n, k0, depth,
                                       last);
      });
}

// The input packer and the tile kernel have to be passed as a pair: DotBlock relies on K values
// interleaved in groups of 4, then 2, then 1, and |weights| must be packed in that order too. The
// return value is that of conv_gemm_int8_with.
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
                           const Option& opt) {
  return conv_gemm_int8_with(bottom, top, weights, kw, kh, dx, dy, sx, sy, nT,
                             opt, pack_conv_gemm_input_tile_int8_dotprod,
                             gemm_tile_int8_dotprod);
}

// DotDirect fixes the weight layout expected here: for 8 outputs, 64-byte chunks with four
// consecutive input bytes per output. Weights arranged for another kernel type would give wrong
// sums without any error.
void direct_conv_blocked_int8_dotprod(const Tensor& bottom,
                                      Tensor& top,
                                      const Tensor& weights,
                                      int kw,
                                      int kh,
                                      int dx,
                                      int dy,
                                      int sx,
                                      int sy) {
  int8_internal::DirectConvBlocked<DotDirect>(bottom, top, weights, kw, kh, dx,
                                              dy, sx, sy);
}

}  // namespace qvex
