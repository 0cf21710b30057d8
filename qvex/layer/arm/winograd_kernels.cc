/*
 * Runs the stages of a Winograd convolution with 3 x 3 kernels: transforming kernels and input
 * windows, repacking both into panels, and multiplying the panels one transformed element at a
 * time. Input goes through a transform_winograd*_input function into scratch, then through an
 * input packer into the B tile; kernels go through a kernel packer into the A tile; winograd_gemm
 * reads both tiles and writes the partial sums. The stages share no state beyond the buffers
 * passed in, but they must agree on how rows, channels and tiles are cut into blocks, because no
 * buffer records its block widths.
 */
#include "qvex/layer/arm/winograd_kernels.h"

#include <assert.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "qvex/layer/arm/neon.h"

namespace qvex {
namespace {

// ---------------------------------------------------------------------------
// Kernel packing.

template <typename E>
void pack_kernel_tiles(const E* src, E* dst, size_t row_step, int B, int P,
                       int Q) {
  // The source keeps the B elements of one (o, r) pair side by side, so gathering element e
  // strides by B. Each e starts a fresh destination row, and within it the blocks follow without
  // gaps: P = 13 gives blocks of 8, 4 and 1 rows, starting at 0, 8 * Q and 12 * Q.
  for (int e = 0; e < B; e++) {
    E* out = dst + static_cast<size_t>(e) * row_step;
    int o0 = 0;
    for (int width = 8; width >= 1; width /= 2) {
      // Blocks of 8 repeat; 4, 2 and 1 occur at most once.
      while (P - o0 >= width) {
        for (int r = 0; r < Q; r++)
          for (int v = 0; v < width; v++)
            *out++ = src[(static_cast<size_t>(o0 + v) * Q + r) * B + e];
        o0 += width;
        if (width != 8)
          break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Input transforms. The one-dimensional transform of T values is written
// once over a lane type: four channels in a vector, or one in a float.

inline float32x4_t add(float32x4_t a, float32x4_t b) { return vaddq_f32(a, b); }
inline float32x4_t sub(float32x4_t a, float32x4_t b) { return vsubq_f32(a, b); }
inline float32x4_t mul(float32x4_t a, float c) { return vmulq_n_f32(a, c); }
// acc + x * c, one rounding.
inline float32x4_t fma(float32x4_t acc, float32x4_t x, float c) {
  return vfmaq_f32(acc, x, vdupq_n_f32(c));
}
inline float add(float a, float b) { return a + b; }
inline float sub(float a, float b) { return a - b; }
inline float mul(float a, float c) { return a * c; }
// fmaf rounds once like the vector form, so a channel that goes through the scalar path is
// computed with the same sequence of roundings as one in a vector lane.
inline float fma(float acc, float x, float c) { return fmaf(x, c, acc); }

const float kSqrt2 = 1.41421354f;       // 0x3FB504F3
const float kHalfSqrt2 = 0.707106769f;  // 0x3F3504F3

// Describes one transform for InputTransform: T is the window size and m the step between windows,
// so neighbouring windows share T - m = 2 values. d and r must not overlap, because inputs are
// still read after the first outputs are written.
struct F23 {
  static constexpr int T = 4, m = 2;
  // This is (w - 2) / 2 rounded up, so a width that does not fill the last window still gets a
  // tile. The other two variants do the same with steps of 4 and 6; with 6, w = 58 gives 61 / 6 =
  // 10 tiles.
  static int tiles_per_row(int w) { return (w - 1) / 2; }
  template <class V>
  static void run(const V* d, V* r) {
    r[0] = sub(d[0], d[2]);
    r[1] = add(d[1], d[2]);
    r[2] = sub(d[2], d[1]);
    r[3] = sub(d[3], d[1]);
  }
};

struct F43 {
  static constexpr int T = 6, m = 4;
  static int tiles_per_row(int w) { return (w + 1) / 4; }
  template <class V>
  static void run(const V* d, V* r) {
    // This is d0 + d4 - 2.5 * d2. The outputs in the middle come in pairs: one part from the even
    // inputs and one from the odd inputs are computed once, then added and subtracted.
    r[0] = fma(add(d[0], d[4]), d[2], -2.5f);
    const V alpha = fma(d[4], d[2], -2.f);
    const V beta = fma(mul(d[1], kSqrt2), d[3], -kHalfSqrt2);
    // The difference comes first here and the sum second, the reverse of the gamma and delta pair
    // below. The order decides which frequency lands at which index, so it has to stay in step
    // with the rows of kG43.
    r[1] = sub(alpha, beta);
    r[2] = add(alpha, beta);
    const V gamma = fma(d[4], d[2], -0.5f);
    const V delta = fma(mul(d[3], kSqrt2), d[1], -kHalfSqrt2);
    r[3] = add(gamma, delta);
    r[4] = sub(gamma, delta);
    r[5] = fma(add(d[1], d[5]), d[3], -2.5f);
  }
};

struct F63 {
  static constexpr int T = 8, m = 6;
  static int tiles_per_row(int w) { return (w + 3) / 6; }
  template <class V>
  static void run(const V* d, V* r) {
    // This is d0 - d6 + 5.25 * (d4 - d2). A constant window gives 0 here and in r[7], which
    // mirrors it on the odd side.
    r[0] = fma(sub(d[0], d[6]), sub(d[4], d[2]), 5.25f);
    const V alpha = fma(add(d[2], d[6]), d[4], -4.25f);
    const V beta = fma(add(d[1], d[5]), d[3], -4.25f);
    r[1] = add(alpha, beta);
    r[2] = sub(alpha, beta);
    const V gamma = fma(fma(d[6], d[2], 0.25f), d[4], -1.25f);
    const V delta = fma(fma(mul(d[1], 0.5f), d[3], -2.5f), d[5], 2.f);
    r[3] = add(gamma, delta);
    r[4] = sub(gamma, delta);
    // The inner step forms d2 - 1.25 * d4 and the outer one multiplies it by 4 and adds d6, giving
    // d6 + 4 * d2 - 5 * d4. Expanding the product would change the rounding.
    const V epsilon = fma(d[6], fma(d[2], d[4], -1.25f), 4.f);
    const V zeta = fma(fma(mul(d[1], 2.f), d[3], -2.5f), d[5], 0.5f);
    r[5] = add(epsilon, zeta);
    r[6] = sub(epsilon, zeta);
    r[7] = fma(sub(d[7], d[1]), sub(d[3], d[5]), 5.25f);
  }

};

struct LoadFp32 {
  using T = float;
  static float one(const T* p) { return *p; }
  static float32x4_t four(const T* p) { return vld1q_f32(p); }
};

struct LoadBf16 {
  using T = uint16_t;
  static float one(const T* p) {
    // A bfloat16 value is the upper half of a single-precision value, so shifting it up with zeros
    // below is exact: 0x3F80 becomes 0x3F800000, which is 1.0.
    const uint32_t u = static_cast<uint32_t>(*p) << 16;
    float f;
    // Copying the bytes reinterprets the bits without breaking the aliasing rules.
    memcpy(&f, &u, 4);
    return f;
  }
  static float32x4_t four(const T* p) {
    return vreinterpretq_f32_u32(vshlq_n_u32(vmovl_u16(vld1_u16(p)), 16));
  }
};

// Combines a transform F with a loader L, which is the only part that knows the storage type.
// transform_input fills in the fields and then calls block for successive channel groups; the
// object borrows both the input tensor and the output buffer.
template <class F, class L>
struct InputTransform {
  using T = typename L::T;
  static constexpr int kT = F::T;
  static constexpr int kB = kT * kT;
  const Tensor* bottom;
  float* out;
  // ep is the elempack of the input and tw the tiles in one row of the image. j and J are the
  // first tile and the tile count of this call, and k is its first channel.
  int w, h, ep, tw, j, J, k;

  // One tile of a block of four channels (packed channel |pc| with ep 4,
  // or planes |c| .. |c| + 3 with ep 1) as vectors, lanes = channels.
  void tile4(int c, int u, float32x4_t V[kT][kT]) const {
    // Tiles are numbered row by row over the whole image, not from j. With F63 and tw = 10, tile
    // 23 is in tile row 2 and column 3, so its window starts at y0 = 12, x0 = 18.
    const int tile = j + u;
    const int y0 = tile / tw * F::m, x0 = tile % tw * F::m;
    float32x4_t rows[kT][kT];  // [b][y] after the horizontal pass
    for (int y = 0; y < kT; y++) {
      float32x4_t d[kT];
      for (int x = 0; x < kT; x++) {
        const int yy = y0 + y, xx = x0 + x;
        // Windows of the last tile row or column can reach past the image. The test comes before
        // the address is formed, so such positions become zeros and nothing outside the plane is
        // read.
        if (yy >= h || xx >= w) {
          d[x] = vdupq_n_f32(0.f);
        } else if (ep == 4) {
          // c counts single channels, while a packed tensor is indexed by groups of four. This is
          // right only for c divisible by 4, which is why transform_input asserts that k and C are
          // multiples of 4 for packed input.
          const T* p = bottom->channel_ptr<T>(c / 4);
          d[x] = L::four(p + (static_cast<size_t>(yy) * w + xx) * 4);
        } else {
          // Unpacked channels lie in separate planes, so one value is taken from each of the four
          // to build a vector with the same lane order as packed input.
          float lanes[4];
          for (int v = 0; v < 4; v++)
            lanes[v] = L::one(bottom->channel_ptr<T>(c + v) +
                              static_cast<size_t>(yy) * w + xx);
          d[x] = vld1q_f32(lanes);
        }
      }
      float32x4_t r[kT];
      F::run(d, r);
      for (int b = 0; b < kT; b++)
        rows[b][y] = r[b];
    }
    // The horizontal pass stored its results as [b][y], so rows[b] is already the contiguous
    // column that the vertical pass needs. Swapping the two passes would give the same transform
    // in exact arithmetic but different rounding.
    for (int b = 0; b < kT; b++) {
      float32x4_t r[kT];
      F::run(rows[b], r);
      for (int a = 0; a < kT; a++)
        V[a][b] = r[a];
    }
  }

  // Scalar form of tile4 for blocks of 2 or 1 channels. It addresses one value per position, so it
  // works only for elempack 1; packed input does not get here, since C is then a multiple of 4 and
  // splits into blocks of 8 and 4.
  void tile1(int c, int u, float V[kT][kT]) const {
    const int tile = j + u;
    const int y0 = tile / tw * F::m, x0 = tile % tw * F::m;
    float rows[kT][kT];
    const T* plane = bottom->channel_ptr<T>(c);
    for (int y = 0; y < kT; y++) {
      float d[kT];
      for (int x = 0; x < kT; x++) {
        const int yy = y0 + y, xx = x0 + x;
        d[x] = (yy >= h || xx >= w)
                   ? 0.f
                   : L::one(plane + static_cast<size_t>(yy) * w + xx);
      }
      float r[kT];
      F::run(d, r);
      for (int b = 0; b < kT; b++)
        rows[b][y] = r[b];
    }
    for (int b = 0; b < kT; b++) {
      float r[kT];
      F::run(rows[b], r);
      for (int a = 0; a < kT; a++)
        V[a][b] = r[a];
    }
  }

  // Writes channels c0 .. c0 + W - 1 for all J tiles. Earlier channel blocks take kB * J values
  // per channel, whatever their widths, which gives the base offset. c0 is relative to this call,
  // while the channel read from the input is k + c0.
  void block(int c0, int W) const {
    float* base = out + static_cast<size_t>(kB) * J * c0;
    const int c = k + c0;
    for (int u = 0; u < J; u++) {
      if (W >= 4) {
        // Each half holds four channels, so a block of 8 fills both and a block of 4 only the
        // first.
        float32x4_t V[2][kT][kT];
        for (int half = 0; half < W / 4; half++)
          tile4(c + 4 * half, u, V[half]);
        for (int b = 0; b < kT; b++)
          for (int a = 0; a < kT; a++) {
            // The values of one element for all J tiles lie together, which is what the packer
            // wants to read. For F63 with J = 100 and W = 8, a = 1, b = 2, u = 3 gives element 17
            // and offset (1700 + 3) * 8 = 13624.
            float* p = base + (static_cast<size_t>(b * kT + a) * J + u) * W;
            for (int half = 0; half < W / 4; half++)
              vst1q_f32(p + 4 * half, V[half][a][b]);
          }
      } else {
        for (int v = 0; v < W; v++) {
          float V[kT][kT];
          tile1(c + v, u, V);
          for (int b = 0; b < kT; b++)
            for (int a = 0; a < kT; a++)
              base[(static_cast<size_t>(b * kT + a) * J + u) * W + v] =
                  V[a][b];
        }
      }
    }
  }
};

template <class F, class L>
void transform_input(const Tensor& bottom, Tensor& scratch, int j, int J,
                     int k, int C) {
  InputTransform<F, L> t;
  t.bottom = &bottom;
  t.out = scratch.ptr<float>();
  t.w = bottom.w;
  t.h = bottom.h;
  t.ep = bottom.elempack;
  t.tw = F::tiles_per_row(bottom.w);
  t.j = j;
  t.J = J;
  t.k = k;
  assert(t.ep == 1 || t.ep == 4);
  assert(t.ep == 1 || (k % 4 == 0 && C % 4 == 0));
  assert(t.tw >= 1);
  int c0 = 0;
  // The cut into 8, 4, 2 and 1 must give the same sequence as next_width(remaining, false), which
  // pack_input_tiles uses to find these blocks again. C = 15 gives 8, 4, 2, 1 in both.
  while (C - c0 >= 8) {
    t.block(c0, 8);
    c0 += 8;
  }
  for (int width = 4; width >= 1; width /= 2) {
    if (C - c0 >= width) {
      t.block(c0, width);
      c0 += width;
    }
  }
}

// ---------------------------------------------------------------------------
// Multiply. The loops over a block's rows and columns are unrolled, so that
// the sums stay in registers.

struct GemmCall {
  const float* A;  // row e of the A tile, o0 * Q on
  const float* B;  // row e of the B tile, at the column block
  float* sums;     // the cursor
  int Q;
  // When set, the kernels start from zero without loading from sums, so the buffer needs no
  // clearing beforehand.
  bool first;  // k0 == 0
};

// Rows in vectors (blocks of 8 and 4 rows): acc[s][g] holds rows 4g .. 4g+3
// of column s.
template <int R, int S>
struct RowVectors {
  // Vectors per column; R has to be a multiple of 4, or the last rows would be dropped.
  static constexpr int G = R / 4;
  float32x4_t acc[S][G];

  void start(const GemmCall& c) {
    #pragma GCC unroll 16
    for (int s = 0; s < S; s++)
      #pragma GCC unroll 16
      for (int g = 0; g < G; g++)
        acc[s][g] = c.first ? vdupq_n_f32(0.f) : vld1q_f32(c.sums + s * R + 4 * g);
  }
  void store(const GemmCall& c) const {
    #pragma GCC unroll 16
    for (int s = 0; s < S; s++)
      #pragma GCC unroll 16
      for (int g = 0; g < G; g++)
        vst1q_f32(c.sums + s * R + 4 * g, acc[s][g]);
  }
  // Adds one of the Q steps: R values of A times each of the S values of B. The sums are a
  // parameter rather than the member so that two_sum_block can send a step to either of its two
  // sets.
  static void step(float32x4_t (&sum)[S][G], const float* a, const float* b) {
    float32x4_t av[G];
    #pragma GCC unroll 16
    for (int g = 0; g < G; g++)
      av[g] = vld1q_f32(a + 4 * g);
    #pragma GCC unroll 16
    for (int s = 0; s < S; s++)
      #pragma GCC unroll 16
      for (int g = 0; g < G; g++)
        sum[s][g] = vfmaq_f32(sum[s][g], av[g], vdupq_n_f32(b[s]));
  }
};

// The main blocks (8 x 12, 8 x 8 and every one-sum block of 8 or 4 rows).
template <int R, int S>
void rows_block(const GemmCall& c) {
  RowVectors<R, S> v;
  v.start(c);
  for (int q = 0; q < c.Q; q++)
    RowVectors<R, S>::step(v.acc, c.A + q * R, c.B + q * S);
  v.store(c);
}

#if !defined(__aarch64__)
// Columns s0 .. s0 + W - 1 of an 8-row block, each B value broadcast from
// memory: x86 has 16 vector registers, enough for 8 x 6 sums but not 8 x 12.
// Every sum sees the same multiply-adds in the same order as in one pass.
template <int S, int W>
void rows8_pass(const GemmCall& c, int s0) {
  // With W = 6 this needs 12 registers for sums, 2 for A and 1 for the broadcast value, 15 in all.
  float32x4_t lo[W], hi[W];
  #pragma GCC unroll 16
  for (int s = 0; s < W; s++) {
    lo[s] = c.first ? vdupq_n_f32(0.f) : vld1q_f32(c.sums + (s0 + s) * 8);
    hi[s] = c.first ? vdupq_n_f32(0.f) : vld1q_f32(c.sums + (s0 + s) * 8 + 4);
  }
  const float* a = c.A;
  // The pass begins at its own first column but advances by the full S per step, because the panel
  // interleaves all S columns and not just the W used here.
  const float* b = c.B + s0;
  for (int q = 0; q < c.Q; q++) {
    const float32x4_t a0 = vld1q_f32(a), a1 = vld1q_f32(a + 4);
    #pragma GCC unroll 16
    for (int s = 0; s < W; s++) {
      const float32x4_t bs = vdupq_n_f32(b[s]);
      lo[s] = vfmaq_f32(lo[s], a0, bs);
      hi[s] = vfmaq_f32(hi[s], a1, bs);
    }
    a += 8;
    b += S;
  }
  #pragma GCC unroll 16
  for (int s = 0; s < W; s++) {
    vst1q_f32(c.sums + (s0 + s) * 8, lo[s]);
    vst1q_f32(c.sums + (s0 + s) * 8 + 4, hi[s]);
  }
}
#endif

// 8 x 12 and 8 x 8 with B in vectors and lane multiply-adds; |split| fills
// each operand from two 64-bit loads. Only operands of the call are read.
template <int S, bool kSplit>
void rows8_block(const GemmCall& c) {
#if !defined(__aarch64__)
  if (!kSplit) {
    // 12 columns run as two passes of 6 and 8 as two of 4. Each pass loads and stores only its own
    // columns of sums, so the passes do not affect each other; the price is reading the A block
    // twice.
    constexpr int kPass = S == 12 ? 6 : 4;
    for (int s0 = 0; s0 < S; s0 += kPass)
      rows8_pass<S, kPass>(c, s0);
    return;
  }
#endif
  static_assert(S % 4 == 0, "columns in vectors");
  constexpr int NB = S / 4;
  // For S = 12 the loop holds 24 sums, 2 vectors of A and 3 of B, which is 29 of the 32 vector
  // registers of aarch64.
  float32x4_t lo[S], hi[S];
  #pragma GCC unroll 16
  for (int s = 0; s < S; s++) {
    lo[s] = c.first ? vdupq_n_f32(0.f) : vld1q_f32(c.sums + s * 8);
    hi[s] = c.first ? vdupq_n_f32(0.f) : vld1q_f32(c.sums + s * 8 + 4);
  }
  const float* a = c.A;
  const float* b = c.B;
  for (int q = 0; q < c.Q; q++) {
    float32x4_t a0, a1, bv[NB];
    // Both branches build identical vectors; only the load instructions differ, so the arithmetic
    // below and its results do not depend on kSplit.
    if (kSplit) {
      a0 = vcombine_f32(vld1_f32(a), vld1_f32(a + 2));
      a1 = vcombine_f32(vld1_f32(a + 4), vld1_f32(a + 6));
      #pragma GCC unroll 16
      for (int n = 0; n < NB; n++)
        bv[n] = vcombine_f32(vld1_f32(b + 4 * n), vld1_f32(b + 4 * n + 2));
    } else {
      a0 = vld1q_f32(a);
      a1 = vld1q_f32(a + 4);
      #pragma GCC unroll 16
      for (int n = 0; n < NB; n++)
        bv[n] = vld1q_f32(b + 4 * n);
    }
    #pragma GCC unroll 16
    for (int n = 0; n < NB; n++) {
      // Lane l of bv[n] is column 4 * n + l, with rows 0 to 3 in lo and rows 4 to 7 in hi.
      lo[4 * n + 0] = vfmaq_laneq_f32(lo[4 * n + 0], a0, bv[n], 0);
      hi[4 * n + 0] = vfmaq_laneq_f32(hi[4 * n + 0], a1, bv[n], 0);
      lo[4 * n + 1] = vfmaq_laneq_f32(lo[4 * n + 1], a0, bv[n], 1);
      hi[4 * n + 1] = vfmaq_laneq_f32(hi[4 * n + 1], a1, bv[n], 1);
      lo[4 * n + 2] = vfmaq_laneq_f32(lo[4 * n + 2], a0, bv[n], 2);
      hi[4 * n + 2] = vfmaq_laneq_f32(hi[4 * n + 2], a1, bv[n], 2);
      lo[4 * n + 3] = vfmaq_laneq_f32(lo[4 * n + 3], a0, bv[n], 3);
      hi[4 * n + 3] = vfmaq_laneq_f32(hi[4 * n + 3], a1, bv[n], 3);
    }
    a += 8;
    b += S;
  }
  #pragma GCC unroll 16
  for (int s = 0; s < S; s++) {
    vst1q_f32(c.sums + s * 8, lo[s]);
    vst1q_f32(c.sums + s * 8 + 4, hi[s]);
  }
}

// 8 x 1 and 4 x 2: steps 4g and 4g + 2 go to a second sum while Q >= 4.
template <int R, int S>
void two_sum_block(const GemmCall& c) {
  // second stays uninitialized unless Q >= 4, so it may be used only inside that branch. v carries
  // the starting value.
  RowVectors<R, S> v, second;
  v.start(c);
  int q = 0;
  if (c.Q >= 4) {
    #pragma GCC unroll 16
    for (int s = 0; s < S; s++)
      #pragma GCC unroll 16
      for (int g = 0; g < R / 4; g++)
        second.acc[s][g] = vdupq_n_f32(0.f);
    // With Q = 6, steps 0 and 2 go to second and steps 1 and 3 to v; the two are then added, and
    // steps 4 and 5 go to v. Moving the addition after the leftover steps would change the
    // rounding.
    for (; q + 3 < c.Q; q += 4) {
      RowVectors<R, S>::step(second.acc, c.A + q * R, c.B + q * S);
      RowVectors<R, S>::step(v.acc, c.A + (q + 1) * R, c.B + (q + 1) * S);
      RowVectors<R, S>::step(second.acc, c.A + (q + 2) * R, c.B + (q + 2) * S);
      RowVectors<R, S>::step(v.acc, c.A + (q + 3) * R, c.B + (q + 3) * S);
    }
    #pragma GCC unroll 16
    for (int s = 0; s < S; s++)
      #pragma GCC unroll 16
      for (int g = 0; g < R / 4; g++)
        v.acc[s][g] = vaddq_f32(v.acc[s][g], second.acc[s][g]);
  }
  for (; q < c.Q; q++)
    RowVectors<R, S>::step(v.acc, c.A + q * R, c.B + q * S);
  v.store(c);
}

// 4 x 1: four sums over each group of four steps.
void four_sum_block(const GemmCall& c) {
  float32x4_t start = c.first ? vdupq_n_f32(0.f) : vld1q_f32(c.sums);
  int q = 0;
  if (c.Q >= 4) {
    // These three begin at zero even when earlier sums are being continued, because start alone
    // holds the loaded value; loading it into more than one would count it several times.
    float32x4_t s0 = vdupq_n_f32(0.f), s1 = s0, s2 = s0;
    for (; q + 3 < c.Q; q += 4) {
      s0 = vfmaq_f32(s0, vld1q_f32(c.A + q * 4), vdupq_n_f32(c.B[q]));
      s1 = vfmaq_f32(s1, vld1q_f32(c.A + (q + 1) * 4), vdupq_n_f32(c.B[q + 1]));
      s2 = vfmaq_f32(s2, vld1q_f32(c.A + (q + 2) * 4), vdupq_n_f32(c.B[q + 2]));
      start = vfmaq_f32(start, vld1q_f32(c.A + (q + 3) * 4),
                        vdupq_n_f32(c.B[q + 3]));
    }
    // With Q = 5, start has taken step 3 and s0, s1, s2 steps 0, 1, 2 before this line; step 4 is
    // added afterwards. The grouping of the additions affects the last bits of the result.
    start = vaddq_f32(vaddq_f32(start, s1), vaddq_f32(s2, s0));
  }
  for (; q < c.Q; q++)
    start = vfmaq_f32(start, vld1q_f32(c.A + q * 4), vdupq_n_f32(c.B[q]));
  vst1q_f32(c.sums, start);
}

// 2 and 1 rows of 12, 8 or 4 columns: columns in the lanes, one set of
// vectors per row; sums interleaved by row as the format keeps them.
template <int R, int S>
void columns_block(const GemmCall& c) {
  constexpr int NB = S / 4;
  float32x4_t acc[R][NB];
  #pragma GCC unroll 16
  for (int r = 0; r < R; r++)
    #pragma GCC unroll 16
    for (int n = 0; n < NB; n++) {
      if (c.first) {
        acc[r][n] = vdupq_n_f32(0.f);
      } else {
        float lanes[4];
        #pragma GCC unroll 16
        // Sums are stored column by column with the R rows adjacent, so a vector along one row has
        // to be gathered. For R = 2, the first vector of row 1 takes sums 1, 3, 5 and 7.
        for (int l = 0; l < 4; l++)
          lanes[l] = c.sums[(4 * n + l) * R + r];
        acc[r][n] = vld1q_f32(lanes);
      }
    }
  for (int q = 0; q < c.Q; q++) {
    #pragma GCC unroll 16
    for (int n = 0; n < NB; n++) {
      const float32x4_t bv = vld1q_f32(c.B + q * S + 4 * n);
      #pragma GCC unroll 16
      // The roles are swapped compared with the taller blocks: B supplies the vector and a single
      // A value is broadcast, since 1 or 2 rows would not fill a vector.
      for (int r = 0; r < R; r++)
        acc[r][n] = vfmaq_f32(acc[r][n], bv, vdupq_n_f32(c.A[q * R + r]));
    }
  }
  #pragma GCC unroll 16
  for (int r = 0; r < R; r++)
    #pragma GCC unroll 16
    for (int n = 0; n < NB; n++) {
      float lanes[4];
      vst1q_f32(lanes, acc[r][n]);
      #pragma GCC unroll 16
      // Scatters the lanes back to the positions they were gathered from, so a later call with
      // first unset finds each sum in its place.
      for (int l = 0; l < 4; l++)
        c.sums[(4 * n + l) * R + r] = lanes[l];
    }
}

// 2 x 2, 2 x 1, 1 x 2, 1 x 1: each product rounded, then added.
template <int R, int S>
void corner_block(const GemmCall& c) {
  // Indexed column first, matching the order in sums, so loading and storing are plain copies by
  // index.
  float acc[S][R];
  #pragma GCC unroll 16
  for (int s = 0; s < S; s++)
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++)
      acc[s][r] = c.first ? 0.f : c.sums[s * R + r];
  for (int q = 0; q < c.Q; q++)
    #pragma GCC unroll 16
    for (int s = 0; s < S; s++)
      #pragma GCC unroll 16
      for (int r = 0; r < R; r++) {
        const float product = c.A[q * R + r] * c.B[q * S + s];
        acc[s][r] = acc[s][r] + product;
      }
  #pragma GCC unroll 16
  for (int s = 0; s < S; s++)
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++)
      c.sums[s * R + r] = acc[s][r];
}

using BlockFn = void (*)(const GemmCall&);

// Row widths 8, 4, 2, 1 by column widths 12, 8, 4, 2, 1.
const BlockFn kBlocks[2][4][5] = {
    {
        {rows8_block<12, false>, rows8_block<8, false>, rows_block<8, 4>,
         rows_block<8, 2>, two_sum_block<8, 1>},
        {rows_block<4, 12>, rows_block<4, 8>, rows_block<4, 4>,
         two_sum_block<4, 2>, four_sum_block},
        {columns_block<2, 12>, columns_block<2, 8>, columns_block<2, 4>,
         corner_block<2, 2>, corner_block<2, 1>},
        {columns_block<1, 12>, columns_block<1, 8>, columns_block<1, 4>,
         corner_block<1, 2>, corner_block<1, 1>},
    },
    {
        {rows8_block<12, true>, rows8_block<8, true>, rows_block<8, 4>,
         rows_block<8, 2>, two_sum_block<8, 1>},
        {rows_block<4, 12>, rows_block<4, 8>, rows_block<4, 4>,
         two_sum_block<4, 2>, four_sum_block},
        {columns_block<2, 12>, columns_block<2, 8>, columns_block<2, 4>,
         corner_block<2, 2>, corner_block<2, 1>},
        {columns_block<1, 12>, columns_block<1, 8>, columns_block<1, 4>,
         corner_block<1, 2>, corner_block<1, 1>},
    },
};

// Turns a block width into an index of kBlocks. Both index functions send widths they do not test
// for to the last entry, so they expect only nonzero results of next_width.
int row_index(int width) { return width == 8 ? 0 : width == 4 ? 1 : width == 2 ? 2 : 3; }
int column_index(int width) {
  return width == 12 ? 0 : width == 8 ? 1 : width == 4 ? 2 : width == 2 ? 3 : 4;
}

// Blocks are the widest that fit what remains: 8 (or 12) while they fit,
// then at most one of each narrower width.
int next_width(int remaining, bool columns) {
  // 23 columns split into 12, 8, 2 and 1, and 100 into eight blocks of 12 and one of 4. Rows and
  // channels never use 12, so 23 of them become 8, 8, 4, 2, 1.
  if (columns && remaining >= 12)
    return 12;
  for (int width : {8, 4, 2, 1})
    if (remaining >= width)
      return width;
  // Zero is the signal that ends the loops of the callers, and it also makes them do nothing for
  // an empty or negative count.
  return 0;
}

}  // namespace

void pack_winograd_kernel_tiles(const Tensor& src, Tensor& dst, int B, int P,
                                int Q) {
  // The values are moved as integers of the same size, so their bit patterns arrive unchanged and
  // no floating-point operation touches them.
  pack_kernel_tiles(src.ptr<const uint32_t>(), dst.ptr<uint32_t>(),
                    static_cast<size_t>(dst.w), B, P, Q);
}

void pack_winograd_kernel_tiles_16bit(const Tensor& src, Tensor& dst, int B,
                                      int P, int Q) {
  pack_kernel_tiles(src.ptr<const uint16_t>(), dst.ptr<uint16_t>(),
                    static_cast<size_t>(dst.w), B, P, Q);
}

void transform_winograd23_input(const Tensor& bottom, Tensor& scratch, int j,
                                int J, int k, int C) {
  transform_input<F23, LoadFp32>(bottom, scratch, j, J, k, C);
}
void transform_winograd43_input(const Tensor& bottom, Tensor& scratch, int j,
                                int J, int k, int C) {
  transform_input<F43, LoadFp32>(bottom, scratch, j, J, k, C);
}
void transform_winograd63_input(const Tensor& bottom, Tensor& scratch, int j,
                                int J, int k, int C) {
  transform_input<F63, LoadFp32>(bottom, scratch, j, J, k, C);
}
// The bf16 entry points differ from the ones above only in the loader; after widening, the same
// arithmetic runs and the scratch is single precision as well.
void transform_winograd23_input_bf16(const Tensor& bottom, Tensor& scratch,
                                     int j, int J, int k, int C) {
  transform_input<F23, LoadBf16>(bottom, scratch, j, J, k, C);
}
void transform_winograd43_input_bf16(const Tensor& bottom, Tensor& scratch,
                                     int j, int J, int k, int C) {
  transform_input<F43, LoadBf16>(bottom, scratch, j, J, k, C);
}
void transform_winograd63_input_bf16(const Tensor& bottom, Tensor& scratch,
                                     int j, int J, int k, int C) {
  transform_input<F63, LoadBf16>(bottom, scratch, j, J, k, C);
}

namespace {

// Reorders the output of transform_input from channel blocks into tile blocks. Each destination
// row e holds the column blocks one after another, and each of them runs through all Q channels,
// so every channel group is visited once per column block.
template <typename E>
void pack_input_tiles(const E* src, E* dst, size_t row_step, int B, int J,
                      int Q) {
  for (int e = 0; e < B; e++) {
    E* out = dst + static_cast<size_t>(e) * row_step;
    // The condition computes S for the coming block, while the increment still uses the S of the
    // block just done; the channel loop below works the same way with W.
    for (int u0 = 0, S = 0; (S = next_width(J - u0, true)) != 0; u0 += S) {
      for (int c0 = 0, W = 0; (W = next_width(Q - c0, false)) != 0;
           c0 += W) {
        // B * J * c0 skips the earlier channel blocks, and the rest finds tile u0 of element e in
        // this one. W must be the width the transform used at c0, or the offset points at other
        // values.
        const E* group = src + static_cast<size_t>(B) * J * c0 +
                         (static_cast<size_t>(e) * J + u0) * W;
        // A small transpose: the source has W channels adjacent for each tile, the output S tiles
        // adjacent for each channel. Channel v = 1 of tile s = 2 comes from group[2 * W + 1].
        for (int v = 0; v < W; v++)
          for (int s = 0; s < S; s++)
            *out++ = group[s * W + v];
      }
    }
  }
}

// The rows of G (single-precision constants) with their zero entries.
const float kG23[4][3] = {
    {1, 0, 0}, {0.5f, 0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0, 0, 1}};
const float kG43[6][3] = {{1, 0, 0},
                          {-0.6666667f, -0.47140452f, -0.33333334f},
                          {-0.6666667f, 0.47140452f, -0.33333334f},
                          {0.16666667f, 0.23570226f, 0.33333334f},
                          {0.16666667f, -0.23570226f, 0.33333334f},
                          {0, 0, 1}};
// Row a belongs to output r[a] of F63::run. Rows 1 to 6 form pairs that differ only in the sign of
// the middle entry, like the sums and differences there, so rows may be reordered only together
// with those outputs.
const float kG63[8][3] = {{1, 0, 0},
                          {-0.22222222f, -0.22222222f, -0.22222222f},
                          {-0.22222222f, 0.22222222f, -0.22222222f},
                          {0.011111111f, 0.022222223f, 0.044444446f},
                          {0.011111111f, -0.022222223f, 0.044444446f},
                          {0.022222223f, 0.011111111f, 0.0055555557f},
                          {0.022222223f, -0.011111111f, 0.0055555557f},
                          {0, 0, 1}};

// Row |a| of G applied to three values: the first and last rows copy, the
// others (v0 * g0 + v1 * g1) + v2 * g2, each product rounded.
float apply_g_row(const float (*G)[3], int T, int a, const float* v) {
  // Copying avoids multiplying the other two values by zero, which would turn an infinite weight
  // into a NaN here.
  if (a == 0)
    return v[0];
  if (a == T - 1)
    return v[2];
  const float p0 = v[0] * G[a][0], p1 = v[1] * G[a][1], p2 = v[2] * G[a][2];
  return (p0 + p1) + p2;
}

}  // namespace

void pack_winograd_input_tiles(const Tensor& scratch, Tensor& btile, int B,
                               int J, int Q) {
  pack_input_tiles(scratch.ptr<const uint32_t>(), btile.ptr<uint32_t>(),
                   static_cast<size_t>(btile.w), B, J, Q);
}

void pack_winograd_input_tiles_fp16(const Tensor& scratch, Tensor& btile,
                                    int B, int J, int Q) {
  pack_input_tiles(scratch.ptr<const uint16_t>(), btile.ptr<uint16_t>(),
                   static_cast<size_t>(btile.w), B, J, Q);
}

void transform_winograd_kernel(const float* g, float* out, int T) {
  assert(T == 4 || T == 6 || T == 8);
  const float(*G)[3] = T == 4 ? kG23 : T == 6 ? kG43 : kG63;
  // Sized for the largest T; smaller transforms use the first T rows. A kernel whose only nonzero
  // weight is a 1 in the centre gives, for T = 4, t[1] = {0, 0.5, 0} and then 0.5 * 0.5 = 0.25 at
  // out[5].
  float t[8][3];  // [b][y]
  for (int y = 0; y < 3; y++)
    for (int b = 0; b < T; b++)
      t[b][y] = apply_g_row(G, T, b, g + 3 * y);
  for (int b = 0; b < T; b++)
    for (int a = 0; a < T; a++)
      out[b * T + a] = apply_g_row(G, T, a, t[b]);
}

void transform_winograd_kernel_fp16(const float* g, uint16_t* out, int T) {
  // Room for the 8 x 8 elements of the largest transform. Both passes finish in single precision
  // before any value is narrowed, so intermediate results are not rounded to half.
  float u[64];
  transform_winograd_kernel(g, u, T);
  for (int e = 0; e < T * T; e++)
    out[e] = vget_lane_u16(
        vreinterpret_u16_f16(vcvt_f16_f32(vdupq_n_f32(u[e]))), 0);
}

void winograd_gemm(const Tensor& atile, const Tensor& btile, Tensor& sums,
                   int B, int P, int J, int k0, int Q, bool split) {
  assert(atile.w >= P * Q && btile.w >= J * Q);
  const BlockFn(*blocks)[5] = kBlocks[split ? 1 : 0];
  GemmCall c;
  c.sums = sums.ptr<float>();
  c.Q = Q;
  // The call with k0 = 0 overwrites the sums, so it has to come before the calls that add the
  // remaining channel ranges to the same buffer.
  c.first = k0 == 0;
  // The loop order row block, element, column block is the order in which the sums are laid out,
  // which lets c.sums simply move forward. Changing the nesting would put results in the wrong
  // places.
  for (int o0 = 0, R = 0; (R = next_width(P - o0, false)) != 0; o0 += R) {
    for (int e = 0; e < B; e++) {
      // The row blocks before o0 hold o0 * Q values in total, whatever their widths; the same
      // reasoning gives u0 * Q for the column blocks of B.
      c.A = atile.ptr<const float>() + static_cast<size_t>(e) * atile.w +
            static_cast<size_t>(o0) * Q;
      const float* brow =
          btile.ptr<const float>() + static_cast<size_t>(e) * btile.w;
      for (int u0 = 0, S = 0; (S = next_width(J - u0, true)) != 0;
           u0 += S) {
        c.B = brow + static_cast<size_t>(u0) * Q;
        blocks[row_index(R)][column_index(S)](c);
        // With P = 8 and J = 14, each element writes 8 * 12 = 96 and then 8 * 2 = 16 sums, so the
        // next element starts 112 = J * R further on.
        c.sums += R * S;
      }
    }
  }
}

}  // namespace qvex
