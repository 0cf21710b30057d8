// The generic int8 convolution kernels: the packed layouts against
// hand-written bytes, the fixed-geometry input packers against the general
// one byte for byte, and both convolution roads against a plain convolution
// in 64-bit sums over inputs that end at a guard page.
#include "qvex/layer/arm/convolution_int8_kernels.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/cpu.h"
#include "qvex/layer/arm/conv_kernels_testing.h"
#include "qvex/layer/arm/convolution_kernels.h"
#include "qvex/layer/arm/winograd_kernels.h"
#include "qvex/testing/failing_allocator.h"

namespace qvex {
namespace {

using testing::CpuProfile;
using testing::ExactTensor;

// How Value fills inputs and weights: kRandom covers the whole int8 range, kPositions gives a
// fixed pattern in which neighbouring bytes differ, and kExtreme repeats values at the ends of the
// range.
enum class Data { kRandom, kPositions, kExtreme };

// Planar padded input values [p][y][x] and weights [q][p][k].
struct Problem {
  // W and H are the size after padding, so the kernels are expected to add no border of their own.
  int cin, cout, kw, kh, sx, sy, dx, dy, W, H;
  std::vector<int8_t> in, w;
  // Counts the places where the dilated kernel still fits whole. Width 11 with kernel 5, stride 2
  // and dilation 1 gives (11 - 4 - 1) / 2 + 1 = 4 outputs. The kernel must fit at least once.
  int outw() const { return (W - dx * (kw - 1) - 1) / sx + 1; }
  int outh() const { return (H - dy * (kh - 1) - 1) / sy + 1; }
};

// Just kRandom draws from rng; the two other patterns depend on the index i alone, so the seed has
// no effect on them.
int8_t Value(Data data, std::mt19937& rng, size_t i) {
  switch (data) {
    case Data::kPositions:
      // 37 shares no factor with 255, so 255 consecutive indices give 255 different values from
      // -127 to 127. Index 1 gives 37 - 127 = -90, and index 7 gives 259 % 255 - 127 = -123.
      return static_cast<int8_t>(static_cast<int>(i * 37 % 255) - 127);
    case Data::kExtreme: {
      // Two products of -128 by -128 already sum to 32768, one more than an int16 holds. That
      // value therefore stands in the pattern three times out of six, twice side by side.
      static const int8_t kEdges[] = {-128, 127, -127, -128, -128, 127};
      return kEdges[i % 6];
    }
    case Data::kRandom:
      break;
  }
  // Shifting 0..255 down by 128 includes -128, the value whose negation does not fit in an int8.
  return static_cast<int8_t>(static_cast<int>(rng() % 256) - 128);
}

// Fills the inputs first and the weights second from one generator, so for kRandom the weights
// depend on how many input values were drawn before them.
Problem MakeProblem(int cin,
                    int cout,
                    int kw,
                    int kh,
                    int sx,
                    int sy,
                    int dx,
                    int dy,
                    int W,
                    int H,
                    Data data,
                    unsigned seed) {
  Problem p{cin, cout, kw, kh, sx, sy, dx, dy, W, H, {}, {}};
  std::mt19937 rng(seed);
  // The cast to size_t comes first so that the whole product is computed in that type rather than
  // in int.
  p.in.resize(static_cast<size_t>(cin) * W * H);
  p.w.resize(static_cast<size_t>(cout) * cin * kw * kh);
  for (size_t i = 0; i < p.in.size(); i++)
    p.in[i] = Value(data, rng, i);
  // The index is remapped so that the fixed patterns do not line up with the inputs. For kExtreme,
  // i * 5 + 1 walks the six edge values backwards: 127, -128, 127, -128, -128, -127.
  for (size_t i = 0; i < p.w.size(); i++)
    p.w[i] = Value(data, rng, i * 5 + 1);
  return p;
}

// The input with elempack |ep| in a buffer that ends with its last byte.
std::unique_ptr<ExactTensor> Input(const Problem& p, int ep) {
  // The element size in bytes equals ep because each lane is one int8. cin must be a multiple of
  // ep, as cin / ep would otherwise drop the last channels.
  auto t = std::make_unique<ExactTensor>(3, p.W, p.H, p.cin / ep,
                                         static_cast<size_t>(ep), ep);
  // Channel c goes to packed channel c / ep, lane c % ep. With ep 8, channel 11 becomes lane 3 of
  // packed channel 1.
  for (int c = 0; c < p.cin; c++)
    for (int i = 0; i < p.W * p.H; i++)
      t->t.channel_ptr<int8_t>(c / ep)[i * ep + c % ep] =
          p.in[static_cast<size_t>(c) * p.W * p.H + i];
  return t;
}

// Copies the weights unchanged into a flat 1-D tensor in [q][p][k] order, the form that the
// packing functions and the Winograd kernel transform take as their source.
Tensor WeightTensor(const Problem& p) {
  Tensor t;
  t.create_1d(static_cast<int>(p.w.size()), 1u, nullptr);
  memcpy(t.data, p.w.data(), p.w.size());
  return t;
}

// The reference result, in order of output channel, then row, then column. Sums returns the same
// order, so the two vectors can be compared directly.
std::vector<int64_t> Naive(const Problem& p) {
  const int outw = p.outw(), outh = p.outh(), maxk = p.kw * p.kh;
  std::vector<int64_t> out;
  for (int m = 0; m < p.cout; m++)
    for (int y = 0; y < outh; y++)
      for (int x = 0; x < outw; x++) {
        // 64 bits keep the reference exact, so an overflow in the 32-bit sums of the tested code
        // shows up as a difference.
        int64_t s = 0;
        for (int c = 0; c < p.cin; c++)
          for (int ky = 0; ky < p.kh; ky++)
            for (int kx = 0; kx < p.kw; kx++) {
              // Stride moves the kernel's origin and dilation spreads its taps. The kernel is
              // applied unflipped, with tap (0, 0) on the top left pixel of the window.
              const int iy = y * p.sy + ky * p.dy;
              const int ix = x * p.sx + kx * p.dx;
              s += static_cast<int64_t>(
                       p.in[(static_cast<size_t>(c) * p.H + iy) * p.W + ix]) *
                   p.w[(static_cast<size_t>(m) * p.cin + c) * maxk + ky * p.kw +
                       kx];
            }
        out.push_back(s);
      }
  return out;
}

// Unpacks a sums tensor of any elempack into Naive's order, widened to 64 bits. Channel m sits in
// packed channel m / e, lane m % e: with e 4, channel 6 is lane 2 of packed channel 1. cstep
// counts packed elements, hence the factor e.
std::vector<int64_t> Sums(const Tensor& top, int M) {
  std::vector<int64_t> out;
  const int e = top.elempack;
  for (int m = 0; m < M; m++)
    for (int n = 0; n < top.w * top.h; n++)
      out.push_back(static_cast<const int32_t*>(
          top.data)[static_cast<size_t>(m / e) * top.cstep * e +
                    static_cast<size_t>(n) * e + m % e]);
  return out;
}

// A sums tensor filled with a sentinel, so unwritten sums show.
Tensor SumsTensor(const Problem& p, int e) {
  // Each element holds e 32-bit sums, so its size is 4 * e bytes, and p.cout must be a multiple of
  // e for every output channel to have a place.
  Tensor top;
  top.create_3d_packed(p.outw(), p.outh(), p.cout / e, 4u * e, e, nullptr);
  for (size_t i = 0; i < top.total() * e; i++)
    top.ptr<int32_t>()[i] = 0x5a5a5a5a;
  return top;
}

// ---------------------------------------------------------------------------
// Layouts

TEST(Int8ConvLayouts, DirectWeightsFollowTheBlocks) {
  // 9 inputs (blocks 8, 1), 14 outputs (blocks 8, 4, 2), 3x3.
  const int cin = 9, cout = 14, maxk = 9;
  // The remainder stays within 0..250, so the code runs from -125 to 125 and the cast loses
  // nothing.
  auto code = [](int q, int p, int k) {
    return static_cast<int8_t>((q * 9 + p + k * 11) % 251 - 125);
  };
  Tensor w;
  w.create_1d(cin * cout * maxk, 1u, nullptr);
  for (int q = 0; q < cout; q++)
    for (int p = 0; p < cin; p++)
      for (int k = 0; k < maxk; k++)
        w.ptr<int8_t>()[(q * cin + p) * maxk + k] = code(q, p, k);
  Tensor packed;
  ASSERT_EQ(pack_conv_weights_int8(w, packed, cin, cout, maxk, nullptr), 0);
  // w counts kernel positions, h the input blocks (8 and 1), and c the output blocks (8, 4 and 2).
  EXPECT_EQ(packed.w, 9);
  EXPECT_EQ(packed.h, 2);
  EXPECT_EQ(packed.c, 3);
  // Each cell has the size of the largest block, 8 outputs by 8 inputs. Smaller blocks fill just
  // the front of their cell, so the offsets below step by 64 whatever the block.
  EXPECT_EQ(packed.elemsize, 64u);
  EXPECT_EQ(packed.elempack, 64);
  const int8_t* b0 = packed.channel_ptr<const int8_t>(0);
  // Two neighbouring inputs of one output lie side by side, followed by the same two inputs of the
  // next output.
  EXPECT_EQ(b0[0], code(0, 0, 0));
  EXPECT_EQ(b0[1], code(0, 1, 0));
  EXPECT_EQ(b0[2], code(1, 0, 0));
  EXPECT_EQ(b0[3], code(1, 1, 0));
  // Pair 2-3 of output block 8 starts after 8 lanes x 2 bytes.
  EXPECT_EQ(b0[16], code(0, 2, 0));
  // Input block 1 (the single channel 8), position 4, of output block 4.
  const int8_t* cell = packed.channel_ptr<const int8_t>(1) + (9 + 4) * 64;
  // Channel 8 has no partner to pair with, so the cell holds a single byte per output.
  for (int j = 0; j < 4; j++)
    EXPECT_EQ(cell[j], code(8 + j, 8, 4)) << j;
  // Output block 2, input block 0, position 8, pair 6-7.
  const int8_t* last = packed.channel_ptr<const int8_t>(2) + 8 * 64 + 3 * 4;
  // Two outputs by two inputs make 4 bytes a pair, so pair 6-7, the fourth, starts at byte 12 of
  // the cell.
  EXPECT_EQ(last[0], code(12, 6, 8));
  EXPECT_EQ(last[1], code(12, 7, 8));
  EXPECT_EQ(last[2], code(13, 6, 8));
  EXPECT_EQ(last[3], code(13, 7, 8));
}

TEST(Int8ConvLayouts, GemmWeightsPairColumnsAndEndOddColumnsAlone) {
  // A[q][p] = 10 q + p, 3 x 3, one tile: rows 0-1 as a block of 2, row 2
  // alone; column pair 0-1, then column 2 by itself.
  Tensor w;
  w.create_1d(9, 1u, nullptr);
  for (int q = 0; q < 3; q++)
    for (int p = 0; p < 3; p++)
      w.ptr<int8_t>()[q * 3 + p] = static_cast<int8_t>(10 * q + p);
  Tensor packed;
  ASSERT_EQ(pack_conv_gemm_weights_int8(w, packed, 3, 3, 1, 1, 1, 1, nullptr),
            0);
  // Rows 0-1 give 0 1 and 10 11 for the column pair, then 2 and 12 for the odd column. Row 2
  // follows on its own as 20 21 and 22.
  const int8_t expected[] = {0, 1, 10, 11, 2, 12, 20, 21, 22};
  EXPECT_EQ(memcmp(packed.data, expected, sizeof(expected)), 0);
}

TEST(Int8ConvLayouts, GemmWeightsTakeTheChannelGroupOrderOfElempack8) {
  // 16 inputs by 8, 1x1 kernel: column t is input t; with a 2x1 kernel
  // column t of group g is input 8 g + t % 8 at position (t / 8) % 2.
  Tensor w;
  const int cin = 16, maxk = 2;
  w.create_1d(cin * maxk, 1u, nullptr);
  for (int p = 0; p < cin; p++)
    for (int k = 0; k < maxk; k++)
      w.ptr<int8_t>()[p * maxk + k] = static_cast<int8_t>(p * 4 + k);
  Tensor packed;
  ASSERT_EQ(pack_conv_gemm_weights_int8(w, packed, cin, 1, 2, 1, 8, 1, nullptr),
            0);
  const int8_t* a = packed.ptr<const int8_t>();
  // With a single output row there is nothing to interleave, so the packed bytes follow the K
  // order directly.
  for (int t = 0; t < cin * maxk; t++) {
    // K runs over the 8 lanes first, then the kernel positions, then the channel groups. Column 19
    // is input 19 / 16 * 8 + 3 = 11 at position 19 / 8 % 2 = 0, so its byte is 44.
    const int p = t / 16 * 8 + t % 8;
    const int k = t / 8 % 2;
    EXPECT_EQ(a[t], p * 4 + k) << t;
  }
}

TEST(Int8ConvLayouts, InputTilePairsKAndEndsOddKAlone) {
  // One channel 1 2 3 4, kernel 2x1: columns 0-1 as a block of 2 (K pair
  // 0-1), then column 2 alone.
  ExactTensor in(3, 4, 1, 1, 1u, 1);
  for (int i = 0; i < 4; i++)
    in.t.ptr<int8_t>()[i] = static_cast<int8_t>(i + 1);
  int8_t out[6] = {};
  Tensor tile = Tensor::create_external(out, 2, 6, 1, 1, 1, 1u, 1);
  // The numbers after the tile are the first column, the column count, the first K index and the
  // depth, followed by kernel, dilation and stride. Column j covers pixels j and j + 1, so the
  // bytes are 1 2, 2 3 and 3 4.
  pack_conv_gemm_input_tile_int8(in.t, tile, 0, 3, 0, 2, 2, 1, 1, 1, 1, 1);
  const int8_t expected[] = {1, 2, 2, 3, 3, 4};
  EXPECT_EQ(memcmp(out, expected, 6), 0);
  // K index 1 alone: one byte per column.
  int8_t odd[3] = {};
  Tensor odd_tile = Tensor::create_external(odd, 2, 3, 1, 1, 1, 1u, 1);
  // K index 1 is the kernel's second tap, so column j reads pixel j + 1. A start of 1 also shows
  // that K groups are counted from the tile's own start, not from K index 0.
  pack_conv_gemm_input_tile_int8(in.t, odd_tile, 0, 3, 1, 1, 2, 1, 1, 1, 1, 1);
  const int8_t expected_odd[] = {2, 3, 4};
  EXPECT_EQ(memcmp(odd, expected_odd, 3), 0);
}

struct Fixed {
  const char* name;
  int k, s;
  // The same arguments as the general packer up to the depth. Kernel and stride are fixed by the
  // function itself.
  void (*pack)(const Tensor&, Tensor&, int, int, int, int);
};

TEST(Int8ConvLayouts, FixedGeometryPackersWriteWhatTheGeneralOneWrites) {
  const Fixed fixed[] = {
      {"1x1s2", 1, 2, pack_conv_gemm_input_tile_int8_1x1s2},
      {"3x3s1", 3, 1, pack_conv_gemm_input_tile_int8_3x3s1},
      {"3x3s2", 3, 2, pack_conv_gemm_input_tile_int8_3x3s2},
      {"5x5s1", 5, 1, pack_conv_gemm_input_tile_int8_5x5s1},
      {"5x5s2", 5, 2, pack_conv_gemm_input_tile_int8_5x5s2},
      {"7x7s2", 7, 2, pack_conv_gemm_input_tile_int8_7x7s2},
  };
  for (const Fixed& f : fixed) {
    for (int ep : {1, 8}) {
      // Output width 5 puts blocks across rows; width 1 makes every column
      // its own row.
      for (int outw : {5, 1}) {
        const int cin = ep == 8 ? 16 : 3;
        // The smallest width that gives outw outputs: kernel 3 with stride 2 and outw 5 needs 4 *
        // 2 + 3 = 11.
        const int W = (outw - 1) * f.s + f.k;
        // At stride 1 the extra row adds one more output row. At stride 2 it is left over, and a
        // packer must not take it for output.
        const int H = W + 1;
        // The fixed pattern gives nearby pixels different values, so a byte fetched from a
        // neighbouring place shows as a mismatch.
        Problem p = MakeProblem(cin, 1, f.k, f.k, f.s, f.s, 1, 1, W, H,
                                Data::kPositions, 1);
        auto in = Input(p, ep);
        const int N = p.outw() * p.outh();
        const int K = cin * f.k * f.k;
        const int js[] = {0, 1, 3, N - 1};
        // Starts of 1 and 9 fall inside a K pair, 4 falls inside a group of 8 channels and 8 on
        // its edge. K - 3 reaches the last K indices. Starts and depths that do not fit are
        // skipped below.
        const int ks[] = {0, 1, 4, 8, 9, K - 3};
        for (int j : js)
          for (int cols : {1, 2, 3, 7, 8, 13, N})
            for (int k : ks)
              for (int depth : {1, 2, 3, 5, 12, K}) {
                // The lists are shared by all the geometries, and small ones have few columns:
                // outw 1 with stride 2 leaves N at 1. Such ranges lie outside the packer's valid
                // input.
                if (j < 0 || j + cols > N || k < 0 || k + depth > K)
                  continue;
                SCOPED_TRACE(std::string(f.name) + " ep " + std::to_string(ep) +
                             " outw " + std::to_string(outw) + " j " +
                             std::to_string(j) + " cols " +
                             std::to_string(cols) + " k " + std::to_string(k) +
                             " depth " + std::to_string(depth));
                // A tile is dense: one byte for each column and K index, with no padding after odd
                // columns or an odd depth.
                const size_t bytes = static_cast<size_t>(cols) * depth;
                // Both buffers start with the same filler and have 8 bytes past the tile, so
                // comparing them whole also covers the tail. The loop after it rules out that both
                // packers overran alike.
                std::vector<int8_t> a(bytes + 8, 0x33), b(bytes + 8, 0x33);
                Tensor ta = Tensor::create_external(
                    a.data(), 2, static_cast<int>(bytes), 1, 1, 1, 1u, 1);
                Tensor tb = Tensor::create_external(
                    b.data(), 2, static_cast<int>(bytes), 1, 1, 1, 1u, 1);
                f.pack(in->t, ta, j, cols, k, depth);
                // The general packer with a dilation the member ignores for
                // 1x1.
                const int d = f.k == 1 ? 2 : 1;
                pack_conv_gemm_input_tile_int8(in->t, tb, j, cols, k, depth,
                                               f.k, f.k, d, d, f.s, f.s);
                ASSERT_EQ(a, b);
                // Nothing past the tile.
                for (size_t i = bytes; i < bytes + 8; i++)
                  ASSERT_EQ(a[i], 0x33);
              }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Sums

struct SumCase {
  // W and H are the padded input size, and ep and sum_ep are the elempack of the input and of the
  // sums. cin must be divisible by ep and cout by sum_ep.
  const char* name;
  int cin, cout, kw, kh, sx, sy, dx, dy, W, H;
  int ep, sum_ep;
  Data data;
  int l2;  // level-2 cache bytes: small values split K and N into tiles
};

std::string Describe(const SumCase& c) {
  char s[200];
  // The size limit makes a longer description end early instead of running past the buffer.
  snprintf(s, sizeof(s),
           "%s: %d->%d k %dx%d s %dx%d d %dx%d in %dx%d ep %d sums %d l2 %d",
           c.name, c.cin, c.cout, c.kw, c.kh, c.sx, c.sy, c.dx, c.dy, c.W, c.H,
           c.ep, c.sum_ep, c.l2);
  return s;
}

// Values follow the field order of SumCase. The second row, for instance, has 13 inputs and a 1x1
// kernel, so K is 13; its 7 outputs are the rows, and a 7 by 1 input gives 7 columns.
const SumCase kSumCases[] = {
    {"1x1 single", 1, 1, 1, 1, 1, 1, 1, 1, 3, 2, 1, 1, Data::kRandom, 262144},
    {"rows 7 cols 7 depth 13", 13, 7, 1, 1, 1, 1, 1, 1, 7, 1, 1, 1,
     Data::kRandom, 262144},
    {"depth 2", 2, 3, 1, 1, 1, 1, 1, 1, 5, 3, 1, 1, Data::kPositions, 262144},
    {"depth 3 and 5", 1, 9, 3, 1, 1, 1, 1, 1, 6, 2, 1, 1, Data::kRandom,
     262144},
    {"depth 5", 5, 4, 1, 1, 1, 1, 1, 1, 9, 1, 1, 4, Data::kExtreme, 262144},
    {"3x3 9->14", 9, 14, 3, 3, 1, 1, 1, 1, 7, 6, 1, 1, Data::kRandom, 262144},
    {"rows 12 by 4", 5, 12, 3, 3, 1, 1, 1, 1, 6, 5, 1, 4, Data::kRandom,
     262144},
    {"3x3 d2 by 8", 16, 16, 3, 3, 1, 1, 2, 2, 9, 8, 8, 8, Data::kRandom,
     262144},
    {"5x5 s2", 17, 3, 5, 5, 2, 2, 1, 1, 11, 9, 1, 1, Data::kRandom, 262144},
    {"7x7 s1", 8, 8, 7, 7, 1, 1, 1, 1, 9, 8, 8, 8, Data::kRandom, 262144},
    {"7x7 s2", 3, 4, 7, 7, 2, 2, 1, 1, 12, 11, 1, 4, Data::kRandom, 262144},
    {"3x1 stride 2x1", 4, 5, 3, 1, 2, 1, 1, 1, 9, 4, 1, 1, Data::kRandom,
     262144},
    {"1x1 s2 d2", 8, 8, 1, 1, 2, 2, 2, 2, 7, 5, 8, 4, Data::kRandom, 262144},
    {"extreme 64->64", 64, 64, 3, 3, 1, 1, 1, 1, 6, 5, 8, 8, Data::kExtreme,
     262144},
    {"extreme by 1", 17, 2, 3, 3, 1, 1, 1, 1, 5, 5, 1, 1, Data::kExtreme,
     262144},
    // K = 72 in tiles of 12: K tiles end inside groups of 8.
    {"split K by 8", 8, 16, 3, 3, 1, 1, 1, 1, 10, 7, 8, 8, Data::kRandom, 128},
    {"split K odd", 5, 9, 3, 3, 2, 1, 1, 2, 11, 9, 1, 1, Data::kPositions, 128},
    {"split everything", 16, 24, 5, 5, 1, 1, 1, 1, 12, 9, 8, 8, Data::kRandom,
     2048},
    // Runs of neighbouring pixels: 12 then 8 over 9 kernel steps (odd),
    // and 12, 12 over a single step into an unpacked output.
    {"runs 12 + 8, 9 steps", 8, 8, 3, 3, 1, 1, 1, 1, 12, 4, 8, 8,
     Data::kPositions, 262144},
    {"runs 12 + 12, 1 step", 8, 16, 1, 1, 1, 1, 1, 1, 6, 4, 8, 1,
     Data::kExtreme, 262144},
};

// Runs each case down both roads from the same input and weights. Each road gets its own packed
// weights and its own sentinel-filled sums, so neither can pass on what the other left behind.
TEST(Int8ConvSums, DirectAndMatrixMultiplyEqualA64BitConvolution) {
  for (const SumCase& c : kSumCases) {
    SCOPED_TRACE(Describe(c));
    // Must stay alive through both the weight packing and the multiply: tile sizes depend on the
    // cache size, and the two steps have to agree on them.
    CpuProfile cpu(c.l2, 1);
    const Problem p = MakeProblem(c.cin, c.cout, c.kw, c.kh, c.sx, c.sy, c.dx,
                                  c.dy, c.W, c.H, c.data, 7);
    const std::vector<int64_t> expected = Naive(p);
    auto in = Input(p, c.ep);
    const Tensor w = WeightTensor(p);

    Tensor direct_weights;
    ASSERT_EQ(pack_conv_weights_int8(w, direct_weights, c.cin, c.cout,
                                     c.kw * c.kh, nullptr),
              0);
    Tensor direct = SumsTensor(p, c.sum_ep);
    // The direct road returns nothing and takes neither an Option nor a thread count, so there is
    // no status to check.
    conv_packed_int8(in->t, direct, direct_weights, c.kw, c.kh, c.dx, c.dy,
                     c.sx, c.sy);
    EXPECT_EQ(Sums(direct, c.cout), expected) << "direct";

    Tensor gemm_weights;
    // The weights are given the elempack of the input because it sets the order of the K columns.
    // Weights packed for one elempack would meet the wrong inputs under another.
    ASSERT_EQ(pack_conv_gemm_weights_int8(w, gemm_weights, c.cin, c.cout, c.kw,
                                          c.kh, c.ep, 1, nullptr),
              0);
    Tensor gemm = SumsTensor(p, c.sum_ep);
    Option opt;
    ASSERT_EQ(conv_gemm_int8(in->t, gemm, gemm_weights, c.kw, c.kh, c.dx, c.dy,
                             c.sx, c.sy, 1, opt),
              0);
    EXPECT_EQ(Sums(gemm, c.cout), expected) << "gemm";
  }
}

TEST(Int8ConvSums, SplittingKChangesNoSum) {
  // The same layer with one K tile and with many.
  const Problem p =
      MakeProblem(24, 16, 3, 3, 1, 1, 1, 1, 8, 8, Data::kRandom, 11);
  // 24 inputs by a 3x3 kernel make K 216, and an 8 by 8 input gives 36 output columns.
  auto in = Input(p, 8);
  const Tensor w = WeightTensor(p);
  std::vector<int64_t> results[2];
  const int l2s[2] = {262144, 256};
  for (int i = 0; i < 2; i++) {
    // Lives for one pass of the loop, so the weights of each pass are packed and multiplied under
    // the same cache size.
    CpuProfile cpu(l2s[i], 1);
    int TM, TN, TK;
    choose_conv_gemm_tiles_int8(16, 36, 24 * 9, TM, TN, TK, 1);
    // Proves that the setup does what the test relies on: one K tile with the large cache and
    // several with the small one. Without it, the equal sums below could come from two identical
    // runs.
    EXPECT_EQ(TK < 24 * 9, i == 1) << TK;
    Tensor gw;
    ASSERT_EQ(pack_conv_gemm_weights_int8(w, gw, 24, 16, 3, 3, 8, 1, nullptr),
              0);
    Tensor top = SumsTensor(p, 8);
    ASSERT_EQ(conv_gemm_int8(in->t, top, gw, 3, 3, 1, 1, 1, 1, 1, Option()), 0);
    results[i] = Sums(top, 16);
  }
  EXPECT_EQ(results[0], results[1]);
  // Comparing the two runs alone would accept the same error in both, so one of them is also held
  // against the reference.
  EXPECT_EQ(results[0], Naive(p));
}

TEST(Int8ConvSums, OneKTileNeedsNoPartialSums) {
  // K = 72 fits one K tile: the packed input tiles are the only workspace.
  const Problem p =
      MakeProblem(8, 16, 3, 3, 1, 1, 1, 1, 7, 6, Data::kRandom, 4);
  auto in = Input(p, 8);
  Tensor gw;
  ASSERT_EQ(pack_conv_gemm_weights_int8(WeightTensor(p), gw, 8, 16, 3, 3, 8, 1,
                                        nullptr),
            0);
  // Serves one request and refuses later ones. A separate buffer for partial sums would be a
  // second request, and the call would then fail.
  testing::FailingAllocator one(1);
  Option opt;
  opt.workspace_allocator = &one;
  Tensor top = SumsTensor(p, 8);
  ASSERT_EQ(conv_gemm_int8(in->t, top, gw, 3, 3, 1, 1, 1, 1, 1, opt), 0);
  EXPECT_EQ(one.requests(), 1);
  EXPECT_EQ(Sums(top, 16), Naive(p));
}

TEST(Int8ConvSums, RefusedWorkspacesGiveMinus100AndLeaveTheSums) {
  // The small cache splits K, which is 8 * 9 = 72 here. That makes the partial sums a second
  // workspace whose refusal can be tested.
  CpuProfile cpu(128, 1);
  const Problem p = MakeProblem(8, 8, 3, 3, 1, 1, 1, 1, 6, 6, Data::kRandom, 3);
  auto in = Input(p, 8);
  Tensor gw;
  ASSERT_EQ(pack_conv_gemm_weights_int8(WeightTensor(p), gw, 8, 8, 3, 3, 8, 1,
                                        nullptr),
            0);
  // The first allocator refuses the very first request, the one for the input tiles. The second
  // serves that one and refuses the request for partial sums.
  testing::FailingAllocator refuse_b(0), refuse_partial(1);
  int served = 0;
  for (testing::FailingAllocator* a : {&refuse_b, &refuse_partial}) {
    Option opt;
    opt.workspace_allocator = a;
    Tensor top = SumsTensor(p, 8);
    EXPECT_EQ(conv_gemm_int8(in->t, top, gw, 3, 3, 1, 1, 1, 1, 1, opt), -100);
    // 8 channels of 4 by 4 outputs must all still hold the sentinel, so a failed call has written
    // no sums at all.
    EXPECT_EQ(Sums(top, 8), std::vector<int64_t>(8 * 16, 0x5a5a5a5a));
    // Refused requests are counted too: 1 for the first allocator and 2 for the second. This shows
    // that the call stopped at the refusal instead of asking again.
    EXPECT_EQ(a->requests(), ++served);
  }
}

// ---------------------------------------------------------------------------
// Winograd

struct WinogradCase {
  const char* name;
  // K and M are the input and output channel counts, and OW and OH are the output size. The test
  // adds 2 to each side for the 3x3 kernel.
  int K, M, OW, OH, ep, sum_ep;
  Data data;
  int l2;
};

// Sizes are chosen against both tile widths. A 5 by 5 output overhangs tiles of 2 as well as tiles
// of 4, and 16 by 12 makes 8 * 6 = 48 tiles with F(2,3) but 4 * 3 = 12 with F(4,3).
const WinogradCase kWinogradCases[] = {
    {"K 8 M 8, 5x5 overhangs", 8, 8, 5, 5, 1, 8, Data::kRandom, 262144},
    {"K 9 M 12", 9, 12, 6, 3, 1, 4, Data::kRandom, 262144},
    {"K 11 M 15", 11, 15, 7, 9, 1, 1, Data::kPositions, 262144},
    {"K 16 by 8", 16, 16, 8, 4, 8, 8, Data::kRandom, 262144},
    {"extreme K 16 M 15", 16, 15, 6, 5, 1, 1, Data::kExtreme, 262144},
    {"extreme by 8", 24, 8, 3, 2, 8, 8, Data::kExtreme, 262144},
    {"12 tiles and more", 16, 16, 16, 12, 8, 8, Data::kRandom, 262144},
    {"extreme, 12 tiles", 8, 15, 16, 13, 1, 1, Data::kExtreme, 262144},
    {"split K, N and M", 24, 20, 9, 7, 8, 4, Data::kRandom, 128},
    {"split K by 1", 19, 9, 5, 6, 1, 1, Data::kRandom, 128},
};

TEST(Int8Winograd, BothVariantsEqualA64BitConvolution) {
  for (const WinogradCase& c : kWinogradCases) {
    for (int f43 = 0; f43 < 2; f43++) {
      SCOPED_TRACE(std::string(c.name) + (f43 ? " F(4,3)" : " F(2,3)"));
      CpuProfile cpu(c.l2, 1);
      const Problem p = MakeProblem(c.K, c.M, 3, 3, 1, 1, 1, 1, c.OW + 2,
                                    c.OH + 2, c.data, 31);
      // Rows with a small cache exist to split K, so the test first checks that the chosen K tile
      // really is shorter than K.
      if (c.l2 < 1024) {
        int TM, TN, TK;
        choose_winograd_tiles_int8(c.M, 1, c.K, TM, TN, TK, 1);
        EXPECT_LT(TK, c.K);
      }
      auto in = Input(p, c.ep);
      Tensor kernels;
      // The kernel transform and the convolution must be given the same variant flag, because the
      // flag decides how many transformed values a tile has: 16 for F(2,3) and 36 for F(4,3).
      ASSERT_EQ(winograd_transform_kernel_int8(WeightTensor(p), kernels, c.K,
                                               c.M, f43 != 0, 1, nullptr),
                0);
      Tensor top = SumsTensor(p, c.sum_ep);
      ASSERT_EQ(winograd_conv_int8(in->t, top, kernels, f43 != 0, 1, Option()),
                0);
      EXPECT_EQ(Sums(top, c.M), Naive(p));
    }
  }
}

TEST(Int8Winograd, F43DividesExactlyWhereAFloatReciprocalTruncates) {
  // Inputs all -127; each output's 144 weights are 129 x -128, one 1 and
  // zeros, so every sum is -127 x -16511 = 2096897, where sum x 576 times
  // the float nearest 1 / 576 truncates to a neighbour. Every channel block
  // (8, 4, 2, 1) must still be exact.
  Problem p = MakeProblem(16, 15, 3, 3, 1, 1, 1, 1, 6, 6, Data::kRandom, 1);
  // Replaces the random values from MakeProblem, which serves here just to set the sizes.
  std::fill(p.in.begin(), p.in.end(), -127);
  // 144 is 16 inputs by 9 kernel positions. The weights of one output add up to 129 * -128 + 1 =
  // -16511.
  for (int q = 0; q < 15; q++)
    for (int i = 0; i < 144; i++)
      p.w[q * 144 + i] = i < 129 ? -128 : i == 129 ? 1 : 0;
  const int32_t sum = 2096897;
  const float r = 1.f / 576.f;
  // Checks that the chosen sum is a hard one, since the test would show nothing if the float road
  // got it right. The product 1207812672 still fits in 32 bits, but it is 64 * 18872073, and that
  // factor needs 25 bits while a float holds 24.
  EXPECT_NE(static_cast<int32_t>(static_cast<float>(sum * 576) * r), sum);
  auto in = Input(p, 1);
  Tensor kernels;
  ASSERT_EQ(winograd_transform_kernel_int8(WeightTensor(p), kernels, 16, 15,
                                           true, 1, nullptr),
            0);
  Tensor top = SumsTensor(p, 1);
  ASSERT_EQ(winograd_conv_int8(in->t, top, kernels, true, 1, Option()), 0);
  // 15 channels of 4 by 4 outputs. 15 splits into 8 + 4 + 2 + 1, so each block size has to divide
  // exactly.
  EXPECT_EQ(Sums(top, 15), std::vector<int64_t>(15 * 16, sum));
  EXPECT_EQ(Naive(p), std::vector<int64_t>(15 * 16, sum));
}

TEST(Int8Winograd, InputScratchGroupsChannelsByEightTwoAndOne) {
  // F(2,3), J 2, Q 11: channels 0-7 at r 16 + jj 8 + c, 8-9 at 256 + r 4 +
  // jj 2 + c, 10 at 320 + r 2 + jj. One non-zero pixel per probed channel
  // shows where its values land.
  struct Probe {
    // first is where the channel's group starts, stride the number of channels in the group, and
    // lane the channel's place within it. Channel 9 is lane 1 of the pair 8-9, which starts at 8 *
    // 16 * 2 = 256.
    int channel, first, stride, lane;
  } probes[] = {{3, 0, 8, 3}, {9, 256, 2, 1}, {10, 320, 1, 0}};
  for (const Probe& pr : probes) {
    SCOPED_TRACE(pr.channel);
    // A 6 by 4 input gives 4 by 2 outputs, which is two F(2,3) tiles side by side.
    ExactTensor in(3, 6, 4, 11, 1u, 1);
    // Pixel (1, 1) belongs to the first tile alone, as the second one starts at x = 2.
    in.t.channel_ptr<int8_t>(pr.channel)[1 * 6 + 1] = 5;
    // 16 positions by 2 tiles by 11 channels make 352 values. The 4 after them are guards.
    std::vector<int16_t> scratch(352 + 4, 0x7777);
    Tensor st = Tensor::create_external(scratch.data(), 1, 352, 1, 1, 1, 2u, 1);
    transform_winograd23_input_int8(in.t, st, 0, 2, 0, 11);
    int nonzero = 0;
    for (int i = 0; i < 352; i++) {
      if (scratch[i] == 0)
        continue;
      nonzero++;
      const int rel = i - pr.first;
      ASSERT_GE(rel, 0) << i;
      // Within the group: r J p + jj p + c, so the lane is rel mod p.
      const int p = pr.stride == 8 ? 8 : pr.stride == 2 ? 2 : 1;
      // The group takes 16 positions by 2 tiles by p channels, so this bound catches a value that
      // spills into the next group.
      ASSERT_LT(rel, 16 * 2 * p) << i;
      EXPECT_EQ(rel % p, pr.lane) << i;
    }
    // The loop checks just the non-zero entries, so with an all-zero scratch it would pass without
    // testing anything.
    EXPECT_GT(nonzero, 0);
    for (int i = 352; i < 356; i++)
      EXPECT_EQ(scratch[i], 0x7777);
  }
}

TEST(Int8Winograd, InputTilesFollowTheTileBlocks) {
  struct Case {
    int J;
    // The tile counts of the column blocks, in output order. 23 tiles split into 12 + 8 + 2 + 1,
    // and 7 into 6 + 1.
    std::vector<int> blocks;
  } cases[] = {{1, {1}},     {5, {4, 1}}, {13, {12, 1}}, {23, {12, 8, 2, 1}},
               {10, {8, 2}}, {7, {6, 1}}, {14, {12, 2}}};
  struct Groups {
    int Q;
    // The channel groups of the input scratch: 8, then 2, then 1. 7 channels therefore become
    // three pairs and a single one.
    std::vector<int> widths;
  } groups[] = {{7, {2, 2, 2, 1}}, {11, {8, 2, 1}}, {3, {2, 1}}, {1, {1}}};
  const int positions = 16;
  // The largest code, 15 * 1000 + 22 * 10 + 10 = 15230, fits in an int16.
  auto code = [](int r, int jj, int kk) {
    return static_cast<int16_t>(r * 1000 + jj * 10 + kk);
  };
  for (const Case& c : cases) {
    for (const Groups& g : groups) {
      SCOPED_TRACE("J " + std::to_string(c.J) + " Q " + std::to_string(g.Q));
      std::vector<int16_t> scratch(static_cast<size_t>(positions) * c.J * g.Q);
      int kg = 0;
      // Builds the scratch in the layout that transform_winograd23_input_int8 is tested for above.
      // The groups before channel kg hold kg channels in total, so a group starts at kg * 16 * J:
      // with J 5, the pair 8-9 starts at 640.
      for (int p : g.widths) {
        for (int r = 0; r < positions; r++)
          for (int jj = 0; jj < c.J; jj++)
            for (int l = 0; l < p; l++)
              scratch[static_cast<size_t>(kg) * positions * c.J +
                      static_cast<size_t>(r) * c.J * p + jj * p + l] =
                  code(r, jj, kg + l);
        kg += p;
      }
      // Rows are 5 values longer than their content, so a packer that ignored the tensor's width
      // and wrote the rows back to back would fail.
      const int row = c.J * g.Q + 5;
      std::vector<int16_t> b(static_cast<size_t>(row) * positions, -1);
      Tensor st = Tensor::create_external(
          scratch.data(), 1, static_cast<int>(scratch.size()), 1, 1, 1, 2u, 1);
      Tensor bt =
          Tensor::create_external(b.data(), 2, row, positions, 1, 1, 2u, 1);
      pack_winograd_input_tiles_16bit(st, bt, positions, c.J, g.Q);
      for (int r = 0; r < positions; r++) {
        const int16_t* out = b.data() + static_cast<size_t>(r) * row;
        int jj0 = 0;
        for (int width : c.blocks) {
          // Within a block the channel is the outer index and the tile the inner one, and the
          // channels run straight through. The 8, 2, 1 grouping of the scratch must leave no trace
          // in the result.
          for (int kk = 0; kk < g.Q; kk++)
            for (int jj = jj0; jj < jj0 + width; jj++)
              ASSERT_EQ(*out++, code(r, jj, kk)) << r << " " << jj << " " << kk;
          jj0 += width;
        }
        // The spare end of each row must keep its -1.
        for (int i = c.J * g.Q; i < row; i++)
          ASSERT_EQ(b[static_cast<size_t>(r) * row + i], -1);
      }
    }
  }
}

TEST(Int8Winograd, RefusedWorkspacesGiveMinus100AndLeaveTheSums) {
  const Problem p = MakeProblem(8, 8, 3, 3, 1, 1, 1, 1, 6, 6, Data::kRandom, 5);
  auto in = Input(p, 8);
  Tensor kernels;
  ASSERT_EQ(winograd_transform_kernel_int8(WeightTensor(p), kernels, 8, 8, true,
                                           1, nullptr),
            0);
  // Serving 0, 1 and 2 requests makes the first, second and third workspace fail in turn. A result
  // of -100 on the last pass means that the call asks for at least three.
  for (int served = 0; served < 3; served++) {
    testing::FailingAllocator a(served);
    Option opt;
    opt.workspace_allocator = &a;
    Tensor top = SumsTensor(p, 8);
    EXPECT_EQ(winograd_conv_int8(in->t, top, kernels, true, 1, opt), -100);
    EXPECT_EQ(Sums(top, 8), std::vector<int64_t>(8 * 16, 0x5a5a5a5a));
  }
}

// ---------------------------------------------------------------------------
// Instruction-set members

// The members and whether this processor runs them: SIMDe provides the dot
// products on other hosts; the int8 matrix multiply exists on arm64 only.
struct Member {
  const char* name;
  int group;  // K group width of the layouts
  int (*pack_direct)(const Tensor&, Tensor&, int, int, int, int);
  // Takes no elempack argument: the input layout is passed through the Option instead, in
  // use_packing_layout.
  int (*pack_gemm)(const Tensor&, Tensor&, int, int, int, int, const Option&);
  Int8InputTilePacker pack_tile;
  // Needed before the two kernels below are called. The tests call the three packers without
  // asking, so those have to work on any host.
  bool (*available)();
  void (*direct)(const Tensor&,
                 Tensor&,
                 const Tensor&,
                 int,
                 int,
                 int,
                 int,
                 int,
                 int);
  int (*conv_gemm)(const Tensor&,
                   Tensor&,
                   const Tensor&,
                   int,
                   int,
                   int,
                   int,
                   int,
                   int,
                   int,
                   const Option&);
};

bool DotAvailable() {
#if defined(__aarch64__)
  // Having been built for arm64 does not mean that the processor has the dot product instructions,
  // so this is asked at run time.
  return cpu_support_arm_dotprod() != 0;
#else
  return true;
#endif
}
bool I8mmAvailable() {
  // The table pointer is null where these kernels were not built, so both that and the processor's
  // support have to hold.
  return convolution_int8_i8mm_kernels() != nullptr &&
         cpu_support_arm_i8mm() != 0;
}
// Gives the kernel from the table the plain signature that Member needs. The table is looked up at
// the time of the call, so kMembers can be built even where the pointer is null. Call it only
// after I8mmAvailable has returned true.
void DirectI8mm(const Tensor& bottom,
                Tensor& top,
                const Tensor& weights,
                int kw,
                int kh,
                int dx,
                int dy,
                int sx,
                int sy) {
  convolution_int8_i8mm_kernels()->direct_conv_blocked_int8_i8mm(
      bottom, top, weights, kw, kh, dx, dy, sx, sy);
}
// The same kind of wrapper for the matrix multiply, with the same condition on I8mmAvailable. The
// kernel's status is passed through.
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
  return convolution_int8_i8mm_kernels()->conv_gemm_int8_i8mm(
      bottom, top, weights, kw, kh, dx, dy, sx, sy, nT, opt);
}

// The second value is the widest K group: 4 bytes per lane for the dot product and 8 for the
// matrix multiply. The tests choose their expected layouts by it.
const Member kMembers[] = {
    {"dotprod", 4, pack_direct_conv_weights_int8_dotprod,
     pack_conv_gemm_weights_int8_dotprod,
     pack_conv_gemm_input_tile_int8_dotprod, DotAvailable,
     direct_conv_blocked_int8_dotprod, conv_gemm_int8_dotprod},
    {"i8mm", 8, pack_direct_conv_weights_int8_i8mm,
     pack_conv_gemm_weights_int8_i8mm, pack_conv_gemm_input_tile_int8_i8mm,
     I8mmAvailable, DirectI8mm, ConvGemmI8mm},
};

// Block and group starts: (first, size) pairs.
using Blocks = std::vector<std::pair<int, int>>;

// Turns sizes into runs with a start: 7 with sizes 4, 2, 1 gives (0, 4), (4, 2) and (6, 1).
Blocks Split(int count, const std::vector<int>& sizes) {
  Blocks b;
  int at = 0;
  for (int s : sizes) {
    b.push_back({at, s});
    at += s;
  }
  // Guards the hand-written tables, as sizes that miss the count would describe a wrong layout.
  EXPECT_EQ(at, count);
  return b;
}

// Rows (columns) by K groups, written from a plain list of block sizes.
std::vector<int8_t> GroupedBytes(const Blocks& outer,
                                 const Blocks& kgroups,
                                 int8_t (*value)(int, int)) {
  std::vector<int8_t> out;
  // Row block outermost, then K group, then row, then K index. Rows 4-5 with groups 0-1 and 2 give
  // (4,0) (4,1) (5,0) (5,1), then (4,2) (5,2).
  for (const auto& o : outer)
    for (const auto& g : kgroups)
      for (int r = o.first; r < o.first + o.second; r++)
        for (int t = g.first; t < g.first + g.second; t++)
          out.push_back(value(r, t));
  return out;
}

// Rows up to 11 and columns up to 14 stay below 256, so codes remain distinct even where the cast
// turns them negative.
int8_t RowColumnCode(int r, int t) {
  return static_cast<int8_t>(r * 16 + t);
}

TEST(Int8Members, GemmWeightBlocksFollowTheWorkedExamples) {
  struct Case {
    int M, depth;
    // Expected row blocks, then the K groups of the member with groups of 4 and of the one with
    // groups of 8. Depth 13 is 4 + 4 + 4 + 1 for the first and 8 + 4 + 1 for the second.
    std::vector<int> rows, dot_groups, mm_groups;
  } cases[] = {
      {8, 10, {8}, {4, 4, 2}, {8, 2}},
      {7, 3, {4, 2, 1}, {2, 1}, {2, 1}},
      {7, 13, {4, 2, 1}, {4, 4, 4, 1}, {8, 4, 1}},
      {12, 15, {8, 4}, {4, 4, 4, 2, 1}, {8, 4, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("M " + std::to_string(c.M) + " depth " +
                 std::to_string(c.depth));
    // A 1x1 kernel: column t of row m is input t.
    Tensor w;
    w.create_1d(c.M * c.depth, 1u, nullptr);
    for (int m = 0; m < c.M; m++)
      for (int t = 0; t < c.depth; t++)
        w.ptr<int8_t>()[m * c.depth + t] = RowColumnCode(m, t);
    Option opt;
    opt.num_threads = 1;
    for (const Member& m : kMembers) {
      SCOPED_TRACE(m.name);
      Tensor out;
      ASSERT_EQ(m.pack_gemm(w, out, c.depth, c.M, 1, 1, opt), 0);
      // The expected bytes are one unbroken run, so the packed weights have to lie in a single row
      // of the tensor.
      ASSERT_EQ(out.h, 1);
      // The expected bytes come from the hand-written block lists, not from the member's own
      // rules, so a changed split shows up here.
      const std::vector<int8_t> want = GroupedBytes(
          Split(c.M, c.rows),
          Split(c.depth, m.group == 4 ? c.dot_groups : c.mm_groups),
          RowColumnCode);
      EXPECT_EQ(std::vector<int8_t>(out.ptr<int8_t>(),
                                    out.ptr<int8_t>() + want.size()),
                want);
    }
  }
}

TEST(Int8Members, DirectWeightsFollowTheMembersByteOrders) {
  struct Case {
    // channels counts the output blocks: 15 outputs are 8 + 4 + 2 + 1, hence 4. h is one row per
    // full group of 8 inputs plus one for each input left over: 12 inputs give 1 + 4 = 5.
    int cin, cout, channels, h;
    // Size of the first output block, times 8 when there is a full group of inputs. 8 inputs to 5
    // outputs start with a block of 4, hence 32; 3 inputs to 3 outputs start with a block of 2,
    // hence 2.
    size_t elemsize;
  } cases[] = {{3, 1, 1, 3, 1u},  {3, 2, 1, 3, 2u},    {3, 3, 2, 3, 2u},
               {8, 5, 2, 1, 32u}, {12, 12, 2, 5, 64u}, {17, 15, 4, 3, 64u}};
  auto code = [](int o, int p, int u) {
    return static_cast<int8_t>((o * 17 + p * 5 + u * 3) % 255 - 127);
  };
  for (const Case& c : cases) {
    for (const Member& m : kMembers) {
      SCOPED_TRACE(std::string(m.name) + " " + std::to_string(c.cin) + "->" +
                   std::to_string(c.cout));
      const int ks = 2;
      Tensor w;
      w.create_1d(c.cin * c.cout * ks, 1u, nullptr);
      for (int o = 0; o < c.cout; o++)
        for (int p = 0; p < c.cin; p++)
          for (int u = 0; u < ks; u++)
            w.ptr<int8_t>()[(o * c.cin + p) * ks + u] = code(o, p, u);
      Tensor out;
      ASSERT_EQ(m.pack_direct(w, out, c.cin, c.cout, 2, 1), 0);
      EXPECT_EQ(out.c, c.channels);
      EXPECT_EQ(out.h, c.h);
      EXPECT_EQ(out.w, ks);
      EXPECT_EQ(out.elemsize, c.elemsize);
      // First block: its group chunk at position 1, then the remaining
      // inputs.
      const int b = c.cout >= 8 ? 8 : c.cout >= 4 ? 4 : c.cout >= 2 ? 2 : 1;
      const int8_t* base = out.ptr<const int8_t>();
      if (c.cin >= 8) {
        // A full group takes 8 * b bytes per kernel position, so the second position starts right
        // after the first.
        const int8_t* chunk = base + 8 * b;  // group 0, position 1
        for (int o = 0; o < b; o++)
          for (int ch = 0; ch < 8; ch++) {
            // By default the 8 inputs of an output lie together. In blocks of 8 or 4 outputs the
            // dotprod member splits them into two halves of 4 instead. Output 2, input 5 is then
            // byte 32 + 8 + 1 = 41 in a block of 8 or 16 + 8 + 1 = 25 in a block of 4, against 21
            // by default.
            int at = 8 * o + ch;
            if (m.group == 4 && b == 8)
              at = 32 * (ch / 4) + 4 * o + ch % 4;
            if (m.group == 4 && b == 4)
              at = 16 * (ch / 4) + 4 * o + ch % 4;
            ASSERT_EQ(chunk[at], code(o, ch, 1)) << o << " " << ch;
          }
      }
      const int groups = c.cin / 8;
      // Inputs left over follow the full groups directly and take b bytes per kernel position, not
      // a whole 8 * b cell. The pointer therefore just moves on byte by byte.
      const int8_t* rest = base + groups * ks * 8 * b;
      for (int p = 8 * groups; p < c.cin; p++)
        for (int u = 0; u < ks; u++)
          for (int o = 0; o < b; o++)
            ASSERT_EQ(*rest++, code(o, p, u)) << p << " " << u << " " << o;
    }
  }
}

// The tile as the layout defines it: column blocks, K groups, column-major
// inside a group, each byte read from the plain planes.
std::vector<int8_t> ReferenceTile(const Problem& p,
                                  int ep,
                                  int j0,
                                  int cols,
                                  int k0,
                                  int depth,
                                  int group) {
  // Block and group sizes are worked out from j0 and k0, so a tile's layout depends on its own
  // extent and not on where it lies in the matrix.
  const int ks = p.kw * p.kh, OW = p.outw();
  std::vector<int8_t> out;
  // Finds the input byte for matrix column col and K index r, both counted from the start of the
  // whole matrix.
  auto byte = [&](int col, int r) {
    int ch, u;
    if (ep == 8) {
      // K runs over lanes, then kernel positions, then channel groups. With 9 positions, r = 77 is
      // step 9, so it lands in group 1 at position 0 and lane 5, which is channel 13.
      ch = r / 8 / ks * 8 + r % 8;
      u = r / 8 % ks;
    } else {
      // Unpacked input keeps all positions of a channel together: with 9 positions, r = 19 is
      // position 1 of channel 2.
      ch = r / ks;
      u = r % ks;
    }
    // Columns count the output pixels row by row, so with outputs 5 wide column 7 is row 1, x 2.
    const int iy = col / OW * p.sy + u / p.kw * p.dy;
    const int ix = col % OW * p.sx + u % p.kw * p.dx;
    return p.in[(static_cast<size_t>(ch) * p.H + iy) * p.W + ix];
  };
  for (int jb = 0; jb < cols;) {
    const int nj = cols - jb >= 8   ? 8
                   : cols - jb >= 4 ? 4
                   : cols - jb >= 2 ? 2
                                    : 1;
    for (int kg = 0; kg < depth;) {
      const int left = depth - kg;
      // After the full groups the rest splits into 4, 2 and 1. A depth of 15 is 4 + 4 + 4 + 2 + 1
      // for group 4 and 8 + 4 + 2 + 1 for group 8.
      const int G = left >= group ? group : left >= 4 ? 4 : left >= 2 ? 2 : 1;
      for (int c = jb; c < jb + nj; c++)
        for (int t = kg; t < kg + G; t++)
          out.push_back(byte(j0 + c, k0 + t));
      kg += G;
    }
    jb += nj;
  }
  return out;
}

TEST(Int8Members, InputTilesEqualTheDefinitionForEveryGeometry) {
  struct Geometry {
    // Includes the kernel and stride pairs that have fixed packers of their own in the generic
    // kernels, and others without one, such as dilated, non-square, uneven-stride and stride 3
    // kernels.
    int k_w, k_h, sx, sy, dx, dy;
  } geometries[] = {
      {1, 1, 1, 1, 1, 1}, {1, 1, 2, 2, 2, 2}, {3, 3, 1, 1, 1, 1},
      {3, 3, 2, 2, 1, 1}, {5, 5, 1, 1, 1, 1}, {5, 5, 2, 2, 1, 1},
      {7, 7, 2, 2, 1, 1}, {3, 3, 1, 1, 2, 2}, {7, 7, 1, 1, 1, 1},
      {3, 1, 1, 1, 1, 1}, {3, 3, 2, 1, 1, 1}, {3, 3, 3, 3, 1, 1},
  };
  for (const Geometry& g : geometries) {
    for (int ep : {1, 8}) {
      for (int outw : {5, 1}) {
        const int cin = ep == 8 ? 16 : 3;
        const int W = (outw - 1) * g.sx + (g.k_w - 1) * g.dx + 1;
        // Gives 4 output rows at stride 1 and 3 at strides 2 and 3, where one or more input rows
        // are left over at the bottom.
        const int H = 2 * g.sy + (g.k_h - 1) * g.dy + 2;
        const Problem p = MakeProblem(cin, 1, g.k_w, g.k_h, g.sx, g.sy, g.dx,
                                      g.dy, W, H, Data::kRandom, 3);
        ASSERT_EQ(p.outw(), outw);
        auto in = Input(p, ep);
        const int N = p.outw() * p.outh();
        const int K = cin * g.k_w * g.k_h;
        // No check for the processor is made here, because packing is tested on every host.
        for (const Member& m : kMembers) {
          for (int j : {0, 1, N / 2, N - 1})
            for (int cols : {1, 2, 7, 8, 15, N})
              for (int k : {0, 3, 8, 12})
                for (int depth : {1, 7, 8, 15, 16, K}) {
                  if (j + cols > N || k + depth > K)
                    continue;
                  SCOPED_TRACE(
                      std::string(m.name) + " k " + std::to_string(g.k_w) +
                      "x" + std::to_string(g.k_h) + " s " +
                      std::to_string(g.sx) + "x" + std::to_string(g.sy) +
                      " d " + std::to_string(g.dx) + " ep " +
                      std::to_string(ep) + " outw " + std::to_string(outw) +
                      " j " + std::to_string(j) + " cols " +
                      std::to_string(cols) + " k " + std::to_string(k) +
                      " depth " + std::to_string(depth));
                  const std::vector<int8_t> want =
                      ReferenceTile(p, ep, j, cols, k, depth, m.group);
                  // 8 filler bytes after the tile show any write past its end.
                  std::vector<int8_t> got(want.size() + 8, 0x44);
                  Tensor t = Tensor::create_external(
                      got.data(), 2, static_cast<int>(got.size()), 1, 1, 1, 1u,
                      1);
                  m.pack_tile(in->t, t, j, cols, k, depth, g.k_w, g.k_h, g.dx,
                              g.dy, g.sx, g.sy);
                  ASSERT_EQ(std::vector<int8_t>(got.begin(),
                                                got.begin() + want.size()),
                            want);
                  for (size_t i = want.size(); i < got.size(); i++)
                    ASSERT_EQ(got[i], 0x44);
                }
        }
      }
    }
  }
}

TEST(Int8Members, SumsEqualA64BitConvolution) {
  for (const Member& m : kMembers) {
    // An absent instruction set is reported and skipped, not failed, so the output tells which
    // members were really tested.
    if (!m.available()) {
      printf("%s: not on this processor\n", m.name);
      continue;
    }
    for (const SumCase& c : kSumCases) {
      SCOPED_TRACE(std::string(m.name) + " " + Describe(c));
      // Covers packing and multiply for this case, so that both choose their tiles from the same
      // cache size.
      CpuProfile cpu(c.l2, 1);
      const Problem p = MakeProblem(c.cin, c.cout, c.kw, c.kh, c.sx, c.sy, c.dx,
                                    c.dy, c.W, c.H, c.data, 9);
      const std::vector<int64_t> expected = Naive(p);
      auto in = Input(p, c.ep);
      const Tensor w = WeightTensor(p);
      Tensor direct_weights;
      ASSERT_EQ(m.pack_direct(w, direct_weights, c.cin, c.cout, c.kw, c.kh), 0);
      Tensor direct = SumsTensor(p, c.sum_ep);
      m.direct(in->t, direct, direct_weights, c.kw, c.kh, c.dx, c.dy, c.sx,
               c.sy);
      EXPECT_EQ(Sums(direct, c.cout), expected) << "direct";

      Option opt;
      opt.num_threads = 1;
      // Tells the packer that the input comes in groups of 8 channels. It has to match the
      // elempack of the input passed to conv_gemm, or weights and inputs would follow different K
      // orders.
      opt.use_packing_layout = c.ep == 8;
      Tensor gemm_weights;
      ASSERT_EQ(m.pack_gemm(w, gemm_weights, c.cin, c.cout, c.kw, c.kh, opt),
                0);
      Tensor gemm = SumsTensor(p, c.sum_ep);
      ASSERT_EQ(m.conv_gemm(in->t, gemm, gemm_weights, c.kw, c.kh, c.dx, c.dy,
                            c.sx, c.sy, 1, opt),
                0);
      EXPECT_EQ(Sums(gemm, c.cout), expected) << "gemm";
    }
  }
}

TEST(Int8Members, WideLayerEqualsTheConvolutionOnEveryRoad) {
  // 3x3, 64 -> 64, 10 x 10 outputs, input packed by 8: long K runs through
  // the 8 x 8 blocks of every kernel.
  const Problem p =
      MakeProblem(64, 64, 3, 3, 1, 1, 1, 1, 12, 12, Data::kRandom, 17);
  // One reference serves all the roads below, since they share the same input and weights.
  const std::vector<int64_t> expected = Naive(p);
  auto in = Input(p, 8);
  const Tensor w = WeightTensor(p);
  Option opt;
  opt.num_threads = 1;
  opt.use_packing_layout = true;
  {
    Tensor packed;
    ASSERT_EQ(pack_conv_weights_int8(w, packed, 64, 64, 9, nullptr), 0);
    Tensor top = SumsTensor(p, 8);
    conv_packed_int8(in->t, top, packed, 3, 3, 1, 1, 1, 1);
    EXPECT_EQ(Sums(top, 64), expected) << "generic direct";
    Tensor gemm;
    // The generic packer takes the elempack as the argument 8, where the members below read it
    // from opt.
    ASSERT_EQ(pack_conv_gemm_weights_int8(w, gemm, 64, 64, 3, 3, 8, 1, nullptr),
              0);
    Tensor top2 = SumsTensor(p, 8);
    ASSERT_EQ(conv_gemm_int8(in->t, top2, gemm, 3, 3, 1, 1, 1, 1, 1, opt), 0);
    EXPECT_EQ(Sums(top2, 64), expected) << "generic gemm";
    Tensor kernels;
    // The same layer also meets Winograd's conditions, a 3x3 kernel with stride and dilation 1, so
    // it can be held to the same reference.
    ASSERT_EQ(
        winograd_transform_kernel_int8(w, kernels, 64, 64, true, 1, nullptr),
        0);
    Tensor top3 = SumsTensor(p, 8);
    ASSERT_EQ(winograd_conv_int8(in->t, top3, kernels, true, 1, opt), 0);
    EXPECT_EQ(Sums(top3, 64), expected) << "winograd F(4,3)";
  }
  for (const Member& m : kMembers) {
    if (!m.available())
      continue;
    SCOPED_TRACE(m.name);
    Tensor direct_weights;
    ASSERT_EQ(m.pack_direct(w, direct_weights, 64, 64, 3, 3), 0);
    Tensor direct = SumsTensor(p, 8);
    m.direct(in->t, direct, direct_weights, 3, 3, 1, 1, 1, 1);
    EXPECT_EQ(Sums(direct, 64), expected) << "direct";
    Tensor gemm_weights;
    ASSERT_EQ(m.pack_gemm(w, gemm_weights, 64, 64, 3, 3, opt), 0);
    Tensor gemm = SumsTensor(p, 8);
    ASSERT_EQ(m.conv_gemm(in->t, gemm, gemm_weights, 3, 3, 1, 1, 1, 1, 1, opt),
              0);
    EXPECT_EQ(Sums(gemm, 64), expected) << "gemm";
  }
}

TEST(Int8Winograd, BatchedMultiplyAddsLaterKTilesToTheFirst) {
  // Extreme transformed values (+-12800 inputs, +-18432 kernels): sums wrap
  // in 32 bits exactly as the processor's additions do.
  const int positions = 16;
  for (int P : {8, 15}) {
    for (int J : {12, 23, 7}) {
      SCOPED_TRACE("P " + std::to_string(P) + " J " + std::to_string(J));
      // Two odd K tiles: 5 channels form groups of 2, 2, 1 and 7 form 2, 2, 2, 1, so both end on a
      // channel without a partner.
      const int Q1 = 5, Q2 = 7, Q = Q1 + Q2;
      std::mt19937 rng(P * 100 + J);
      // Full magnitude with a random sign. One product is 235929600, so 12 of equal sign reach
      // 2831155200, past the 2147483647 that a signed 32-bit sum can hold.
      auto value = [&rng](int limit) {
        return static_cast<int16_t>(rng() % 2 ? limit : -limit);
      };
      // kernel[ii][kk][r], input[r][jj][kk]
      std::vector<int16_t> kernel(static_cast<size_t>(P) * Q * positions);
      std::vector<int16_t> input(static_cast<size_t>(positions) * J * Q);
      for (int16_t& v : kernel)
        v = value(18432);
      for (int16_t& v : input)
        v = value(12800);
      // Unsigned, so that the comparison at the end works modulo 2^32.
      std::vector<uint32_t> sums(static_cast<size_t>(P) * positions * J);
      Tensor st = Tensor::create_external(
          sums.data(), 1, static_cast<int>(sums.size()), 1, 1, 1, 4u, 1);
      int k0 = 0;
      // The K tiles share one sums buffer and have to run in this order, as the second builds on
      // what the first has stored.
      for (int q : {Q1, Q2}) {
        // This K tile's kernel scratch ([ii][kk][r]) and input scratch
        // (groups of 8, 2, 1).
        std::vector<int16_t> ks(static_cast<size_t>(P) * q * positions);
        for (int ii = 0; ii < P; ii++)
          for (int kk = 0; kk < q; kk++)
            for (int r = 0; r < positions; r++)
              ks[(static_cast<size_t>(ii) * q + kk) * positions + r] =
                  kernel[(static_cast<size_t>(ii) * Q + k0 + kk) * positions +
                         r];
        std::vector<int16_t> xs(static_cast<size_t>(positions) * J * q);
        // Lays out the input groups one after another. A group starting at channel kk is preceded
        // by kk channels of 16 * J values each.
        for (int kk = 0; kk < q;) {
          const int p = q - kk >= 8 ? 8 : q - kk >= 2 ? 2 : 1;
          for (int r = 0; r < positions; r++)
            for (int jj = 0; jj < J; jj++)
              for (int c = 0; c < p; c++)
                xs[static_cast<size_t>(kk) * positions * J +
                   static_cast<size_t>(r) * J * p + jj * p + c] =
                    input[(static_cast<size_t>(r) * J + jj) * Q + k0 + kk + c];
          kk += p;
        }
        std::vector<int16_t> atile(static_cast<size_t>(P) * q * positions);
        std::vector<int16_t> btile(static_cast<size_t>(J) * q * positions);
        Tensor kst = Tensor::create_external(
            ks.data(), 1, static_cast<int>(ks.size()), 1, 1, 1, 2u, 1);
        Tensor at = Tensor::create_external(atile.data(), 2, P * q, positions,
                                            1, 1, 2u, 1);
        pack_winograd_kernel_tiles_16bit(kst, at, positions, P, q);
        Tensor xst = Tensor::create_external(
            xs.data(), 1, static_cast<int>(xs.size()), 1, 1, 1, 2u, 1);
        Tensor bt = Tensor::create_external(btile.data(), 2, J * q, positions,
                                            1, 1, 2u, 1);
        pack_winograd_input_tiles_16bit(xst, bt, positions, J, q);
        // k0 is 0 for the first K tile and 5 for the second, whose products must be added to the
        // sums already in st.
        winograd_gemm_int16(at, bt, st, positions, P, J, k0, q);
        k0 += q;
      }
      for (int ii0 = 0; ii0 < P;) {
        // Sums are stored by blocks of output channels, so 15 channels are read back as 8, 4, 2
        // and 1.
        const int b = P - ii0 >= 8   ? 8
                      : P - ii0 >= 4 ? 4
                      : P - ii0 >= 2 ? 2
                                     : 1;
        for (int ii = ii0; ii < ii0 + b; ii++)
          for (int r = 0; r < positions; r++)
            for (int jj = 0; jj < J; jj++) {
              int64_t want = 0;
              for (int kk = 0; kk < Q; kk++)
                want +=
                    static_cast<int64_t>(
                        kernel[(static_cast<size_t>(ii) * Q + kk) * positions +
                               r]) *
                    input[(static_cast<size_t>(r) * J + jj) * Q + kk];
              // Within a block the order is position, then tile, then channel. With J 12, channel
              // 9 lies in the block of 4 that starts at 8; at position 1 and tile 2 its index is 8
              // * 16 * 12 + 48 + 8 + 1 = 1593.
              const size_t at = static_cast<size_t>(ii0) * positions * J +
                                static_cast<size_t>(r) * J * b + jj * b +
                                (ii - ii0);
              // The cast keeps the low 32 bits of the exact sum, which is what additions that wrap
              // must leave.
              ASSERT_EQ(sums[at], static_cast<uint32_t>(want))
                  << ii << " " << r << " " << jj;
            }
        ii0 += b;
      }
    }
  }
}

}  // namespace
}  // namespace qvex
