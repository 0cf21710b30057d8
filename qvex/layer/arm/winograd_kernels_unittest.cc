// The single-precision Winograd stages: the kernel transform against exact
// rows in double, the packers against the formats
// written out from their position rules, the input transforms against
// B^T d B in double and against a scalar twin of their operation order (bit
// for bit), the multiply against exact integer products and a scalar twin
// of its association, and the whole chain (kernel transform and output
// transform in double here) against a plain convolution, in single
// precision and from bfloat16 storage. Operands are sized exactly, so that
// AddressSanitizer sees any read past them.
#include "qvex/layer/arm/winograd_kernels.h"

#include <math.h>
#include <stdint.h>

#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/arm/conv_kernels_testing.h"
#include "qvex/cpu.h"
#include "qvex/layer/arm/convolution_kernels.h"
#include "qvex/option.h"

namespace qvex {
namespace {

using testing::Bf16ToFloat;
using testing::Bf16Truncated;
using testing::Bits;
using testing::CpuProfile;
using testing::ExactBuffer;
using testing::ExactTensor;

// Widths of the blocks of |n| rows or channels (widest 8) or columns
// (widest 12).
std::vector<int> Blocks(int n, int widest) {
  // Greedy split: the widest block repeats, then each smaller power of two is used at most once.
  // Blocks(15, 8) gives 8, 4, 2, 1 and Blocks(25, 12) gives 12, 12, 1; n of 0 gives no blocks. The
  // expected formats below are all built from this split, so its order has to match the order in
  // which the kernels peel off their blocks.
  std::vector<int> b;
  for (; n >= widest; n -= widest)
    b.push_back(widest);
  // What is left is below |widest|, so one pass is enough. The s < widest test drops 8 when the
  // widest block is already 8; with 12, a remainder of 11 becomes 8, 2, 1.
  for (int s : {8, 4, 2, 1})
    if (s < widest && n >= s) {
      b.push_back(s);
      n -= s;
    }
  return b;
}

// ---------------------------------------------------------------------------
// Kernel transform.

// G g G^T against the exact rational (and sqrt2) rows in double: within a
// few single-precision roundings of the terms' magnitude, and bit for bit
// for F(2,3) on integers (its rows are powers of two).
TEST(WinogradKernelTransformTest, MatchesExactRows) {
  const double r2 = sqrt(2.0);
  const double G23[4][3] = {
      {1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
  const double G43[6][3] = {{1, 0, 0},
                            {-2.0 / 3, -r2 / 3, -1.0 / 3},
                            {-2.0 / 3, r2 / 3, -1.0 / 3},
                            {1.0 / 6, r2 / 6, 1.0 / 3},
                            {1.0 / 6, -r2 / 6, 1.0 / 3},
                            {0, 0, 1}};
  const double G63[8][3] = {{1, 0, 0},
                            {-2.0 / 9, -2.0 / 9, -2.0 / 9},
                            {-2.0 / 9, 2.0 / 9, -2.0 / 9},
                            {1.0 / 90, 1.0 / 45, 2.0 / 45},
                            {1.0 / 90, -1.0 / 45, 2.0 / 45},
                            {1.0 / 45, 1.0 / 90, 1.0 / 180},
                            {1.0 / 45, -1.0 / 90, 1.0 / 180},
                            {0, 0, 1}};
  // Twelve 3x3 kernels per set, nine values each: set 0 is random, set 1 holds small integers for
  // the exact comparison.
  const std::vector<float> kernels[2] = {
      testing::Uniform(9 * 12, -2, 2, 5), testing::SmallIntegers(9 * 12, 7, 6)};
  for (int T : {4, 6, 8}) {
    // Pointer to rows of three, so the three tables with 4, 6 and 8 rows share one indexing
    // expression.
    const double(*G)[3] = T == 4 ? G23 : T == 6 ? G43 : G63;
    for (int set = 0; set < 2; set++)
      for (int n = 0; n < 12; n++) {
        const float* g = kernels[set].data() + 9 * n;
        // Sized for the largest tile, 8 x 8; smaller T use only the first T * T values.
        float u[64];
        transform_winograd_kernel(g, u, T);
        for (int b = 0; b < T; b++)
          for (int a = 0; a < T; a++) {
            double exact = 0, magnitude = 0;
            for (int y = 0; y < 3; y++)
              for (int x = 0; x < 3; x++) {
                // Index a goes with the kernel's rows y and b with its columns x. The result is
                // stored at b * T + a, so the vertical index runs fastest, and every later stage
                // in this test relies on the same element order.
                const double term = G[a][y] * g[3 * y + x] * G[b][x];
                exact += term;
                // The sum of absolute terms scales the tolerance. Terms can cancel to nearly zero,
                // and a bound relative to the result itself would then reject ordinary rounding.
                magnitude += fabs(term);
              }
            SCOPED_TRACE(::testing::Message() << "T " << T << " set " << set
                                              << " kernel " << n << " a " << a
                                              << " b " << b);
            // With factors of 1 and 0.5 on small integers each term is a multiple of 0.25 that
            // single precision holds exactly, so no rounding is allowed. The other cases get 5e-7
            // of the magnitude, about eight times the single-precision unit roundoff of 6e-8.
            if (T == 4 && set == 1)
              ASSERT_EQ(u[b * T + a], exact);
            else
              ASSERT_NEAR(u[b * T + a], exact, magnitude * 5e-7);
          }
      }
  }
}

// ---------------------------------------------------------------------------
// Kernel packing.

TEST(PackWinogradKernelTilesTest, FormatFromThePositionRule) {
  // B is the number of tile elements (one row of the slice each), P the outputs and Q the inputs
  // packed. |row| may exceed P * Q, as it does when a smaller edge tile is packed into a full-size
  // slice.
  struct Case {
    int B, P, Q, row;  // row: the slice's w (M tile x K tile)
  };
  // Rows that are wider than the data check the stride: P 13, Q 2 fills 26 of 32 values, and P 3,
  // Q 4 fills 12 of 64. P 13 and P 7 also go through the narrower output blocks.
  const Case cases[] = {{16, 1, 1, 1},  {16, 8, 3, 24}, {36, 13, 2, 32},
                        {64, 7, 5, 40}, {16, 16, 9, 144}, {36, 3, 4, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "B " << c.B << " P " << c.P << " Q " << c.Q);
    ExactBuffer<float> src(static_cast<size_t>(c.P) * c.Q * c.B);
    // Each source value is its own index, so a misplaced value also tells where it came from. The
    // indices are small enough to be exact in float.
    for (size_t i = 0; i < src.size; i++)
      src.data()[i] = static_cast<float>(i);
    ExactBuffer<float> dst(static_cast<size_t>(c.B) * c.row, c.row, c.B);
    ExactBuffer<uint16_t> src16(src.size);
    // The largest case has 2304 values, so the largest pattern is 2303 * 7 + 1 = 16122: no
    // wraparound, all values distinct, and none equal to the 0xFFFF marker.
    for (size_t i = 0; i < src.size; i++)
      src16.data()[i] = static_cast<uint16_t>(i * 7 + 1);
    ExactBuffer<uint16_t> dst16(dst.size, c.row, c.B);
    const float kUnwritten = -1.f;
    // Source values are never negative, so -1 can only mean that the packer did not write there.
    for (size_t i = 0; i < dst.size; i++) {
      dst.data()[i] = kUnwritten;
      dst16.data()[i] = 0xFFFF;
    }
    pack_winograd_kernel_tiles(src.t, dst.t, c.B, c.P, c.Q);
    pack_winograd_kernel_tiles_16bit(src16.t, dst16.t, c.B, c.P, c.Q);
    for (int e = 0; e < c.B; e++) {
      std::vector<float> want(c.row, kUnwritten);
      std::vector<uint16_t> want16(c.row, 0xFFFF);
      int o0 = 0;
      for (int R : Blocks(c.P, 8)) {
        // A block of R outputs takes R * Q values, so the block starting at output o0 begins at o0
        // * Q; inside it the R outputs of one input are adjacent. For P 13, Q 2, output 9 and
        // input 1 lie in the block o0 8, R 4, at 8 * 2 + 1 * 4 + 1 = 21.
        for (int r = 0; r < c.Q; r++)
          for (int o = o0; o < o0 + R; o++) {
            // The scratch order is output, input, element: all B elements of one kernel are
            // contiguous, and packing spreads them over B rows.
            const size_t from = (static_cast<size_t>(o) * c.Q + r) * c.B + e;
            want[o0 * c.Q + r * R + (o - o0)] = src.data()[from];
            want16[o0 * c.Q + r * R + (o - o0)] = src16.data()[from];
          }
        o0 += R;
      }
      // Runs over the full row and not just P * Q values, so a write into the unused tail fails as
      // well.
      for (int x = 0; x < c.row; x++) {
        ASSERT_EQ(dst.data()[e * c.row + x], want[x]) << "row " << e << " at " << x;
        ASSERT_EQ(dst16.data()[e * c.row + x], want16[x]) << "row " << e << " at " << x;
      }
    }
  }
}

TEST(PackWinogradKernelTilesTest, LiteralCases) {
  // P 1, Q 1: row e receives scratch value e.
  ExactBuffer<float> src(16), dst(16, 1, 16);
  for (int i = 0; i < 16; i++)
    src.data()[i] = 100.f + i;
  pack_winograd_kernel_tiles(src.t, dst.t, 16, 1, 1);
  for (int e = 0; e < 16; e++)
    EXPECT_EQ(dst.data()[e], 100.f + e);
  // P 8, Q 3, B 16: 24 values a row: input 0 of outputs 0-7, then 1, 2.
  ExactBuffer<float> src2(8 * 3 * 16), dst2(16 * 24, 24, 16);
  // The digits encode the source: thousands for the element, tens for the output, units for the
  // input. At x 17 a row must hold output 17 % 8 = 1 of input 17 / 8 = 2.
  for (int o = 0; o < 8; o++)
    for (int r = 0; r < 3; r++)
      for (int e = 0; e < 16; e++)
        src2.data()[(o * 3 + r) * 16 + e] = 1000.f * e + 10.f * o + r;
  pack_winograd_kernel_tiles(src2.t, dst2.t, 16, 8, 3);
  for (int e = 0; e < 16; e++)
    for (int x = 0; x < 24; x++)
      EXPECT_EQ(dst2.data()[e * 24 + x], 1000.f * e + 10.f * (x % 8) + x / 8);
}

// ---------------------------------------------------------------------------
// Input transforms.

const double kS = sqrt(2.0);

// T is the side of the input window and m the step between windows, with m = T - 2, so
// neighbouring windows overlap by two rows or columns. The four integers of both function pointers
// are the first tile, the tile count, the first channel and the channel count.
struct Variant {
  int T, m;
  void (*fp32)(const Tensor&, Tensor&, int, int, int, int);
  void (*bf16)(const Tensor&, Tensor&, int, int, int, int);
  const char* name;
  // A 3-wide kernel without padding gives w - 2 outputs, rounded up to whole tiles of m. With w 11
  // and m 4 this is (9 + 3) / 4 = 3 tiles, the last one reaching past the edge. The tests call it
  // with heights too.
  int tiles_per_row(int w) const { return (w - 2 + m - 1) / m; }
  int B() const { return T * T; }
};

const Variant kVariants[] = {
    {4, 2, transform_winograd23_input, transform_winograd23_input_bf16, "F(2,3)"},
    {6, 4, transform_winograd43_input, transform_winograd43_input_bf16, "F(4,3)"},
    {8, 6, transform_winograd63_input, transform_winograd63_input_bf16, "F(6,3)"},
};

// B^T, exactly.
double BT(int T, int a, int y) {
  static const double f23[4][4] = {
      {1, 0, -1, 0}, {0, 1, 1, 0}, {0, -1, 1, 0}, {0, -1, 0, 1}};
  // Double-precision constants here, against the rounded float literals in Twin1d: the exact
  // reference therefore differs slightly from the twin for F(4,3), and it is compared with a
  // tolerance only.
  const double s = kS, h = kS / 2;
  const double f43[6][6] = {{1, 0, -2.5, 0, 1, 0},   {0, -s, -2, h, 1, 0},
                            {0, s, -2, -h, 1, 0},    {0, -h, -0.5, s, 1, 0},
                            {0, h, -0.5, -s, 1, 0},  {0, 1, 0, -2.5, 0, 1}};
  static const double f63[8][8] = {
      {1, 0, -5.25, 0, 5.25, 0, -1, 0},   {0, 1, 1, -4.25, -4.25, 1, 1, 0},
      {0, -1, 1, 4.25, -4.25, -1, 1, 0},  {0, 0.5, 0.25, -2.5, -1.25, 2, 1, 0},
      {0, -0.5, 0.25, 2.5, -1.25, -2, 1, 0}, {0, 2, 4, -2.5, -5, 0.5, 1, 0},
      {0, -2, 4, 2.5, -5, -0.5, 1, 0},    {0, -1, 0, 5.25, 0, -5.25, 0, 1}};
  return T == 4 ? f23[a][y] : T == 6 ? f43[a][y] : f63[a][y];
}

// The one-dimensional transforms in the kernels' operation order, scalar,
// std::fma where a product meets a sum.
void Twin1d(int T, const float* d, float* r) {
  // The single-precision neighbours of sqrt(2) and half of it. The comparison is bit for bit, so
  // the twin needs the very constants the kernels use.
  const float s = 1.41421354f, h = 0.707106769f;
  // Additions and subtractions only, so there is no product to fuse. The sign of r[2] follows row
  // 2 of the B^T table, d[2] - d[1].
  if (T == 4) {
    r[0] = d[0] - d[2];
    r[1] = d[1] + d[2];
    r[2] = d[2] - d[1];
    r[3] = d[3] - d[1];
  } else if (T == 6) {
    r[0] = std::fma(d[2], -2.5f, d[0] + d[4]);
    // Rows 1 and 2 share an even part (alpha) and an odd part (beta) and differ only in the sign
    // between them; gamma and delta do the same for rows 3 and 4.
    const float alpha = std::fma(d[2], -2.f, d[4]);
    // The product d[1] * s is rounded by itself before the fused step adds the other one. Swapping
    // the two products is equal on paper but can change the last bit.
    const float beta = std::fma(d[3], -h, d[1] * s);
    r[1] = alpha - beta;
    r[2] = alpha + beta;
    const float gamma = std::fma(d[2], -0.5f, d[4]);
    const float delta = std::fma(d[1], -h, d[3] * s);
    r[3] = gamma + delta;
    r[4] = gamma - delta;
    r[5] = std::fma(d[3], -2.5f, d[1] + d[5]);
  } else {
    r[0] = std::fma(d[4] - d[2], 5.25f, d[0] - d[6]);
    const float alpha = std::fma(d[4], -4.25f, d[2] + d[6]);
    const float beta = std::fma(d[3], -4.25f, d[1] + d[5]);
    r[1] = alpha + beta;
    r[2] = alpha - beta;
    // The innermost step comes first: d[2] * 0.25 is added to d[6], and d[4] * -1.25 to that
    // result. The nesting fixes the order of the roundings, so it cannot be rearranged freely.
    const float gamma = std::fma(d[4], -1.25f, std::fma(d[2], 0.25f, d[6]));
    const float delta = std::fma(d[5], 2.f, std::fma(d[3], -2.5f, d[1] * 0.5f));
    r[3] = gamma + delta;
    r[4] = gamma - delta;
    // Expands to 4 * d[2] - 5 * d[4] + d[6], the even part of rows 5 and 6 in the table, with the
    // factor 4 applied after the inner step.
    const float epsilon = std::fma(std::fma(d[4], -1.25f, d[2]), 4.f, d[6]);
    const float zeta = std::fma(d[5], 0.5f, std::fma(d[3], -2.5f, d[1] * 2.f));
    r[5] = epsilon + zeta;
    r[6] = epsilon - zeta;
    r[7] = std::fma(d[3] - d[5], 5.25f, d[7] - d[1]);
  }
}

// Channel planes [c][y][x] of a w x h input.
struct Planes {
  int w, h, c;
  std::vector<float> v;
  float at(int q, int y, int x) const {
    // Positions past the right or bottom edge read as zero, which is how windows of the last tiles
    // are completed. Negative positions are not handled; no caller forms them.
    return (y < h && x < w) ? v[(static_cast<size_t>(q) * h + y) * w + x] : 0.f;
  }
};

// The input tensor over exactly its data, packed by |ep|, as float or bf16.
ExactTensor MakeInput(const Planes& p, int ep, bool bf16) {
  // p.c has to be a multiple of ep, because the division drops any remainder. The element size is
  // 2 or 4 bytes for each of the ep interleaved values.
  ExactTensor t(3, p.w, p.h, p.c / ep, (bf16 ? 2u : 4u) * ep, ep);
  for (int q = 0; q < p.c; q++)
    for (int y = 0; y < p.h; y++)
      for (int x = 0; x < p.w; x++) {
        // Channel q lands in packed channel q / ep, lane q % ep: with ep 4, channel 6 is lane 2 of
        // packed channel 1.
        const size_t at = (static_cast<size_t>(y) * p.w + x) * ep + q % ep;
        if (bf16)
          t.t.channel_ptr<uint16_t>(q / ep)[at] = Bf16Truncated(p.at(q, y, x));
        else
          t.t.channel_ptr<float>(q / ep)[at] = p.at(q, y, x);
      }
  return t;
}

// V[a][b] of channel q, tile |tile|: in double (exact) and by the twin.
void Reference(const Variant& v, const Planes& p, int q, int tile, double* exact,
               float* twin) {
  const int T = v.T, tw = v.tiles_per_row(p.w);
  // Tiles are numbered row by row. For F(2,3) on width 8 there are 3 tiles a row, so tile 5 is row
  // 1, column 2, and its window starts at y 2, x 4.
  const int y0 = tile / tw * v.m, x0 = tile % tw * v.m;
  // Holds the result of the horizontal pass, already transposed so that the vertical pass can read
  // each rows[b] as one contiguous input.
  float rows[8][8];  // [b][y]
  for (int y = 0; y < T; y++) {
    float d[8], r[8];
    for (int x = 0; x < T; x++)
      d[x] = p.at(q, y0 + y, x0 + x);
    // The horizontal pass has to come before the vertical one. Both orders give the same matrix in
    // exact arithmetic, but not the same float bits.
    Twin1d(T, d, r);
    for (int b = 0; b < T; b++)
      rows[b][y] = r[b];
  }
  for (int b = 0; b < T; b++) {
    float r[8];
    Twin1d(T, rows[b], r);
    for (int a = 0; a < T; a++)
      twin[b * T + a] = r[a];
  }
  for (int a = 0; a < T; a++)
    for (int b = 0; b < T; b++) {
      double s = 0;
      for (int y = 0; y < T; y++)
        for (int x = 0; x < T; x++)
          s += BT(T, a, y) * p.at(q, y0 + y, x0 + x) * BT(T, b, x);
      exact[b * T + a] = s;
    }
}

TEST(WinogradInputTransformTest, MatchesTwinAndDoubleEveryLayout) {
  struct Case {
    int w, h, c, ep, j, J, k, C;
  };
  // With ep 4, the first channel and the channel count are multiples of 4, so a range starts and
  // ends on whole packed channels. The ep 1 cases use odd counts and starts, such as k 1 with C
  // 10.
  const Case cases[] = {
      {8, 4, 5, 1, 0, 3, 0, 5},      {7, 7, 3, 1, 0, 9, 0, 3},
      {11, 9, 16, 4, 1, 5, 4, 12},   {13, 10, 15, 1, 2, 7, 0, 15},
      {9, 8, 8, 4, 0, 4, 0, 8},      {16, 14, 24, 4, 3, 6, 8, 16},
      {6, 6, 1, 1, 0, 1, 0, 1},      {10, 5, 11, 1, 0, 4, 1, 10},
  };
  for (const Variant& v : kVariants)
    for (const Case& c : cases) {
      const int tw = v.tiles_per_row(c.w), th = v.tiles_per_row(c.h);
      // The same cases serve all three tile sizes, and a larger tile means fewer tiles. An 8 x 4
      // input has 3 tiles for F(2,3) but 1 for F(6,3), so a range past the end of the grid is
      // skipped.
      if (c.j + c.J > tw * th)
        continue;
      SCOPED_TRACE(::testing::Message() << v.name << " w " << c.w << " h " << c.h
                                        << " ep " << c.ep << " j " << c.j << " J "
                                        << c.J << " k " << c.k << " C " << c.C);
      Planes p{c.w, c.h, c.c,
               testing::Uniform(static_cast<size_t>(c.w) * c.h * c.c, -2.f, 2.f, 3)};
      // Values with zero low halves, so the bf16 form reads them exactly.
      for (float& x : p.v)
        x = Bf16ToFloat(Bf16Truncated(x));
      ExactTensor in = MakeInput(p, c.ep, false);
      ExactTensor in16 = MakeInput(p, c.ep, true);
      const size_t n = static_cast<size_t>(v.B()) * c.J * c.C;
      // Sized for exactly B * J * C floats. The bf16 form also writes single precision; just its
      // input is 16-bit.
      ExactBuffer<float> out(n), out16(n);
      v.fp32(in.t, out.t, c.j, c.J, c.k, c.C);
      v.bf16(in16.t, out16.t, c.j, c.J, c.k, c.C);
      int c0 = 0;
      // Channels are grouped in blocks of W, and the block from channel c0 starts at B * J * c0.
      // Inside a block the order is element, tile, channel.
      for (int W : Blocks(c.C, 8)) {
        for (int ch = 0; ch < W; ch++)
          for (int u = 0; u < c.J; u++) {
            double exact[64];
            float twin[64];
            Reference(v, p, c.k + c0 + ch, c.j + u, exact, twin);
            for (int e = 0; e < v.B(); e++) {
              const size_t at = static_cast<size_t>(v.B()) * c.J * c0 +
                                (static_cast<size_t>(e) * c.J + u) * W + ch;
              ASSERT_EQ(Bits(out.data()[at]), Bits(twin[e]))
                  << "channel " << c0 + ch << " tile " << u << " element " << e;
              // The same twin serves both forms, since the input values survive the truncation to
              // bf16 unchanged.
              ASSERT_EQ(Bits(out16.data()[at]), Bits(twin[e]));
              // The twin shows that the operation order matches; this one shows that the order
              // computes B^T d B at all, which a mistake shared by kernel and twin would otherwise
              // hide.
              ASSERT_NEAR(out.data()[at], exact[e], 1e-4 * (1 + fabs(exact[e])));
            }
          }
        c0 += W;
      }
    }
}

TEST(WinogradInputTransformTest, LiteralOffsetsOfAnF23Call) {
  Planes p{8, 4, 5, {}};
  p.v.resize(8 * 4 * 5);
  // Whole numbers from -11 to 11. The conversion to float comes before the subtraction, as an
  // unsigned value below 11 would wrap around. F(2,3) only adds and subtracts, so the expectations
  // below are exact.
  for (size_t i = 0; i < p.v.size(); i++)
    p.v[i] = static_cast<float>((i * 37) % 23) - 11;
  ExactTensor in = MakeInput(p, 1, false);
  // 16 elements * 3 tiles * 5 channels. The channels split into blocks of 4 and 1, so element 5,
  // tile 2, channel 1 is at (5 * 3 + 2) * 4 + 1 = 69, and element 15, tile 2, channel 4 is at 16 *
  // 3 * 4 + 15 * 3 + 2 = 239.
  ExactBuffer<float> out(240);
  transform_winograd23_input(in.t, out.t, 0, 3, 0, 5);
  // Element 5 (a 1, b 1) of tile 2, channel 1: rows 1-2, columns 5-6.
  EXPECT_EQ(out.data()[69], p.at(1, 1, 5) + p.at(1, 1, 6) + p.at(1, 2, 5) + p.at(1, 2, 6));
  // Element 15 of tile 2, channel 4.
  EXPECT_EQ(out.data()[239],
            p.at(4, 1, 5) - p.at(4, 1, 7) - p.at(4, 3, 5) + p.at(4, 3, 7));
}

TEST(WinogradInputTransformTest, WindowsPastTheEdgeReadZeros) {
  // w 7: 3 tiles a row; the last reads column 7 as 0. C 1: element, tile.
  Planes p{7, 4, 1, std::vector<float>(28, 1.f)};
  ExactTensor in = MakeInput(p, 1, false);
  ExactBuffer<float> out(16 * 3);
  transform_winograd23_input(in.t, out.t, 0, 3, 0, 1);
  // Element 13 (a 1, b 3) of tile u at 13 * 3 + u: rows 1 + 2 of
  // (column 3 - column 1). Tiles 0 and 1 see only ones (0); tile 2's column
  // 3 is input column 7, read as 0, so each row gives -1.
  EXPECT_EQ(out.data()[13 * 3 + 0], 0.f);
  EXPECT_EQ(out.data()[13 * 3 + 1], 0.f);
  EXPECT_EQ(out.data()[13 * 3 + 2], -2.f);
  // Element 5 (a 1, b 1): rows 1 + 2 of columns 1 + 2, all inside: 4.
  EXPECT_EQ(out.data()[5 * 3 + 2], 4.f);
}

// ---------------------------------------------------------------------------
// Input packing.

TEST(PackWinogradInputTilesTest, FormatFromThePositionRule) {
  // The tile counts reach all the blocks of the 12-wide split (30 gives 12, 12, 4, 2), and the
  // channel counts those of the 8-wide split (15 gives 8, 4, 2, 1).
  for (int B : {16, 36})
    for (int J : {1, 7, 11, 13, 25, 30})
      for (int Q : {1, 3, 15, 16}) {
        SCOPED_TRACE(::testing::Message() << "B " << B << " J " << J << " Q " << Q);
        const size_t n = static_cast<size_t>(B) * J * Q;
        ExactBuffer<float> scratch(n);
        for (size_t i = 0; i < n; i++)
          scratch.data()[i] = static_cast<float>(i);
        const int row = J * Q + 3;  // a wider tile: the tails stay untouched
        ExactBuffer<float> btile(static_cast<size_t>(B) * row, row, B);
        for (size_t i = 0; i < btile.size; i++)
          btile.data()[i] = -1.f;
        pack_winograd_input_tiles(scratch.t, btile.t, B, J, Q);
        for (int e = 0; e < B; e++) {
          std::vector<float> want(row, -1.f);
          int u0 = 0;
          for (int S : Blocks(J, 12)) {
            int c0 = 0;
            for (int W : Blocks(Q, 8)) {
              // The packer transposes: the scratch has the channels of a block adjacent, the
              // packed row has the tiles of a block adjacent. For J 13, Q 3, tile 12 and channel 2
              // go to 12 * 3 + 2 * 1 = 38, the last of the 39 packed values.
              for (int v = 0; v < W; v++)
                for (int u = u0; u < u0 + S; u++)
                  want[u0 * Q + (c0 + v) * S + (u - u0)] =
                      scratch.data()[static_cast<size_t>(B) * J * c0 +
                                     (static_cast<size_t>(e) * J + u) * W + v];
              c0 += W;
            }
            u0 += S;
          }
          for (int x = 0; x < row; x++)
            ASSERT_EQ(btile.data()[e * row + x], want[x]) << "row " << e << " at " << x;
        }
      }
  // J 1, Q 1: row e receives scratch value e.
  ExactBuffer<float> scratch(16), btile(16, 1, 16);
  for (int i = 0; i < 16; i++)
    scratch.data()[i] = 7.f * i;
  pack_winograd_input_tiles(scratch.t, btile.t, 16, 1, 1);
  for (int e = 0; e < 16; e++)
    EXPECT_EQ(btile.data()[e], 7.f * e);
}

// ---------------------------------------------------------------------------
// Multiply.

// U_e(o, q) and V_e(q, u) in the A and B tile formats; sums in theirs.
struct GemmOperands {
  int B, P, J, Q;
  std::vector<float> U, V;  // [e][o][q], [e][q][u]
  ExactBuffer<float> a, b;

  // Keeps plain copies in U and V for the scalar reference and writes the same values into |a| and
  // |b| in packed form. The packing is done here and not by the packers, so an error in those
  // cannot hide or cause a failure of the multiply.
  GemmOperands(int B_, int P_, int J_, int Q_, bool integers, unsigned seed)
      : B(B_), P(P_), J(J_), Q(Q_),
        a(static_cast<size_t>(B_) * P_ * Q_, P_ * Q_, B_),
        b(static_cast<size_t>(B_) * J_ * Q_, J_ * Q_, B_) {
    const size_t nu = static_cast<size_t>(B) * P * Q, nv = static_cast<size_t>(B) * Q * J;
    // V uses the next seed, so the two operands do not repeat each other's values.
    U = integers ? testing::SmallIntegers(nu, 4, seed) : testing::Uniform(nu, -1, 1, seed);
    V = integers ? testing::SmallIntegers(nv, 4, seed + 1)
                 : testing::Uniform(nv, -1, 1, seed + 1);
    for (int e = 0; e < B; e++) {
      int o0 = 0;
      for (int R : Blocks(P, 8)) {
        for (int q = 0; q < Q; q++)
          for (int o = o0; o < o0 + R; o++)
            a.data()[static_cast<size_t>(e) * P * Q + o0 * Q + q * R + (o - o0)] = u(e, o, q);
        o0 += R;
      }
      int u0 = 0;
      for (int S : Blocks(J, 12)) {
        for (int q = 0; q < Q; q++)
          for (int t = u0; t < u0 + S; t++)
            b.data()[static_cast<size_t>(e) * J * Q + u0 * Q + q * S + (t - u0)] = v(e, q, t);
        u0 += S;
      }
    }
  }
  float u(int e, int o, int q) const { return U[(static_cast<size_t>(e) * P + o) * Q + q]; }
  float v(int e, int q, int t) const { return V[(static_cast<size_t>(e) * Q + q) * J + t]; }
  // Position of sum (o, e, t) in the partial-sum format.
  size_t at(int o, int e, int t) const {
    int o0 = 0;
    for (int R : Blocks(P, 8)) {
      if (o < o0 + R)
        return static_cast<size_t>(o0) * B * J + (static_cast<size_t>(e) * J + t) * R + (o - o0);
      o0 += R;
    }
    // Reached only for an o outside 0 to P - 1, since the blocks cover that whole range.
    return 0;
  }
};

// The association of the K steps, scalar: one sum per value, except the 8 x
// 1 and 4 x 2 blocks (two sums) and the 4 x 1 block (four), with Q >= 4;
// corners round each product.
float TwinSum(const GemmOperands& g, int R, int S, int e, int o, int t, float start) {
  // One fused step, rounded once. The association is decided by which running sum each q goes
  // into.
  auto step = [&](float acc, int q) { return std::fma(g.u(e, o, q), g.v(e, q, t), acc); };
  int q = 0;
  float acc = start;
  const bool two = (R == 8 && S == 1) || (R == 4 && S == 2);
  const bool four = R == 4 && S == 1;
  // The corner blocks round the product and then the sum, so each step has two roundings and has
  // to stay apart from the fused path.
  if (R <= 2 && S <= 2) {
    for (; q < g.Q; q++) {
      const float product = g.u(e, o, q) * g.v(e, q, t);
      acc = acc + product;
    }
    return acc;
  }
  // Steps q and q + 2 go to the second sum, q + 1 and q + 3 to the one that began with |start|.
  // With Q 9, steps 0 to 7 run here, the sums are merged, and step 8 is then added to the merged
  // value.
  if (two && g.Q >= 4) {
    float second = 0.f;
    for (; q + 3 < g.Q; q += 4) {
      second = step(second, q);
      acc = step(acc, q + 1);
      second = step(second, q + 2);
      acc = step(acc, q + 3);
    }
    acc = acc + second;
  } else if (four && g.Q >= 4) {
    float s0 = 0.f, s1 = 0.f, s2 = 0.f;
    for (; q + 3 < g.Q; q += 4) {
      s0 = step(s0, q);
      s1 = step(s1, q + 1);
      s2 = step(s2, q + 2);
      acc = step(acc, q + 3);
    }
    // The order of this reduction is part of the bit-exact check: |start| and the q + 3 steps are
    // in acc, and the two pair sums are formed before the final addition.
    acc = (acc + s1) + (s2 + s0);
  }
  // The remaining steps, or all of them when Q is below 4 or the block keeps a single sum.
  for (; q < g.Q; q++)
    acc = step(acc, q);
  return acc;
}

// Runs the multiply once with k0 0 (over NaN sums) and once with k0 8 over
// |start| values; checks both against the twin and, for integer data, the
// exact product.
void CheckGemm(int B, int P, int J, int Q, bool integers, bool split) {
  SCOPED_TRACE(::testing::Message() << "B " << B << " P " << P << " J " << J << " Q "
                                    << Q << (integers ? " integers" : " random")
                                    << (split ? " split" : ""));
  // The seed depends on the shape, so the data varies between cases and yet repeats from run to
  // run.
  GemmOperands g(B, P, J, Q, integers, 11u * P + J + Q);
  const size_t n = static_cast<size_t>(P) * B * J;
  ExactBuffer<float> sums(n);
  for (size_t i = 0; i < n; i++)
    sums.data()[i] = NAN;  // k0 0 must not read them
  winograd_gemm(g.a.t, g.b.t, sums.t, B, P, J, 0, Q, split);
  const std::vector<float> start = testing::SmallIntegers(n, 50, 9);
  ExactBuffer<float> again(n);
  for (size_t i = 0; i < n; i++)
    again.data()[i] = start[i];
  // The operands are the same as before; a nonzero k0 tells the multiply to add to the stored sums
  // instead of starting from zero.
  winograd_gemm(g.a.t, g.b.t, again.t, B, P, J, 8, Q, split);

  // rows[o] and cols[t] give the width of the block that contains the output or tile. P 15 gives
  // eight 8s, four 4s, two 2s and a 1. TwinSum needs both, as the association depends on the block
  // shape.
  std::vector<int> rows, cols;
  for (int R : Blocks(P, 8))
    rows.insert(rows.end(), R, R);
  for (int S : Blocks(J, 12))
    cols.insert(cols.end(), S, S);
  for (int e = 0; e < B; e++)
    for (int o = 0; o < P; o++)
      for (int t = 0; t < J; t++) {
        const size_t at = g.at(o, e, t);
        const float want = TwinSum(g, rows[o], cols[t], e, o, t, 0.f);
        const float want_added = TwinSum(g, rows[o], cols[t], e, o, t, start[at]);
        ASSERT_EQ(Bits(sums.data()[at]), Bits(want)) << "o " << o << " e " << e << " t " << t;
        ASSERT_EQ(Bits(again.data()[at]), Bits(want_added)) << "o " << o << " e " << e << " t " << t;
        // Small integer products and sums are exact in single precision in any order, so the
        // result can be compared with the true sum without a tolerance. This checks the twin as
        // well.
        if (integers) {
          double exact = 0;
          for (int q = 0; q < Q; q++)
            exact += static_cast<double>(g.u(e, o, q)) * g.v(e, q, t);
          ASSERT_EQ(sums.data()[at], exact);
          ASSERT_EQ(again.data()[at], exact + start[at]);
        }
      }
}

// P 15 splits into 8, 4, 2, 1 and the J values reach widths 12, 8, 4, 2, 1, so all pairs of block
// shapes occur. Q runs below 4, at 4, and above it with one step left over, for the unrolled loop
// and its tail.
TEST(WinogradGemmTest, EveryBlockShapeBothSchedules) {
  for (bool split : {false, true})
    for (bool integers : {true, false})
      for (int P : {1, 2, 3, 4, 8, 15})
        for (int J : {1, 2, 4, 7, 8, 11, 12, 13, 25})
          for (int Q : {1, 2, 3, 4, 5, 9}) {
            CheckGemm(16, P, J, Q, integers, split);
            // A failed ASSERT leaves only CheckGemm, so the loops have to be ended here; otherwise
            // one error would be reported for shape after shape.
            if (HasFatalFailure())
              return;
          }
}

TEST(WinogradGemmTest, SchedulesAgreeOnLargeTiles) {
  for (int B : {16, 36, 64}) {
    // J 37 is three blocks of 12 and one of 1, and Q 67 is sixteen groups of four with 3 steps
    // left. The schedule may change how operands are loaded but not a single result bit.
    const int P = 24, J = 37, Q = 67;
    GemmOperands g(B, P, J, Q, false, 5);
    const size_t n = static_cast<size_t>(P) * B * J;
    ExactBuffer<float> plain(n), split(n);
    winograd_gemm(g.a.t, g.b.t, plain.t, B, P, J, 0, Q, false);
    winograd_gemm(g.a.t, g.b.t, split.t, B, P, J, 0, Q, true);
    for (size_t i = 0; i < n; i++)
      ASSERT_EQ(Bits(plain.data()[i]), Bits(split.data()[i])) << "B " << B << " at " << i;
  }
}

// The split-load schedule is opt-in: no supported core asks for it.
TEST(WinogradGemmTest, SplitLoadsOffByDefault) {
  EXPECT_EQ(cpu_prefers_split_vector_loads(), 0);
  EXPECT_FALSE(Option().use_split_load_kernels);
}

TEST(WinogradGemmTest, EmptyDepthStoresTheSumsUnchanged) {
  // The operands are built with depth 1 while the calls pass depth 0, so real values lie in the
  // buffers and would show up in the sums if they were used. P 9 and J 13 each leave a block of 1
  // after the widest one.
  GemmOperands g(16, 9, 13, 1, true, 3);
  const size_t n = 9 * 16 * 13;
  ExactBuffer<float> sums(n);
  for (size_t i = 0; i < n; i++)
    sums.data()[i] = static_cast<float>(i);
  winograd_gemm(g.a.t, g.b.t, sums.t, 16, 9, 13, 8, 0, false);
  for (size_t i = 0; i < n; i++)
    ASSERT_EQ(sums.data()[i], static_cast<float>(i));
  for (size_t i = 0; i < n; i++)
    sums.data()[i] = NAN;
  winograd_gemm(g.a.t, g.b.t, sums.t, 16, 9, 13, 0, 0, true);
  // With k0 0 and no steps the sums are positive zeros. Comparing bits rejects both leftover NaNs
  // and negative zeros.
  for (size_t i = 0; i < n; i++)
    ASSERT_EQ(Bits(sums.data()[i]), 0u);
}

// ---------------------------------------------------------------------------
// The chain: packed kernels, transformed input, multiply, and an output
// transform in double give the convolution.

void CheckChain(const Variant& v, bool bf16, int M, int K, int w, int h, int ep) {
  SCOPED_TRACE(::testing::Message() << v.name << (bf16 ? " bf16" : " fp32") << " M "
                                    << M << " K " << K << " " << w << "x" << h
                                    << " ep " << ep);
  const int T = v.T, B = v.B();
  Planes p{w, h, K, testing::Uniform(static_cast<size_t>(w) * h * K, -1, 1, 21)};
  // The reference convolution reads p too, so it has to see the values that are left after
  // truncation; the error measured then comes from the arithmetic alone.
  if (bf16)
    for (float& x : p.v)
      x = Bf16ToFloat(Bf16Truncated(x));
  const std::vector<float> weights = testing::Uniform(static_cast<size_t>(M) * K * 9, -1, 1, 22);
  const int tw = v.tiles_per_row(w), th = v.tiles_per_row(h), N = tw * th;
  int TM, TN, TK;
  // Fills TM, TN and TK. The lines below replace the first and cap the other two, which keeps the
  // output tiles at one full block of 8 and the input tiles at no more than 12.
  choose_winograd_tiles(M, N, K, TM, TN, TK, 1);
  // Small tiles force several of each.
  TM = 8;
  TN = std::min(TN, 12);
  TK = std::min(TK, 8);
  // Rounded up, so the last tile in each direction may be short: M 13 gives output tiles of 8 and
  // 5. With TK at most 8, the K of 11 or 12 used below takes at least two slices, and so the
  // accumulating path runs.
  const int nm = (M + TM - 1) / TM, nn = (N + TN - 1) / TN, nk = (K + TK - 1) / TK;

  // Kernels: U = G g G^T in double, single precision, packed per tile.
  std::vector<ExactBuffer<float>> atiles;
  // The tiles are stored output tile first, then channel slice, and are found again at it * nk +
  // kt; the input tiles below use jt * nk + kt.
  for (int it = 0; it < nm; it++)
    for (int kt = 0; kt < nk; kt++) {
      const int P = std::min(TM, M - it * TM), Q = std::min(TK, K - kt * TK);
      ExactBuffer<float> scratch(static_cast<size_t>(P) * Q * B);
      for (int o = 0; o < P; o++)
        for (int r = 0; r < Q; r++)
          for (int a = 0; a < T; a++)
            for (int b = 0; b < T; b++) {
              double s = 0;
              for (int y = 0; y < 3; y++)
                for (int x = 0; x < 3; x++)
                  s += testing::WinogradG(T, a, y) *
                       weights[((static_cast<size_t>(it * TM + o) * K + kt * TK + r) * 3 + y) * 3 + x] *
                       testing::WinogradG(T, b, x);
              // Rounded to float only after the whole sum, so the kernel side adds hardly any
              // error. The element order b * T + a is that of the input transform; with a
              // different one the multiply would pair the wrong elements.
              scratch.data()[(static_cast<size_t>(o) * Q + r) * B + b * T + a] =
                  static_cast<float>(s);
            }
      atiles.emplace_back(static_cast<size_t>(B) * P * Q, P * Q, B);
      pack_winograd_kernel_tiles(scratch.t, atiles.back().t, B, P, Q);
    }
  // Input: transformed and packed per (N tile, K tile).
  ExactTensor in = MakeInput(p, ep, bf16);
  std::vector<ExactBuffer<float>> btiles;
  for (int jt = 0; jt < nn; jt++)
    for (int kt = 0; kt < nk; kt++) {
      const int j = jt * TN, J = std::min(TN, N - j), k = kt * TK, C = std::min(TK, K - k);
      ExactBuffer<float> scratch(static_cast<size_t>(B) * J * C);
      (bf16 ? v.bf16 : v.fp32)(in.t, scratch.t, j, J, k, C);
      btiles.emplace_back(static_cast<size_t>(B) * J * C, J * C, B);
      pack_winograd_input_tiles(scratch.t, btiles.back().t, B, J, C);
    }
  // Multiply and transform back.
  double worst = 0;
  for (int it = 0; it < nm; it++)
    for (int jt = 0; jt < nn; jt++) {
      const int P = std::min(TM, M - it * TM), j = jt * TN, J = std::min(TN, N - j);
      ExactBuffer<float> sums(static_cast<size_t>(P) * B * J);
      // The slices have to run in rising order: the first has k0 0 and starts the sums, the later
      // ones add to them. Odd slices use the split-load schedule, so one result mixes both.
      for (int kt = 0; kt < nk; kt++)
        winograd_gemm(atiles[it * nk + kt].t, btiles[jt * nk + kt].t, sums.t, B, P, J,
                      kt * TK, std::min(TK, K - kt * TK), kt % 2 == 1);
      int o0 = 0;
      for (int R : Blocks(P, 8)) {
        for (int o = o0; o < o0 + R; o++)
          for (int u = 0; u < J; u++) {
            const int tile = j + u, ty = tile / tw, tx = tile % tw;
            for (int r = 0; r < v.m; r++)
              for (int c = 0; c < v.m; c++) {
                const int oy = ty * v.m + r, ox = tx * v.m + c;
                // The last tiles can reach past the output. Width 17 gives 15 output columns, but
                // F(4,3) covers them with 4 tiles of 4, so column 15 does not exist and is
                // skipped.
                if (oy >= h - 2 || ox >= w - 2)
                  continue;
                double y = 0;
                // The output transform in double, with a for rows and b for columns. The position
                // in |sums| is the one GemmOperands::at describes: output block, element, tile,
                // output.
                for (int a = 0; a < T; a++)
                  for (int b = 0; b < T; b++)
                    y += testing::WinogradAT(T, r, a) *
                         sums.data()[static_cast<size_t>(o0) * B * J +
                                     (static_cast<size_t>(b * T + a) * J + u) * R + (o - o0)] *
                         testing::WinogradAT(T, c, b);
                double want = 0, scale = 0;
                const int out_channel = it * TM + o;
                for (int q = 0; q < K; q++)
                  for (int ky = 0; ky < 3; ky++)
                    for (int kx = 0; kx < 3; kx++) {
                      const double term =
                          weights[((static_cast<size_t>(out_channel) * K + q) * 3 + ky) * 3 + kx] *
                          static_cast<double>(p.at(q, oy + ky, ox + kx));
                      want += term;
                      scale += fabs(term);
                    }
                // The error is relative to one plus the sum of absolute terms, so outputs that
                // cancel to nearly zero are not judged too strictly. One worst value is kept for
                // the whole case and checked at the end.
                worst = std::max(worst, fabs(y - want) / (1 + scale));
              }
          }
        o0 += R;
      }
    }
  // Single-precision Winograd error grows with the tile: F(6,3) has the
  // largest transform constants.
  EXPECT_LT(worst, T == 8 ? 2e-4 : 2e-5);
}

TEST(WinogradChainTest, GivesTheConvolution) {
  CpuProfile cpu(262144, 1);
  for (const Variant& v : kVariants)
    for (bool bf16 : {false, true}) {
      // M 13 makes output tiles of 8 and 5, and 12 channels fill three packed channels of 4. The
      // second call takes unpacked input with 11 channels, a count that 4 does not divide, and
      // leaves a last output tile of one.
      CheckChain(v, bf16, 13, 12, 17, 11, 4);
      CheckChain(v, bf16, 9, 11, 14, 9, 1);
    }
}

}  // namespace
}  // namespace qvex
