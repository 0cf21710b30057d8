// The int8 matrix-multiply members of the int8 convolution: each SMMLA
// multiplies a 2 x 8 block of weights by a 2 x 8 block of inputs into a 2 x
// 2 block of 32-bit sums. Built for armv8.6-a+i8mm (arm64 builds only) and
// reached through convolution_int8_i8mm_kernels() on processors that report
// the extension.
#include <arm_neon.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "qvex/layer/arm/convolution_int8_internal.h"
#include "qvex/layer/arm/convolution_int8_kernels.h"

namespace qvex {
namespace {

using int8_internal::SumAt;

// The 8-groups of an 8 x 8 pair: four 2 x 8 weight rows and four 2 x 8
// input columns per group, sixteen SMMLA into 2 x 2 blocks held in
// registers ([r c, r c+1, r+1 c, r+1 c+1]), added to the rows of |s| at the
// end. Returns the K values consumed.
__attribute__((noinline)) int Mmla8x8(const int8_t*& a_ref,
                                      const int8_t*& b_ref,
                                      int depth,
                                      int32_t s[8][8]) {
  // Works on local copies of the pointers and writes them back only after the loop, so the
  // caller's tail loops resume where the last whole group ended.
  const int8_t* a = a_ref;
  const int8_t* b = b_ref;
  int32x4_t c00 = vdupq_n_s32(0), c01 = c00, c02 = c00, c03 = c00;
  int32x4_t c10 = c00, c11 = c00, c12 = c00, c13 = c00;
  int32x4_t c20 = c00, c21 = c00, c22 = c00, c23 = c00;
  int32x4_t c30 = c00, c31 = c00, c32 = c00, c33 = c00;
  int kk = 0;
  // Only whole groups of 8 are taken. With depth 20 it runs for kk = 0 and 8, advances both
  // pointers by 128 bytes and returns 16; MmlaBlock then finishes the last 4 values.
  for (; kk + 8 <= depth; kk += 8) {
    // One group is 64 bytes per side, 8 consecutive K values per row or column. w0 therefore holds
    // rows 0 and 1, w3 rows 6 and 7, and x0 to x3 hold the column pairs the same way.
    const int8x16_t w0 = vld1q_s8(a), w1 = vld1q_s8(a + 16),
                    w2 = vld1q_s8(a + 32), w3 = vld1q_s8(a + 48);
    const int8x16_t x0 = vld1q_s8(b), x1 = vld1q_s8(b + 16),
                    x2 = vld1q_s8(b + 32), x3 = vld1q_s8(b + 48);
    // The first digit of a sum is the row pair and the second the column pair, so c21 gathers rows
    // 4 and 5 against columns 2 and 3.
    c00 = vmmlaq_s32(c00, w0, x0);
    c01 = vmmlaq_s32(c01, w0, x1);
    c02 = vmmlaq_s32(c02, w0, x2);
    c03 = vmmlaq_s32(c03, w0, x3);
    c10 = vmmlaq_s32(c10, w1, x0);
    c11 = vmmlaq_s32(c11, w1, x1);
    c12 = vmmlaq_s32(c12, w1, x2);
    c13 = vmmlaq_s32(c13, w1, x3);
    c20 = vmmlaq_s32(c20, w2, x0);
    c21 = vmmlaq_s32(c21, w2, x1);
    c22 = vmmlaq_s32(c22, w2, x2);
    c23 = vmmlaq_s32(c23, w2, x3);
    c30 = vmmlaq_s32(c30, w3, x0);
    c31 = vmmlaq_s32(c31, w3, x1);
    c32 = vmmlaq_s32(c32, w3, x2);
    c33 = vmmlaq_s32(c33, w3, x3);
    a += 64;
    b += 64;
  }
  const int32x4_t c[4][4] = {{c00, c01, c02, c03},
                             {c10, c11, c12, c13},
                             {c20, c21, c22, c23},
                             {c30, c31, c32, c33}};
  for (int rp = 0; rp < 4; rp++)
    for (int half = 0; half < 2; half++) {
      // Rows 2 rp and 2 rp + 1, columns 4 half .. 4 half + 3.
      const int32x4_t p = c[rp][2 * half], q = c[rp][2 * half + 1];
      // The low half of p and of q belong to the even row, the high halves to the odd one. For rp
      // = 1 and half = 1 these are c12 and c13, which land in s[2][4..7] and s[3][4..7].
      int32_t* even = s[2 * rp] + 4 * half;
      int32_t* odd = s[2 * rp + 1] + 4 * half;
      vst1q_s32(even,
                vaddq_s32(vld1q_s32(even),
                          vcombine_s32(vget_low_s32(p), vget_low_s32(q))));
      vst1q_s32(odd, vaddq_s32(vld1q_s32(odd), vcombine_s32(vget_high_s32(p),
                                                            vget_high_s32(q))));
    }
  // The advanced pointers must go back together with kk, since MmlaBlock continues from all three.
  a_ref = a;
  b_ref = b;
  return kk;
}

// Computes one R x C block over one K slice: load the running sums, add the slice's products, then
// either park the sums in |partial| or write them to |top|. The bytes must come from the packers
// with group width 8, whose order of groups (8s, then 4, 2, 1) this code repeats. |partial| may be
// null only when the slice is both the first and the last.
template <int R, int C>
void MmlaBlock(const int8_t* a,
               const int8_t* b,
               int32_t* partial,
               const Tensor& top,
               int m0,
               int n0,
               int k0,
               int depth,
               bool last) {
  int32_t s[R][C];
  // The slice at k0 = 0 starts from zero, so the partial buffer needs no clearing when the next
  // tile reuses it. Later slices pick up what the previous one stored.
  if (k0 == 0)
    memset(s, 0, sizeof(s));
  else
    memcpy(s, partial, sizeof(s));
  int kk = 0;
  // The 8 x 8 shape keeps its sixteen sums in named registers; the smaller even shapes use the
  // array form below. Shapes with R or C equal to 1 have no 2 x 2 result block and leave kk at 0
  // for the scalar loop.
  if constexpr (R == 8 && C == 8) {
    kk = Mmla8x8(a, b, depth, s);
  } else if constexpr (R % 2 == 0 && C % 2 == 0) {
    int32x4_t acc[R / 2][C / 2];
    for (int rp = 0; rp < R / 2; rp++)
      for (int cp = 0; cp < C / 2; cp++)
        acc[rp][cp] = vdupq_n_s32(0);
    // Each pass reads 8 R bytes of weights and 8 C bytes of input. For a 4 x 2 block that is two
    // weight registers and one input register, giving two products.
    for (; kk + 8 <= depth; kk += 8) {
      int8x16_t w[R / 2];
      for (int rp = 0; rp < R / 2; rp++)
        w[rp] = vld1q_s8(a + 16 * rp);
      for (int cp = 0; cp < C / 2; cp++) {
        const int8x16_t x = vld1q_s8(b + 16 * cp);
        for (int rp = 0; rp < R / 2; rp++)
          acc[rp][cp] = vmmlaq_s32(acc[rp][cp], w[rp], x);
      }
      a += 8 * R;
      b += 8 * C;
    }
    // Each result is [r c, r c+1, r+1 c, r+1 c+1].
    for (int rp = 0; rp < R / 2; rp++)
      for (int cp = 0; cp < C / 2; cp++) {
        // The block's lanes are spread by hand because s has only C entries per row, which for C =
        // 2 is less than a full vector.
        int32_t l[4];
        vst1q_s32(l, acc[rp][cp]);
        s[2 * rp][2 * cp] += l[0];
        s[2 * rp][2 * cp + 1] += l[1];
        s[2 * rp + 1][2 * cp] += l[2];
        s[2 * rp + 1][2 * cp + 1] += l[3];
      }
  }
  // The groups of 8 of single-row or single-column blocks, then at most
  // one group each of 4, 2 and 1.
  for (; kk + 8 <= depth; kk += 8) {
    // Even shapes arrive here with fewer than 8 values left, so this loop does work only when R or
    // C is 1.
    for (int r = 0; r < R; r++)
      for (int c = 0; c < C; c++)
        for (int t = 0; t < 8; t++)
          s[r][c] += a[8 * r + t] * b[8 * c + t];
    a += 8 * R;
    b += 8 * C;
  }
  // Fewer than 8 values remain, so each size occurs at most once. With depth 13, the 8 is done, 4
  // fits (kk becomes 12), 2 is skipped because 14 > 13, and 1 finishes. The packers write their
  // tails in this order through KGroupAt.
  for (int g = 4; g >= 1; g /= 2) {
    if (kk + g > depth)
      continue;
    for (int r = 0; r < R; r++)
      for (int c = 0; c < C; c++)
        for (int t = 0; t < g; t++)
          s[r][c] += a[g * r + t] * b[g * c + t];
    // Inside a group of g the bytes are g per row and g per column, so a skipped size must not
    // move the pointers; the continue above ensures that.
    a += g * R;
    b += g * C;
    kk += g;
  }
  // The block is stored as R * C consecutive sums. The next slice of the same tile walks the same
  // rows and cols, so it finds each block at the same place with the same shape.
  if (!last) {
    memcpy(partial, s, sizeof(s));
    return;
  }
  // SumAt resolves the output's elempack, so the same store serves plain and packed outputs.
  for (int r = 0; r < R; r++)
    for (int c = 0; c < C; c++)
      *SumAt(top, m0 + r, n0 + c) = s[r][c];
}

template <int R>
void MmlaRowBlock(int C,
                  const int8_t* a,
                  const int8_t* b,
                  int32_t* partial,
                  const Tensor& top,
                  int m0,
                  int n0,
                  int k0,
                  int depth,
                  bool last) {
  // Turns the run-time column count into a template argument. BlockAt yields only 8, 4, 2 or 1, so
  // the default case is a width of 1.
  switch (C) {
    case 8:
      MmlaBlock<R, 8>(a, b, partial, top, m0, n0, k0, depth, last);
      break;
    case 4:
      MmlaBlock<R, 4>(a, b, partial, top, m0, n0, k0, depth, last);
      break;
    case 2:
      MmlaBlock<R, 2>(a, b, partial, top, m0, n0, k0, depth, last);
      break;
    default:
      MmlaBlock<R, 1>(a, b, partial, top, m0, n0, k0, depth, last);
      break;
  }
}

// Kernel half of the matrix-multiply route: walks one weight tile against one input tile and
// computes every block of the pair for the K slice starting at |k0|.
void GemmTileI8mm(const int8_t* a_tile,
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
        // R arrives as the type of |r|, an integral_constant, which makes it usable as a template
        // argument although the walker chose it at run time.
        MmlaRowBlock<decltype(r)::value>(C, a, b, p, top, m, n, k0, depth,
                                       last);
      });
}

// Runs the shared tile driver with an input packer and a kernel that agree on groups of 8.
// |weights| has to come from pack_conv_gemm_weights_int8_i8mm, because the pairwise layout would
// put the wrong bytes under each SMMLA.
int ConvGemmI8mm(const Tensor& bottom,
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
                             opt, pack_conv_gemm_input_tile_int8_i8mm,
                             GemmTileI8mm);
}

// Pairs of pixels: one SMMLA per two output channels (weights 8 o + c);
// a single pixel: its bytes twice, dot products per half, halves added.
struct I8mmDirect {
  // Index q stands for output channels 2 q and 2 q + 1. With two pixels and B >= 4 only acc[0] is
  // used and its lanes cover both pixels; otherwise acc[p] belongs to pixel p and its lanes are
  // half sums.
  int32x4_t acc[2][4];
  // Filled only for B = 1, in element 0. For wider blocks it stays zero, which lets finish() copy
  // it first in every case.
  int32_t scalar[2][8];
  int npix;

  // Needed before the first group() of each pixel or pixel pair, as group() only accumulates.
  void clear() {
    for (int p = 0; p < 2; p++) {
      for (int q = 0; q < 4; q++)
        acc[p][q] = vdupq_n_s32(0);
      for (int o = 0; o < 8; o++)
        scalar[p][o] = 0;
    }
    npix = 0;
  }
  // Adds one kernel position of one group of 8 input channels. |chunk| holds 8 B weights, 8 per
  // output channel, and x[p] the 8 input bytes of pixel p. The branch taken fixes what the lanes
  // mean, so finish() has to test the same n and B.
  template <int B>
  void group(const int8_t* chunk, const int8_t* const* x, int n) {
    npix = n;
    // A chunk for one output is only 8 bytes, so a 16-byte load would run into the next chunk.
    if (B == 1) {
      for (int p = 0; p < n; p++)
        for (int c = 0; c < 8; c++)
          scalar[p][0] += chunk[c] * x[p][c];
      return;
    }
    if (n == 2 && B >= 4) {
      const int8x16_t xx = vcombine_s8(vld1_s8(x[0]), vld1_s8(x[1]));
      for (int q = 0; q < B / 2; q++)
        acc[0][q] = vmmlaq_s32(acc[0][q], vld1q_s8(chunk + 16 * q), xx);
      return;
    }
    // Each weight row pair meets the same 8 bytes twice, and the dot product sums 4 bytes per
    // lane: [o bytes 0-3, o bytes 4-7, o+1 bytes 0-3, o+1 bytes 4-7].
    for (int p = 0; p < n; p++) {
      const int8x8_t v = vld1_s8(x[p]);
      const int8x16_t xx = vcombine_s8(v, v);
      for (int q = 0; q < B / 2; q++)
        acc[p][q] = vdotq_s32(acc[p][q], vld1q_s8(chunk + 16 * q), xx);
    }
  }
  // Replaces clear(), group<8>() and finish<8>() for two pixels of an elempack-8 input, keeping
  // four sum registers alive over the whole weight stream. It overwrites |out| instead of adding
  // to it.
  static void pair8(const int8_t* w,
                    const Tensor& bottom,
                    int groups,
                    int ks,
                    const size_t* offsets,
                    size_t o0,
                    size_t o1,
                    int32_t out[2][8]) {
    // [o p0, o p1, o+1 p0, o+1 p1] for output pairs 0-1, 2-3, 4-5, 6-7.
    int32x4_t c0 = vdupq_n_s32(0), c1 = c0, c2 = c0, c3 = c0;
    // With elempack 8 one tensor channel is one group of 8 inputs. Groups outside and kernel
    // positions inside is the order in which PackDirectWeights wrote the 64-byte chunks.
    for (int g = 0; g < groups; g++) {
      const int8_t* plane = bottom.channel_ptr<const int8_t>(g);
      const int8_t* x0 = plane + o0;
      const int8_t* x1 = plane + o1;
      for (int u = 0; u < ks; u++) {
        const int8x16_t xx =
            vcombine_s8(vld1_s8(x0 + offsets[u]), vld1_s8(x1 + offsets[u]));
        c0 = vmmlaq_s32(c0, vld1q_s8(w), xx);
        c1 = vmmlaq_s32(c1, vld1q_s8(w + 16), xx);
        c2 = vmmlaq_s32(c2, vld1q_s8(w + 32), xx);
        c3 = vmmlaq_s32(c3, vld1q_s8(w + 48), xx);
        w += 64;
      }
    }
    const int32x4_t c[4] = {c0, c1, c2, c3};
    for (int q = 0; q < 4; q++) {
      int32_t l[4];
      vst1q_s32(l, c[q]);
      // Lanes 0 and 1 are one output channel at the two pixels, lanes 2 and 3 the next channel.
      // For q = 1, l[1] is output 2 of the second pixel.
      out[0][2 * q] = l[0];
      out[1][2 * q] = l[1];
      out[0][2 * q + 1] = l[2];
      out[1][2 * q + 1] = l[3];
    }
  }
  // The widest run of pixels the kernel takes at once.
  static constexpr int kWidestRun = 12;
  // P (12, 8 or 4) pixels as pairs, each pair's 2 x 8 input block
  // multiplied with the four 2 x 8 weight rows; the sums stay in 2 P
  // registers for the whole weight stream. Neighbours in one row are one
  // 16-byte load per pair, in a loop written out so that nothing but the
  // loads, the multiplies and one branch per two steps runs (with
  // intrinsics gcc moves the sums between registers once the loop is
  // unrolled, and it cannot hold twelve pixels' sums).
  template <int P>
  static void run(const int8_t* w,
                  const int8_t* const* x,
                  const size_t* steps,
                  int nsteps,
                  int32_t* out) {
    static_assert(P == 12 || P == 8 || P == 4, "runs of 12, 8 or 4 pixels");
    bool adjacent = true;
    // Only the two pixels of a pair must lie 8 bytes apart, as with stride 1 and elempack 8. A run
    // may still wrap to the next output row between two pairs and take the fast path.
    for (int p = 0; p < P; p += 2)
      adjacent = adjacent && x[p + 1] == x[p] + 8;
    if (adjacent) {
      AdjacentPairs<P>(w, x, steps, nsteps, out);
      return;
    }
    // Without adjacent pairs, 12 pixels are done as 8 and 4. Both calls reread the weights from
    // the start, and the second writes after 8 pixels of 8 sums, at out + 64.
    if constexpr (P == 12) {
      run<8>(w, x, steps, nsteps, out);
      run<4>(w, x + 8, steps, nsteps, out + 64);
    } else {
      const int8_t *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
      // For P = 4 the array has no entries 4 to 7, so these pointers repeat x0 and x1; the pair
      // macros skip q = 2 and 3 and never load through them.
      const int8_t *x4 = P == 8 ? x[4] : x0, *x5 = P == 8 ? x[5] : x1,
                   *x6 = P == 8 ? x[6] : x0, *x7 = P == 8 ? x[7] : x1;
      // c<pair><weight row>: [o p, o p+1, o+1 p, o+1 p+1], o = 2 row.
      int32x4_t c00 = vdupq_n_s32(0), c01 = c00, c02 = c00, c03 = c00;
      int32x4_t c10 = c00, c11 = c00, c12 = c00, c13 = c00;
      int32x4_t c20 = c00, c21 = c00, c22 = c00, c23 = c00;
      int32x4_t c30 = c00, c31 = c00, c32 = c00, c33 = c00;
      // One step is one group and kernel position, and it uses up exactly 64 weight bytes, so
      // |steps| must follow the order of the weight stream.
      for (const size_t* s = steps; s != steps + nsteps; s++) {
        const size_t off = *s;
        const int8x16_t w0 = vld1q_s8(w), w1 = vld1q_s8(w + 16);
        const int8x16_t w2 = vld1q_s8(w + 32), w3 = vld1q_s8(w + 48);
        w += 64;
#define QVEX_MMLA_RUN_PAIR(q, a, b)                                       \
  if (2 * q < P) {                                                        \
    const int8x16_t xx = vcombine_s8(vld1_s8(a + off), vld1_s8(b + off)); \
    c##q##0 = vmmlaq_s32(c##q##0, w0, xx);                                \
    c##q##1 = vmmlaq_s32(c##q##1, w1, xx);                                \
    c##q##2 = vmmlaq_s32(c##q##2, w2, xx);                                \
    c##q##3 = vmmlaq_s32(c##q##3, w3, xx);                                \
  }
        QVEX_MMLA_RUN_PAIR(0, x0, x1)
        QVEX_MMLA_RUN_PAIR(1, x2, x3)
        QVEX_MMLA_RUN_PAIR(2, x4, x5)
        QVEX_MMLA_RUN_PAIR(3, x6, x7)
#undef QVEX_MMLA_RUN_PAIR
      }
      // Per pixel: output channels 0-3 from rows 0 and 1, 4-7 from 2 and 3.
#define QVEX_MMLA_RUN_STORE(q)                                  \
  if (2 * q < P) {                                              \
    vst1q_s32(out + 16 * q, vuzp1q_s32(c##q##0, c##q##1));      \
    vst1q_s32(out + 16 * q + 4, vuzp1q_s32(c##q##2, c##q##3));  \
    vst1q_s32(out + 16 * q + 8, vuzp2q_s32(c##q##0, c##q##1));  \
    vst1q_s32(out + 16 * q + 12, vuzp2q_s32(c##q##2, c##q##3)); \
  }
      // Taking the even lanes of two sum registers gives one pixel's four channels, the odd lanes
      // its neighbour's. Each pair fills 16 sums: 8 for pixel 2 q, then 8 for pixel 2 q + 1.
      QVEX_MMLA_RUN_STORE(0)
      QVEX_MMLA_RUN_STORE(1)
      QVEX_MMLA_RUN_STORE(2)
      QVEX_MMLA_RUN_STORE(3)
#undef QVEX_MMLA_RUN_STORE
    }
  }
  // Pairs of neighbours: pair q's sums in v(8 + 4 q) .. v(11 + 4 q), one
  // per weight row ([o p, o p+1, o+1 p, o+1 p+1], o = 2 row), the weight
  // rows in v0-v3, the pairs' inputs in v4-v7 (pairs 4 and 5 after 0-3).
  template <int P>
  static void AdjacentPairs(const int8_t* w,
                            const int8_t* const* x,
                            const size_t* steps,
                            int nsteps,
                            int32_t* out) {
    const size_t* s = steps;
    // Steps are taken two per loop pass: 9 steps give 4 passes and one odd step. The cbz tests let
    // either count be zero.
    size_t twos = static_cast<size_t>(nsteps) / 2;
    const size_t odd = static_cast<size_t>(nsteps) % 2;
    size_t o0, o1;
    // clang-format off
#define QVEX_W "ldp q0, q1, [%[w]], #32\n ldp q2, q3, [%[w]], #32\n"
// One load covers both pixels of a pair because they are adjacent, so only the even-numbered pixel
// pointers are passed in.
#define QVEX_LD(i, pix, off) "ldr q" #i ", [%[x" #pix "], %[" off "]]\n"
#define QVEX_MM(a0, a1, a2, a3, i)            \
  "smmla v" #a0 ".4s, v0.16b, v" #i ".16b\n"  \
  "smmla v" #a1 ".4s, v1.16b, v" #i ".16b\n"  \
  "smmla v" #a2 ".4s, v2.16b, v" #i ".16b\n"  \
  "smmla v" #a3 ".4s, v3.16b, v" #i ".16b\n"
#define QVEX_ZERO(a0, a1, a2, a3) \
  "movi v" #a0 ".4s, #0\n movi v" #a1 ".4s, #0\n movi v" #a2 ".4s, #0\n movi v" #a3 ".4s, #0\n"
// Reuses v0-v3, which is possible only after the last step, when no weights are needed any more.
// |out| moves on by 64 bytes per pair, so the pairs must be stored in ascending order.
#define QVEX_ST(a0, a1, a2, a3)                 \
  "uzp1 v0.4s, v" #a0 ".4s, v" #a1 ".4s\n"      \
  "uzp1 v1.4s, v" #a2 ".4s, v" #a3 ".4s\n"      \
  "uzp2 v2.4s, v" #a0 ".4s, v" #a1 ".4s\n"      \
  "uzp2 v3.4s, v" #a2 ".4s, v" #a3 ".4s\n"      \
  "stp q0, q1, [%[out]], #32\n stp q2, q3, [%[out]], #32\n"
#define QVEX_STEP4(off) \
  QVEX_W QVEX_LD(4, 0, off) QVEX_LD(5, 2, off) \
  QVEX_MM(8, 9, 10, 11, 4) QVEX_MM(12, 13, 14, 15, 5)
#define QVEX_STEP8(off)                                                    \
  QVEX_W QVEX_LD(4, 0, off) QVEX_LD(5, 2, off) QVEX_LD(6, 4, off)          \
  QVEX_LD(7, 6, off) QVEX_MM(8, 9, 10, 11, 4) QVEX_MM(12, 13, 14, 15, 5)   \
  QVEX_MM(16, 17, 18, 19, 6) QVEX_MM(20, 21, 22, 23, 7)
// Pairs 4 and 5 can reload v4 and v5 because QVEX_STEP8 has already multiplied them. All 32 vector
// registers are then taken: 4 for weights, 4 for inputs and 24 for sums.
#define QVEX_STEP12(off)                                                   \
  QVEX_STEP8(off) QVEX_LD(4, 8, off) QVEX_LD(5, 10, off)                   \
  QVEX_MM(24, 25, 26, 27, 4) QVEX_MM(28, 29, 30, 31, 5)
// Each pass fetches two 8-byte offsets with one ldp and advances |s| by 16; the odd step reads the
// one offset left over.
#define QVEX_LOOP(STEP)                                               \
  "cbz %[twos], 2f\n"                                                 \
  "1:\n ldp %[o0], %[o1], [%[s]], #16\n" STEP("o0") STEP("o1")        \
  "subs %[twos], %[twos], #1\n b.ne 1b\n"                             \
  "2:\n cbz %[odd], 3f\n ldr %[o0], [%[s]]\n" STEP("o0") "3:\n"
// The pointers and the counter that the code advances are read-write operands. Index tests such as
// P > 4 ? 4 : 0 keep x[] from being read past entry P - 1, and the memory clobber is there because
// the asm reads and writes through pointers.
#define QVEX_OPERANDS                                                      \
  : [w] "+r"(w), [s] "+r"(s), [twos] "+r"(twos), [o0] "=&r"(o0),           \
    [o1] "=&r"(o1), [out] "+r"(out)                                        \
  : [x0] "r"(x[0]), [x2] "r"(x[P > 2 ? 2 : 0]), [x4] "r"(x[P > 4 ? 4 : 0]), \
    [x6] "r"(x[P > 6 ? 6 : 0]), [x8] "r"(x[P > 8 ? 8 : 0]),                 \
    [x10] "r"(x[P > 10 ? 10 : 0]), [odd] "r"(odd)                           \
  : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10",     \
    "v11", "v12", "v13", "v14", "v15", "v16", "v17", "v18", "v19", "v20",  \
    "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30",  \
    "v31", "cc", "memory"
    if constexpr (P == 4) {
      asm volatile(QVEX_ZERO(8, 9, 10, 11) QVEX_ZERO(12, 13, 14, 15)
                   QVEX_LOOP(QVEX_STEP4)
                   QVEX_ST(8, 9, 10, 11) QVEX_ST(12, 13, 14, 15)
                   QVEX_OPERANDS);
    } else if constexpr (P == 8) {
      asm volatile(QVEX_ZERO(8, 9, 10, 11) QVEX_ZERO(12, 13, 14, 15)
                   QVEX_ZERO(16, 17, 18, 19) QVEX_ZERO(20, 21, 22, 23)
                   QVEX_LOOP(QVEX_STEP8)
                   QVEX_ST(8, 9, 10, 11) QVEX_ST(12, 13, 14, 15)
                   QVEX_ST(16, 17, 18, 19) QVEX_ST(20, 21, 22, 23)
                   QVEX_OPERANDS);
    } else {
      asm volatile(QVEX_ZERO(8, 9, 10, 11) QVEX_ZERO(12, 13, 14, 15)
                   QVEX_ZERO(16, 17, 18, 19) QVEX_ZERO(20, 21, 22, 23)
                   QVEX_ZERO(24, 25, 26, 27) QVEX_ZERO(28, 29, 30, 31)
                   QVEX_LOOP(QVEX_STEP12)
                   QVEX_ST(8, 9, 10, 11) QVEX_ST(12, 13, 14, 15)
                   QVEX_ST(16, 17, 18, 19) QVEX_ST(20, 21, 22, 23)
                   QVEX_ST(24, 25, 26, 27) QVEX_ST(28, 29, 30, 31)
                   QVEX_OPERANDS);
    }
#undef QVEX_OPERANDS
#undef QVEX_LOOP
#undef QVEX_STEP12
#undef QVEX_STEP8
#undef QVEX_STEP4
#undef QVEX_ST
#undef QVEX_ZERO
#undef QVEX_MM
#undef QVEX_LD
#undef QVEX_W
    // clang-format on
  }
  // Turns the accumulated lanes into B sums per pixel. The scalar copy comes first and sets |out|;
  // the vector parts are then added to it.
  template <int B>
  void finish(int n, int32_t out[2][8]) const {
    for (int p = 0; p < n; p++)
      for (int o = 0; o < B; o++)
        out[p][o] = scalar[p][o];
    if (B == 1)
      return;
    for (int q = 0; q < B / 2; q++) {
      // Same condition as in group(): here the lanes are finished sums of two pixels, while the
      // loop below still has to add the two halves of each sum.
      if (n == 2 && B >= 4) {
        int32_t l[4];
        vst1q_s32(l, acc[0][q]);
        out[0][2 * q] += l[0];
        out[1][2 * q] += l[1];
        out[0][2 * q + 1] += l[2];
        out[1][2 * q + 1] += l[3];
        continue;
      }
      for (int p = 0; p < n; p++) {
        int32_t l[4];
        vst1q_s32(l, acc[p][q]);
        out[p][2 * q] += l[0] + l[1];
        out[p][2 * q + 1] += l[2] + l[3];
      }
    }
  }
};

// Expects weights in the order 8 o + c, as pack_direct_conv_weights_int8_i8mm writes them. The
// blocked loops then choose run(), pair8() or group() by output block width, elempack and pixels
// left.
void DirectConvI8mm(const Tensor& bottom,
                    Tensor& top,
                    const Tensor& weights,
                    int kw,
                    int kh,
                    int dx,
                    int dy,
                    int sx,
                    int sy) {
  int8_internal::DirectConvBlocked<I8mmDirect>(bottom, top, weights, kw, kh, dx,
                                               dy, sx, sy);
}

}  // namespace

// A const object at namespace scope has internal linkage by default. This extern declaration gives
// it external linkage, so that convolution_int8_i8mm_kernels() in another source file can refer to
// it.
extern const ConvolutionInt8I8mmKernels kConvolutionInt8I8mmKernels;
const ConvolutionInt8I8mmKernels kConvolutionInt8I8mmKernels = {
    DirectConvI8mm,
    GemmTileI8mm,
    ConvGemmI8mm,
};

}  // namespace qvex
