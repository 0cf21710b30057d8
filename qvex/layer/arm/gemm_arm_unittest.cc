// GemmArm and its kernels: the tile choosers against hand-computed sizes,
// the packed orders against an order written here from the block rule, the
// kernels' start values, blocks and stores, and a differential sweep against
// the generic Gemm (bit for bit on integer-valued data in single precision,
// within stated bounds of a double reference in bfloat16 and half).
#include "qvex/layer/arm/gemm_arm.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "platform/sys/sysctl_testing.h"
#include "qvex/allocator.h"
#include "qvex/cpu.h"
#include "qvex/cpu_testing.h"
#include "qvex/half.h"
#include "qvex/layer/arm/gemm_kernels.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/layer_fixture.h"
#include "qvex/testing/log_capture.h"

namespace qvex {
namespace {

using testing::ConfigureLayer;
using testing::Floats;
using testing::Floats1d;
using testing::LayerPtr;
using testing::Scalars;

// Index handed to create_layer_by_index; RegisteredForGemm expects a GemmArm back for it.
constexpr int kGemm = 74;

// A processor profile for the life of the object: level-2 cache size and
// core count. Declare a Redetect before it.
class CpuProfile {
 public:
  // Sets one performance level with one core per level-2 cache, so the cache size given is not
  // shared. The logical and physical core counts get the same value. Detection runs in the body
  // because all five overrides must be in force first. The class has no destructor that detects
  // again: the overrides end with the members, and a Redetect that outlives them does the rest.
  CpuProfile(int l2, int cores)
      : l2_("hw.perflevel0.l2cachesize", l2),
        sharing_("hw.perflevel0.cpusperl2", 1),
        ncpu_("hw.ncpu", cores),
        physical_("hw.physicalcpu_max", cores),
        levels_("hw.nperflevels", 1) {
    redetect_cpu_for_testing();
  }

 private:
  ScopedSysctlOverride l2_, sharing_, ncpu_, physical_, levels_;
};

// Re-detects after the overrides are gone.
struct Redetect {
  // Locals are destroyed in reverse order, so a Redetect declared before a CpuProfile or Features
  // runs this after their overrides are lifted. Declared after them, it would detect the
  // overridden values once more and leave those in place for the tests that follow.
  ~Redetect() { redetect_cpu_for_testing(); }
};

// What the processor itself reports, without overrides.
bool Detected(int (*query)()) {
  // Detects afresh, so the answer does not depend on what an earlier test left behind. Call it
  // while no override is alive: with a Features object in scope it would report the forced value
  // instead of the processor's.
  redetect_cpu_for_testing();
  return query() != 0;
}

// Half-precision features for a scope; declare a Redetect before it. Half
// storage may be forced on (its kernels need no half instructions); half
// arithmetic and the widening multiply-add can only be switched off, so that
// a processor without them never runs them.
class Features {
 public:
  Features(bool fp16_storage, bool fhm) {
    // FEAT_FP16 is overridden in both directions, 1 or 0, while FEAT_FHM is touched just to turn
    // it off. With fhm true the pointer stays null and the processor's own value stands, so
    // callers check support before they pass true.
    fp16_ = std::make_unique<ScopedSysctlOverride>("hw.optional.arm.FEAT_FP16",
                                                   fp16_storage ? 1 : 0);
    if (!fhm)
      fhm_ = std::make_unique<ScopedSysctlOverride>("hw.optional.arm.FEAT_FHM", 0);
    redetect_cpu_for_testing();
  }

 private:
  std::unique_ptr<ScopedSysctlOverride> fp16_, fhm_;
};

// Integer-valued, position-coded, in -8..8.
std::vector<float> Coded(int n, int seed) {
  // The remainder is 0..16, so the values run from -8 to 8; for i 8 and seed 1 it is (40 + 11 + 1)
  // % 17 - 8 = -7. The i / 7 term shifts the pattern so that rows do not simply repeat with period
  // 17. Products are integers of at most 64 in size, so the sums in these tests are exact in
  // single precision and can be compared for equality.
  std::vector<float> v(n);
  for (int i = 0; i < n; i++)
    v[i] = static_cast<float>((i * 5 + seed * 11 + i / 7) % 17 - 8);
  return v;
}

// Takes rows before columns, whereas Floats takes the width first; the swap happens here so that
// callers can write matrices as M x K.
Tensor Matrix2d(int rows, int cols, const std::vector<float>& v) {
  return Floats(2, cols, rows, 1, 1, v);
}

// A 2-D float tensor of rows x cols with rows packed by |p|, element (r, c)
// = v[r * cols + c].
Tensor PackedRows(int rows, int cols, int p, const std::vector<float>& v) {
  Tensor t;
  t.create_2d_packed(cols, rows / p, 4u * p, p, nullptr);
  float* d = t.ptr<float>();
  // Value (r, c) goes to stored row r / p, element c, position r % p. With p 4 and 9 columns, (6,
  // 2) lands at (1 * 9 + 2) * 4 + 2 = 46. The tensor has rows / p stored rows while the loop
  // covers all |rows|, so rows must be a multiple of p. v may hold more rows than asked for; the
  // extra ones are not read.
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++)
      d[((r / p) * cols + c) * p + r % p] = v[r * cols + c];
  return t;
}

// The same with 16-bit words.
Tensor PackedRows16(int rows, int cols, int p, const std::vector<uint16_t>& v) {
  Tensor t;
  t.create_2d_packed(cols, rows / p, 2u * p, p, nullptr);
  // Words are moved unchanged, so the same helper serves bfloat16 and half values as well as the
  // plain position codes used in the order tests.
  uint16_t* d = t.ptr<uint16_t>();
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++)
      d[((r / p) * cols + c) * p + r % p] = v[r * cols + c];
  return t;
}

// The block sizes of |count| rows (widest 8) or columns (widest 12).
std::vector<int> Blocks(int count, int widest) {
  // Takes the widest block as often as it fits, then each smaller size at most once, which is
  // enough because the remainder is below the widest. 30 columns with widest 12 give 12, 12, 4, 2,
  // and 11 give 8, 2, 1. For widest 8 the s < widest test keeps 8 out of the second loop, as the
  // first has already used it up.
  std::vector<int> b;
  while (count >= widest) {
    b.push_back(widest);
    count -= widest;
  }
  for (int s : {8, 4, 2, 1})
    if (s < widest && count >= s) {
      b.push_back(s);
      count -= s;
    }
  return b;
}

// The packed order: per block, per depth step, the block's values;
// value(x, d) gives the logical element of tile row/column x at depth d.
template <typename F>
std::vector<float> ExpectedOrder(int first, int count, int k, int max_kk,
                                 int widest, F value) {
  // Written from the block rule alone and without calling a packer, so it can judge them. A block
  // starting at x0 follows (x0 - first) * max_kk earlier values, and inside it the value for x0 +
  // t at step kk is at kk * b + t. The block width b, not the widest, is the stride between depth
  // steps, so narrow blocks at the end are stored without padding.
  std::vector<float> out;
  int x = first;
  for (int b : Blocks(count, widest)) {
    for (int kk = 0; kk < max_kk; kk++)
      for (int t = 0; t < b; t++)
        out.push_back(value(x + t, k + kk));
    x += b;
  }
  return out;
}

// n counts elements, not bytes. Operand tiles of the 16-bit kernels use 2-byte elements, but kept
// sums use 4 bytes except in half arithmetic, where they are half values too.
Tensor TileBuffer(size_t n, size_t elemsize) {
  Tensor t;
  t.create_1d(static_cast<int>(n), elemsize, nullptr);
  return t;
}

TEST(GemmArmTest, RegisteredForGemm) {
  // Creates the layer by index instead of with new, so the test covers the registration: a plain
  // Gemm returned here would fail the dynamic_cast below.
  Layer* layer = create_layer_by_index(kGemm);
  ASSERT_NE(layer, nullptr);
  GemmArm* arm = dynamic_cast<GemmArm*>(layer);
  ASSERT_NE(arm, nullptr);
  EXPECT_TRUE(arm->support_packing);
  EXPECT_TRUE(arm->support_bf16_storage);
  // No create_pipeline has run yet, so this checks the value the constructor leaves. The caller
  // owns the layer and deletes it through the base pointer.
  EXPECT_EQ(arm->nT, 0);
  delete layer;
}

TEST(GemmTilesTest, ChoosersFollowCacheAndThreads) {
  using Chooser = void (*)(int, int, int, int, int, int, int&, int&, int&, int);
  // M, N and K are the extents, with 0 for an unknown one; cM, cN and cK are requested tile sizes,
  // with 0 for none. A negative tm or tn means that the result is not compared. The requested 5, 5
  // and 9 come back as 8, 8 and 16, also with the larger cache and more cores.
  struct Case {
    const char* name;
    Chooser choose;
    int l2, cores, nT, M, N, K, cM, cN, cK;
    int tm, tn, tk;
  } cases[] = {
      {"fp32 no extents", choose_gemm_tiles, 262144, 1, 1, 0, 0, 0, 0, 0, 0, 144, 144, 144},
      {"fp32 512^3", choose_gemm_tiles, 262144, 1, 1, 512, 512, 512, 0, 0, 0, 128, 128, 128},
      {"bf16 512^3", choose_gemm_tiles_bf16, 262144, 1, 1, 512, 512, 512, 0, 0, 0, 176, 172, 176},
      {"fp16s 512^3", choose_gemm_tiles_fp16s, 262144, 1, 1, 512, 512, 512, 0, 0, 0, 176, 172, 176},
      {"fp16sa 512^3", choose_gemm_tiles_fp16sa, 262144, 1, 1, 512, 512, 512, 0, 0, 0, 176, 172, 176},
      {"one K tile", choose_gemm_tiles, 262144, 1, 1, 100, 300, 100, 0, 0, 0, 104, 300, 104},
      {"N unknown", choose_gemm_tiles, 262144, 1, 1, 512, 0, 768, 0, 0, 0, 128, -1, 128},
      {"N known", choose_gemm_tiles, 262144, 1, 1, 512, 512, 768, 0, 0, 0, 128, 128, 128},
      {"M unknown", choose_gemm_tiles, 262144, 1, 1, 0, 512, 768, 0, 0, 0, -1, 128, 128},
      {"constants", choose_gemm_tiles, 262144, 1, 1, 512, 512, 512, 5, 5, 9, 8, 8, 16},
      {"constants big cache", choose_gemm_tiles, 4194304, 6, 2, 512, 512, 512, 5, 5, 9, 8, 8, 16},
      {"six cores nT 2", choose_gemm_tiles, 4194304, 6, 2, 512, 512, 512, 0, 0, 0, 256, 512, 512},
  };
  // The expected sizes can be checked by hand. Three square tiles of 144 x 144 floats take 248832
  // bytes and fit in 262144, while 152 x 152 would need 277248. An extent of 512 cut in four gives
  // 128. Cut in three it gives 170.67, which is 176 rounded up to a multiple of 8 and 172 rounded
  // up to a multiple of 4. K 100 in one tile rounds up to 104.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Redetect redetect;
    CpuProfile profile(c.l2, c.cores);
    // Starting at -1 exposes an output the chooser does not set: -1 % 8 is -1 in C++, so tm and tk
    // would fail the multiple-of-8 checks below even in rows where tm is not compared.
    int tm = -1, tn = -1, tk = -1;
    c.choose(c.M, c.N, c.K, c.cM, c.cN, c.cK, tm, tn, tk, c.nT);
    if (c.tm >= 0) {
      EXPECT_EQ(tm, c.tm);
    }
    if (c.tn >= 0) {
      EXPECT_EQ(tn, c.tn);
    }
    EXPECT_EQ(tk, c.tk);
    EXPECT_EQ(tm % 8, 0);
    EXPECT_EQ(tk % 8, 0);
  }
  // TILE_M and TILE_K do not depend on N; a thread count of 0 is the big
  // core count.
  Redetect redetect;
  CpuProfile profile(1048576, 4);
  // a is chosen without N, b with it, and c with thread count 0 on a profile of 4 cores. a[1]
  // takes part in no comparison because a tile size for an unknown N has no expected value here.
  int a[3], b[3], c[3];
  choose_gemm_tiles(300, 0, 700, 0, 0, 0, a[0], a[1], a[2], 4);
  choose_gemm_tiles(300, 900, 700, 0, 0, 0, b[0], b[1], b[2], 4);
  choose_gemm_tiles(300, 900, 700, 0, 0, 0, c[0], c[1], c[2], 0);
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(a[2], b[2]);
  EXPECT_EQ(b[0], c[0]);
  EXPECT_EQ(b[1], c[1]);
  EXPECT_EQ(b[2], c[2]);
}

TEST(GemmPackTest, SinglePrecisionOrders) {
  // A[r][c] = 100 r + c: every packed value tells where it came from.
  const int M = 20, K = 9, N = 30;
  // Column numbers stay below 100 (K is 9, N is 30), so 100 r + c is unique for each position and
  // a misplaced value cannot pass for the right one.
  std::vector<float> a(M * K), b(K * N);
  for (int r = 0; r < M; r++)
    for (int c = 0; c < K; c++)
      a[r * K + c] = 100.f * r + c;
  for (int r = 0; r < K; r++)
    for (int c = 0; c < N; c++)
      b[r * N + c] = 100.f * r + c;
  // at and bt hold the transposes of the same matrices, so the packers that read transposed
  // storage must produce the same tiles as those that read the plain form.
  std::vector<float> at(K * M), bt(N * K);
  for (int r = 0; r < M; r++)
    for (int c = 0; c < K; c++)
      at[c * M + r] = a[r * K + c];
  for (int r = 0; r < K; r++)
    for (int c = 0; c < N; c++)
      bt[c * K + r] = b[r * N + c];
  auto A = [&](int r, int c) { return a[r * K + c]; };
  // Tile columns come first here, as ExpectedOrder asks for (x, depth), while b is stored with K
  // rows; hence the swapped index.
  auto B = [&](int n, int k) { return b[k * N + n]; };

  // max_ii 10, max_kk 3: the 8-row block's 24 values, then the 2-row block's 6.
  {
    Tensor tile = TileBuffer(30, 4u);
    pack_A_tile(Matrix2d(M, K, a), tile, 2, 10, 4, 3);
    const std::vector<float> want = ExpectedOrder(2, 10, 4, 3, 8, A);
    // The hand-picked entries below test ExpectedOrder itself before it is trusted to judge the
    // packers. The second block begins at 8 * 3 = 24, and there the next depth step is 2 entries
    // further on, not 8.
    ASSERT_EQ(want.size(), 30u);
    EXPECT_EQ(want[0], A(2, 4));
    EXPECT_EQ(want[7], A(9, 4));
    EXPECT_EQ(want[8], A(2, 5));
    EXPECT_EQ(want[24], A(10, 4));
    EXPECT_EQ(want[25], A(11, 4));
    EXPECT_EQ(want[26], A(10, 5));
    EXPECT_EQ(std::vector<float>(tile.ptr<float>(), tile.ptr<float>() + 30), want);
  }
  // max_jj 14, max_kk 2: 24 values of columns j..j+11, then 4 of j+12, j+13.
  {
    Tensor tile = TileBuffer(28, 4u);
    transpose_pack_B_tile(Matrix2d(K, N, b), tile, 3, 14, 1, 2);
    const std::vector<float> want = ExpectedOrder(3, 14, 1, 2, 12, B);
    // The 12-column block fills entries 0-23 for two depth steps, so entry 11 is its last column
    // at depth 1, entry 12 its first column at depth 2, and entry 24 the first column of the
    // 2-wide block.
    EXPECT_EQ(want[11], B(14, 1));
    EXPECT_EQ(want[12], B(3, 2));
    EXPECT_EQ(want[24], B(15, 1));
    EXPECT_EQ(std::vector<float>(tile.ptr<float>(), tile.ptr<float>() + 28), want);
  }
  // 20 rows: blocks 8, 8, 4; 30 columns: 12, 12, 4, 2. Every packer, from
  // sources packed by 1 and 4.
  struct Source {
    const char* name;
    void (*pack)(const Tensor&, Tensor&, int, int, int, int);
    int count, widest;
    bool is_b;
    // Tells how the source is stored, not what the packer's name says. pack_B_tile reads B stored
    // as N x K, which is the transposed form, and transpose_pack_B_tile reads it as K x N. For A
    // the name and the flag agree.
    bool transposed;
  } sources[] = {
      {"pack_A_tile", pack_A_tile, M, 8, false, false},
      {"transpose_pack_A_tile", transpose_pack_A_tile, M, 8, false, true},
      {"pack_B_tile", pack_B_tile, N, 12, true, true},
      {"transpose_pack_B_tile", transpose_pack_B_tile, N, 12, true, false},
  };
  EXPECT_EQ(Blocks(20, 8), (std::vector<int>{8, 8, 4}));
  EXPECT_EQ(Blocks(30, 12), (std::vector<int>{12, 12, 4, 2}));
  for (const Source& s : sources) {
    for (int p : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << s.name << " pack " << p);
      // Stored rows: A (M x K) or its transpose (K x M); B with transB (N x
      // K) or without (K x N). Packed rows need a multiple of p.
      Tensor src;
      // Rows packed by 4 need a multiple of 4, so K 9 is cut to 8 and N 30 to 28 wherever they are
      // the stored rows; M 20 fits as it is. The same cut is used with p 1, so both packings have
      // the same expected tile.
      if (!s.is_b)
        src = s.transposed ? PackedRows(K - 1, M, p, at) : PackedRows(M, K, p, a);
      else
        src = s.transposed ? PackedRows(N - 2, K, p, bt) : PackedRows(K - 1, N, p, b);
      // Where N is the stored row count just 28 columns exist, giving blocks 12, 12, 4. The other
      // B source keeps all 30 and so also reaches the 2-wide block. Depth is 8 for all sources
      // because that is how many K rows the cut ones have.
      const int count = s.is_b && s.transposed ? N - 2 : s.count;
      const int depth = 8;
      Tensor tile = TileBuffer(static_cast<size_t>(count) * depth, 4u);
      s.pack(src, tile, 0, count, 0, depth);
      const std::vector<float> want =
          s.is_b ? ExpectedOrder(0, count, 0, depth, 12, B)
                 : ExpectedOrder(0, count, 0, depth, 8, A);
      EXPECT_EQ(std::vector<float>(tile.ptr<float>(), tile.ptr<float>() + want.size()),
                want);
    }
  }
}

TEST(GemmPackTest, DepthWindowsInsideGroupsOfFour) {
  // Stored rows as depth, packed by 4 (and by 1 for comparison): windows
  // that start and end inside a group, and every block width.
  const int D = 16, X = 27;
  // The codes go up to 15 * 100 + 26 = 1526, which is exact both as a float and as a 16-bit word,
  // so one expected list serves both element sizes.
  std::vector<float> v(D * X);
  std::vector<uint16_t> words(D * X);
  for (int d = 0; d < D; d++)
    for (int x = 0; x < X; x++) {
      v[d * X + x] = static_cast<float>(d * 100 + x);
      words[d * X + x] = static_cast<uint16_t>(d * 100 + x);
    }
  auto value = [](int x, int d) { return static_cast<float>(d * 100 + x); };
  const struct {
    // Window {2, 23, 3, 9} covers depths 3..11: the last row of the first group of four, then two
    // whole groups. Its 23 columns split into 12, 8, 2, 1 for B and 8, 8, 4, 2, 1 for A. {4, 1, 7,
    // 1} is the smallest case, one column at one depth in the last row of a group.
    int first, count, k, max_kk;
  } windows[] = {{0, 27, 0, 16}, {1, 25, 1, 3}, {2, 23, 3, 9},
                 {0, 13, 2, 14}, {5, 7, 5, 6},  {4, 1, 7, 1}};
  for (int p : {1, 4}) {
    const Tensor src = PackedRows(D, X, p, v);
    const Tensor src16 = PackedRows16(D, X, p, words);
    for (const auto& w : windows) {
      SCOPED_TRACE(::testing::Message() << "pack " << p << " first " << w.first
                                        << " k " << w.k << " depth " << w.max_kk);
      const size_t n = static_cast<size_t>(w.count) * w.max_kk;
      for (int widest : {12, 8}) {
        const std::vector<float> want =
            ExpectedOrder(w.first, w.count, w.k, w.max_kk, widest, value);
        ASSERT_EQ(want.size(), n);
        Tensor tile = TileBuffer(n, 4u), tile16 = TileBuffer(n, 2u);
        // The block width decides which operand is meant: 12 for the B packers and 8 for the A
        // packers. Both read the same stored rows as depth, so they differ in nothing but the
        // split into blocks.
        if (widest == 12) {
          transpose_pack_B_tile(src, tile, w.first, w.count, w.k, w.max_kk);
          transpose_pack_B_tile_16bit(src16, tile16, w.first, w.count, w.k,
                                      w.max_kk);
        } else {
          transpose_pack_A_tile(src, tile, w.first, w.count, w.k, w.max_kk);
          transpose_pack_A_tile_16bit(src16, tile16, w.first, w.count, w.k,
                                      w.max_kk);
        }
        EXPECT_EQ(std::vector<float>(tile.ptr<float>(), tile.ptr<float>() + n),
                  want);
        for (size_t i = 0; i < n; i++)
          ASSERT_EQ(tile16.ptr<uint16_t>()[i], static_cast<uint16_t>(want[i]))
              << i;
      }
    }
  }
}

TEST(GemmPackTest, DepthWindowsAlongStoredRows) {
  // Stored rows as the packed rows (A) or columns (B with transB), depth
  // along each row: windows that start and end inside a group of four depth
  // steps, over every block width, from sources packed by 1 and 4.
  const int X = 28, D = 19;
  // Here a stored row is a tile row or column and depth runs along it, the opposite of the
  // previous test. D 19 is not a multiple of 4, so a window of full depth ends with three single
  // steps after the groups of four.
  std::vector<float> v(X * D);
  std::vector<uint16_t> words(X * D);
  for (int x = 0; x < X; x++)
    for (int d = 0; d < D; d++) {
      v[x * D + d] = static_cast<float>(x * 100 + d);
      words[x * D + d] = static_cast<uint16_t>(x * 100 + d);
    }
  auto value = [](int x, int d) { return static_cast<float>(x * 100 + d); };
  const struct {
    // Besides depth windows that start and end inside a group of four, the first values 1, 2 and 3
    // start inside a group of rows packed by 4, so a block may draw its rows from more stored rows
    // than its width suggests. Window {3, 9, 0, 3} is too shallow for a single group of four depth
    // steps.
    int first, count, k, max_kk;
  } windows[] = {{0, 28, 0, 19}, {1, 27, 1, 11}, {4, 24, 3, 16},
                 {2, 13, 2, 4},  {0, 25, 5, 7},  {3, 9, 0, 3}};
  for (int p : {1, 4}) {
    const Tensor src = PackedRows(X, D, p, v);
    const Tensor src16 = PackedRows16(X, D, p, words);
    for (const auto& w : windows) {
      SCOPED_TRACE(::testing::Message() << "pack " << p << " first " << w.first
                                        << " count " << w.count << " k " << w.k
                                        << " depth " << w.max_kk);
      const size_t n = static_cast<size_t>(w.count) * w.max_kk;
      for (int widest : {8, 12}) {
        const std::vector<float> want =
            ExpectedOrder(w.first, w.count, w.k, w.max_kk, widest, value);
        ASSERT_EQ(want.size(), n);
        // One element more than the tile needs serves as a guard. The codes reach at most 27 * 100
        // + 18 = 2718, so neither -1 nor 0xffff can be a packed value, and a changed guard means a
        // write beyond the tile.
        Tensor tile = TileBuffer(n + 1, 4u), tile16 = TileBuffer(n + 1, 2u);
        tile.ptr<float>()[n] = -1.f;
        tile16.ptr<uint16_t>()[n] = 0xffff;
        if (widest == 8) {
          pack_A_tile(src, tile, w.first, w.count, w.k, w.max_kk);
          pack_A_tile_16bit(src16, tile16, w.first, w.count, w.k, w.max_kk);
        } else {
          pack_B_tile(src, tile, w.first, w.count, w.k, w.max_kk);
          pack_B_tile_16bit(src16, tile16, w.first, w.count, w.k, w.max_kk);
        }
        EXPECT_EQ(std::vector<float>(tile.ptr<float>(), tile.ptr<float>() + n),
                  want);
        EXPECT_EQ(tile.ptr<float>()[n], -1.f) << "wrote past the tile";
        for (size_t i = 0; i < n; i++)
          ASSERT_EQ(tile16.ptr<uint16_t>()[i], static_cast<uint16_t>(want[i]))
              << i;
        EXPECT_EQ(tile16.ptr<uint16_t>()[n], 0xffff) << "wrote past the tile";
      }
    }
  }
}

TEST(GemmPackTest, SixteenBitOrdersFromEveryPacking) {
  // B stored N x K (transB), rows packed by 1, 4 or 8; a tile starting at
  // column 4 begins 4 into a group of 8.
  const int N = 32, K = 16;
  // Depth k stays below 64, so n * 64 + k is unique; N 32 divides by 1, 4 and 8, as PackedRows16
  // requires.
  std::vector<uint16_t> words(N * K);
  for (int n = 0; n < N; n++)
    for (int k = 0; k < K; k++)
      words[n * K + k] = static_cast<uint16_t>(n * 64 + k);
  auto B = [&](int n, int k) { return static_cast<float>(n * 64 + k); };
  for (int p : {1, 4, 8}) {
    SCOPED_TRACE(::testing::Message() << "pack " << p);
    const Tensor src = PackedRows16(N, K, p, words);
    // Columns 4..31 at depths 8..15: 28 columns make blocks 12, 12, 4. With p 8 the tile begins in
    // the middle of a stored row's group, and the 12-wide blocks then cross group borders.
    const int j = 4, max_jj = 28, k = 8, max_kk = 8;
    Tensor tile = TileBuffer(static_cast<size_t>(max_jj) * max_kk, 2u);
    pack_B_tile_16bit(src, tile, j, max_jj, k, max_kk);
    const std::vector<float> want = ExpectedOrder(j, max_jj, k, max_kk, 12, B);
    for (size_t x = 0; x < want.size(); x++)
      ASSERT_EQ(tile.ptr<uint16_t>()[x], static_cast<uint16_t>(want[x])) << x;
    // The same words read as A (M x K) and, transposed, as K x M.
    Tensor atile = TileBuffer(static_cast<size_t>(24) * max_kk, 2u);
    // This tile of 24 * 8 = 192 words is the largest of the three written to atile. The later ones
    // need 13 * 8 = 104 and 14 * 8 = 112, so the buffer is reused, and just the words each packer
    // is due to write are compared.
    pack_A_tile_16bit(src, atile, 8, 24, k, max_kk);
    const std::vector<float> wa = ExpectedOrder(8, 24, k, max_kk, 8, B);
    for (size_t x = 0; x < wa.size(); x++)
      ASSERT_EQ(atile.ptr<uint16_t>()[x], static_cast<uint16_t>(wa[x])) << x;
    // Stored rows as depth: element (x, d) is row d, column x.
    transpose_pack_A_tile_16bit(src, atile, 3, 13, 8, 8);
    const std::vector<float> wt = ExpectedOrder(
        3, 13, 8, 8, 8, [&](int x, int d) { return B(d, x); });
    for (size_t x = 0; x < wt.size(); x++)
      ASSERT_EQ(atile.ptr<uint16_t>()[x], static_cast<uint16_t>(wt[x])) << x;
    transpose_pack_B_tile_16bit(src, atile, 2, 14, 16, 8);
    const std::vector<float> wb = ExpectedOrder(
        2, 14, 16, 8, 12, [&](int x, int d) { return B(d, x); });
    for (size_t x = 0; x < wb.size(); x++)
      ASSERT_EQ(atile.ptr<uint16_t>()[x], static_cast<uint16_t>(wb[x])) << x;
  }
}

// One tile through gemm_packed_tile against sums in double of the logical
// A (M x K) and B (K x N), all in one depth step or several.
struct KernelCase {
  // M must be a multiple of p, since the output is created with M / p stored rows. K is cut into
  // |steps| parts of equal size, except that the last may be shorter.
  int M, N, K;
  int steps;  // depth steps the K range is cut into
  int type;   // broadcast type; -1 no C
  int p;      // output elempack
};

std::vector<float> RunKernel(const KernelCase& c, const std::vector<float>& a,
                             const std::vector<float>& b,
                             const std::vector<float>& cv, Tensor* top_out) {
  Tensor A = Matrix2d(c.M, c.K, a);
  Tensor B = Matrix2d(c.K, c.N, b);
  Tensor top;
  top.create_2d_packed(c.N, c.M / c.p, 4u * c.p, c.p, nullptr);
  // Fills the output with a number no test sum can reach, so an element the kernel leaves out
  // shows up as a mismatch. total() counts packed elements, hence the factor p.
  for (size_t x = 0; x < top.total() * c.p; x++)
    top.ptr<float>()[x] = -12345.f;
  // Holds one single-precision sum for each output element between depth steps; a later step goes
  // on from what the earlier one left here.
  Tensor sum = TileBuffer(static_cast<size_t>(c.M) * c.N, 4u);
  Tensor C;
  // A full C must be in the order of the sums: blocks of rows, and within a block one column after
  // another. That is the order pack_A_tile gives when the N columns are passed as depth. The other
  // types stay a plain list, which the kernel indexes by row or column.
  if (c.type == 3) {
    pack_A_tile(Matrix2d(c.M, c.N, cv), sum, 0, c.M, 0, c.N);
    C = sum;
  } else if (c.type >= 0) {
    C = Floats1d(cv);
  }
  // Rounds up, so K 7 in 3 steps is cut into 3, 3 and 1, and K 9 in 2 steps into 5 and 4. The
  // loop's std::min shortens the last part.
  const int step = (c.K + c.steps - 1) / c.steps;
  for (int k = 0; k < c.K; k += step) {
    const int max_kk = std::min(step, c.K - k);
    Tensor at = TileBuffer(static_cast<size_t>(c.M) * max_kk, 4u);
    Tensor bt = TileBuffer(static_cast<size_t>(c.N) * max_kk, 4u);
    pack_A_tile(A, at, 0, c.M, k, max_kk);
    transpose_pack_B_tile(B, bt, 0, c.N, k, max_kk);
    // C is passed at each step but must enter a sum once, so the kernel has to use it just where k
    // is 0 and resume from |sum| afterwards. The last argument is true for the final part alone,
    // the point at which results go to |top|.
    gemm_packed_tile(at, bt, C, sum, top, c.type, 0, c.M, 0, c.N, k, max_kk,
                     k + step >= c.K);
  }
  *top_out = top;
  return Scalars(top);
}

TEST(GemmKernelTest, StartValuesBlocksAndStores) {
  const KernelCase cases[] = {
      {8, 12, 5, 1, -1, 1},  // unrolled pass and one single step
      {8, 12, 3, 1, 0, 1},   // single steps only
      {8, 12, 2, 1, 1, 4},
      {8, 12, 1, 1, 2, 1},
      {7, 13, 6, 2, 4, 1},   // rows 4, 2, 1; columns 12 + 1
      {9, 11, 7, 3, 3, 1},   // columns 8, 2, 1; packed C over three steps
      {16, 27, 9, 2, 3, 4},
      {12, 4, 10, 1, 4, 4},
      {3, 5, 4, 2, 5, 1},    // an unknown type starts at zero
      {1, 1, 3, 1, 0, 1},
      {2, 2, 4, 2, 1, 1},
  };
  for (const KernelCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.M << "x" << c.N << "x" << c.K
                                      << " steps " << c.steps << " type " << c.type
                                      << " p " << c.p);
    const std::vector<float> a = Coded(c.M * c.K, 1), b = Coded(c.K * c.N, 2);
    std::vector<float> cv;
    switch (c.type) {
      case 0: cv = {3.f}; break;
      case 1:
      case 2: cv = Coded(c.M, 3); break;
      case 3: cv = Coded(c.M * c.N, 4); break;
      case 4: cv = Coded(c.N, 5); break;
      // Gives the unknown type real, mostly nonzero data. The reference below starts at zero for
      // it, so a kernel that read C anyway would be caught.
      case 5: cv = Coded(64, 6); break;
    }
    Tensor top;
    const std::vector<float> got = RunKernel(c, a, b, cv, &top);
    for (int i = 0; i < c.M; i++)
      for (int j = 0; j < c.N; j++) {
        // Types -1 and 5 match no case and leave the start value at 0. The operands are small
        // integers, so the double sum converts to float without loss and the comparison can be
        // exact.
        double want = 0;
        switch (c.type) {
          case 0: want = cv[0]; break;
          case 1:
          case 2: want = cv[i]; break;
          case 3: want = cv[i * c.N + j]; break;
          case 4: want = cv[j]; break;
        }
        for (int k = 0; k < c.K; k++)
          want += static_cast<double>(a[i * c.K + k]) * b[k * c.N + j];
        ASSERT_EQ(got[i * c.N + j], static_cast<float>(want)) << i << "," << j;
      }
  }
}

TEST(GemmKernelTest, PackedRowsLandFourRowsApart) {
  // p 4: rows 4-7 of an 8-row block at 4 x s elements after rows 0-3.
  const KernelCase c = {8, 3, 2, 1, -1, 4};
  // With A holding r + 1 in its first column and B a single 1 at (0, 0), output column 0 is r + 1
  // and the rest is 0. Any misplaced row can then be read off its value.
  std::vector<float> a(16), b(6, 0.f);
  for (int r = 0; r < 8; r++)
    a[r * 2] = static_cast<float>(r + 1);
  b[0] = 1.f;  // B[0][0]
  Tensor top;
  RunKernel(c, a, b, {}, &top);
  // A stored row has 3 elements of 4 values, so rows 0-3 of column 0 are at 0..3 and rows 4-7
  // start at 4 * 3 = 12. Stepping by one element instead of one stored row would put them at 4.
  const float* d = top.ptr<const float>();
  for (int r = 0; r < 4; r++) {
    EXPECT_EQ(d[r], r + 1.f);
    EXPECT_EQ(d[4 * 3 + r], r + 5.f);
  }
}

TEST(GemmKernelTest, CornersMultiplyThenAdd) {
  // (1 + 2^-12)^2 - 1: a fused multiply-add keeps 2^-24, a rounded product
  // loses it. The 2 x 2 corner rounds; the 8-row block fuses.
  const float x = 1.f + ldexpf(1.f, -12);
  for (int M : {2, 8}) {
    SCOPED_TRACE(M);
    // The -1 enters as a scalar C, the value the sum starts from. It cancels the leading 1 of the
    // product, which leaves the last bits of the result visible.
    const KernelCase c = {M, 2, 1, 1, 0, 1};
    Tensor top;
    const std::vector<float> got =
        RunKernel(c, std::vector<float>(M, x), {x, x}, {-1.f}, &top);
    // The exact square is 1 + 2^-11 + 2^-24. Floats just above 1 are 2^-23 apart, so 2^-24 is a
    // tie and a separately rounded product goes to the even neighbour 1 + 2^-11. Adding -1 then
    // gives 2^-11, while a fused step rounds once, after the subtraction, and keeps both terms.
    const float fused = ldexpf(1.f, -11) + ldexpf(1.f, -24);
    const float rounded = ldexpf(1.f, -11);
    EXPECT_EQ(got[0], M == 2 ? rounded : fused);
  }
}

TEST(GemmKernelTest, TransposedOutputOfPackedRows) {
  // An 8 x 4 tile into a transposed output packed by 4: one group of 4
  // output rows; output column m holds the tile's row m.
  const int M = 8, N = 4, K = 3;
  const std::vector<float> a = Coded(M * K, 7), b = Coded(K * N, 8);
  Tensor at = TileBuffer(M * K, 4u), bt = TileBuffer(N * K, 4u);
  pack_A_tile(Matrix2d(M, K, a), at, 0, M, 0, K);
  transpose_pack_B_tile(Matrix2d(K, N, b), bt, 0, N, 0, K);
  // The final-step flag below is false, so the results stay in |sum| in tile order, and
  // transpose_unpack_output_tile then moves them to the output. The output is 8 wide with a single
  // stored row of four output rows, so tile element (m, n) ends up at m * 4 + n.
  Tensor sum = TileBuffer(M * N, 4u), top;
  top.create_2d_packed(M, 1, 16u, 4, nullptr);
  gemm_packed_tile(at, bt, Tensor(), sum, top, -1, 0, M, 0, N, 0, K, false);
  transpose_unpack_output_tile(sum, top, 0, M, 0, N);
  for (int m = 0; m < M; m++)
    for (int n = 0; n < N; n++) {
      float want = 0.f;
      for (int k = 0; k < K; k++)
        want += a[m * K + k] * b[k * N + n];
      EXPECT_EQ(top.ptr<float>()[m * 4 + n], want) << m << "," << n;
    }
}

uint16_t Half(float v) {
  // Exact for the values used here.
  return float32_to_float16(v);
}

TEST(GemmKernelTest, SixteenBitRounding) {
  // bfloat16: 1 + 2^-8 + 2^-9 truncates to 1.0 (not 1 + 2^-7).
  {
    const int M = 8, N = 12, K = 3;
    // B is all ones, so each output is the plain sum of A's three depth values. The excess over 1,
    // 2^-8 + 2^-9, is three quarters of the bfloat16 spacing 2^-7; rounding to nearest would give
    // 0x3F81, truncation gives 0x3F80.
    std::vector<uint16_t> a(M * K), b(K * N, float32_to_bfloat16(1.f));
    for (int r = 0; r < M; r++) {
      a[r * K] = float32_to_bfloat16(1.f);
      a[r * K + 1] = float32_to_bfloat16(ldexpf(1.f, -8));
      a[r * K + 2] = float32_to_bfloat16(ldexpf(1.f, -9));
    }
    Tensor at = TileBuffer(M * K, 2u), bt = TileBuffer(N * K, 2u);
    pack_A_tile_16bit(PackedRows16(M, K, 1, a), at, 0, M, 0, K);
    transpose_pack_B_tile_16bit(PackedRows16(K, N, 1, b), bt, 0, N, 0, K);
    Tensor top;
    top.create_2d(N, M, 2u, nullptr);
    // Left empty on purpose: the single call both starts at k 0 and is the final step, so no sums
    // have to survive it.
    Tensor sum;
    gemm_packed_tile_bf16s(at, bt, Tensor(), sum, top, -1, 0, M, 1.f, 0, N, 0, K, true);
    for (int x = 0; x < M * N; x++)
      ASSERT_EQ(top.ptr<uint16_t>()[x], 0x3F80) << x;
  }
  // Half storage: 1 + 2^-11 + 2^-20 rounds to 1 + 2^-10 in a vector block,
  // truncates to 1.0 in a 1 x 1 block. Plain and widening variants agree.
  for (int M : {8, 1}) {
    const int N = M == 8 ? 12 : 1, K = 3;
    std::vector<uint16_t> a(M * K), b(K * N, Half(1.f));
    for (int r = 0; r < M; r++) {
      a[r * K] = Half(1.f);
      a[r * K + 1] = Half(ldexpf(1.f, -11));
      // Sixteen units of the smallest half subnormal, 2^-24. The 2^-11 before it is exactly half
      // the spacing of halves above 1, and a tie would go to the even 1.0, the same as truncation.
      // This small addend breaks the tie, so the two roundings give different words.
      a[r * K + 2] = 0x0010;  // 2^-20
    }
    Tensor at = TileBuffer(M * K, 2u), bt = TileBuffer(N * K, 2u);
    pack_A_tile_16bit(PackedRows16(M, K, 1, a), at, 0, M, 0, K);
    transpose_pack_B_tile_16bit(PackedRows16(K, N, 1, b), bt, 0, N, 0, K);
    Tensor top;
    top.create_2d(N, M, 2u, nullptr);
    Tensor sum;
    gemm_packed_tile_fp16s_plain(at, bt, Tensor(), sum, top, -1, 0, M, 1.f, 0, N, 0, K, true);
    const uint16_t want = M == 8 ? 0x3C01 : 0x3C00;
    for (int x = 0; x < M * N; x++)
      ASSERT_EQ(top.ptr<uint16_t>()[x], want) << M << " " << x;
  }
}

TEST(GemmKernelTest, AlphaScalesSumsBeforeTheyAreKept) {
  // alpha 2 with k_end clear: the kept sums are already doubled, and the
  // transposed output copies them.
  const int M = 8, N = 4, K = 2;
  // Two depth steps of 1 * 3 make each sum 6, and alpha 2 turns it into 12, a value that bfloat16
  // holds exactly.
  std::vector<uint16_t> a(M * K, float32_to_bfloat16(1.f)), b(K * N, float32_to_bfloat16(3.f));
  Tensor at = TileBuffer(M * K, 2u), bt = TileBuffer(N * K, 2u);
  pack_A_tile_16bit(PackedRows16(M, K, 1, a), at, 0, M, 0, K);
  transpose_pack_B_tile_16bit(PackedRows16(K, N, 1, b), bt, 0, N, 0, K);
  Tensor sum = TileBuffer(M * N, 4u), top;
  top.create_2d(M, N, 2u, nullptr);
  gemm_packed_tile_bf16s(at, bt, Tensor(), sum, top, -1, 0, M, 2.f, 0, N, 0, K, false);
  for (int x = 0; x < M * N; x++)
    ASSERT_EQ(sum.ptr<float>()[x], 12.f);
  transpose_unpack_output_tile_bf16s(sum, top, 0, M, 0, N);
  for (int x = 0; x < M * N; x++)
    ASSERT_EQ(top.ptr<uint16_t>()[x], float32_to_bfloat16(12.f));
  // alpha 1 leaves them.
  gemm_packed_tile_bf16s(at, bt, Tensor(), sum, top, -1, 0, M, 1.f, 0, N, 0, K, false);
  // The buffer still held 12 from the first call. Getting 6 also shows that a tile starting at k 0
  // without C begins at zero and does not add to old contents.
  EXPECT_EQ(sum.ptr<float>()[0], 6.f);
}

TEST(GemmKernelTest, WideningMultiplyAddGivesThePlainSums) {
  const GemmHalfKernels* h = gemm_half_kernels();
  // The pointer may be null in a build without the half kernels, so it is tested before use; the
  // processor check then keeps unsupported instructions from running.
  if (!h || !cpu_support_arm_fhm())
    GTEST_SKIP() << "no half widening multiply-add";
  // 15 rows split into 8, 4, 2, 1 and 29 columns into 12, 12, 4, 1, which takes in several corner
  // blocks. K 21 leaves a single step after any unrolling by a power of two.
  const int M = 15, N = 29, K = 21;
  std::vector<uint16_t> a(M * K), b(K * N);
  for (size_t x = 0; x < a.size(); x++)
    a[x] = float32_to_float16(static_cast<float>((x * 37) % 101) / 64.f - 0.7f);
  for (size_t x = 0; x < b.size(); x++)
    b[x] = float32_to_float16(static_cast<float>((x * 53) % 97) / 32.f - 1.3f);
  Tensor at = TileBuffer(M * K, 2u), bt = TileBuffer(N * K, 2u);
  pack_A_tile_16bit(PackedRows16(M, K, 1, a), at, 0, M, 0, K);
  transpose_pack_B_tile_16bit(PackedRows16(K, N, 1, b), bt, 0, N, 0, K);
  Tensor s1 = TileBuffer(M * N, 4u), s2 = TileBuffer(M * N, 4u), top;
  const std::vector<float> c = Coded(M, 9);
  const Tensor C = Floats1d(c);
  // Equality to the bit is a fair demand: the product of two 11-bit half significands has at most
  // 22 bits and is exact in single precision, so converting first or widening inside the
  // instruction leaves the same additions to round. The final flag is false to compare the sums
  // themselves, since narrowing them to half could hide a difference.
  gemm_packed_tile_fp16s_plain(at, bt, C, s1, top, 1, 0, M, 1.f, 0, N, 0, K, false);
  h->gemm_packed_tile_fp16s_fhm(at, bt, C, s2, top, 1, 0, M, 1.f, 0, N, 0, K, false);
  EXPECT_EQ(memcmp(s1.data, s2.data, M * N * 4), 0);
}

TEST(GemmKernelTest, HalfArithmeticTransposedIntoUpperHalves) {
  const GemmHalfKernels* h = gemm_half_kernels();
  if (!h || !cpu_support_arm_fp16())
    GTEST_SKIP() << "no half-precision arithmetic";
  // 4 columns starting at output row 12 (4 past a multiple of 8), rows
  // packed by 8: positions 4-7 of one group only.
  const int M = 3, N = 4, K = 2;
  // Each sum is two products of 1 * 2, that is 4, which is the value expected in the upper lanes
  // below.
  std::vector<uint16_t> a(M * K, Half(1.f)), b(K * N, Half(2.f));
  Tensor at = TileBuffer(M * K, 2u), bt = TileBuffer(N * K, 2u);
  pack_A_tile_16bit(PackedRows16(M, K, 1, a), at, 0, M, 0, K);
  transpose_pack_B_tile_16bit(PackedRows16(K, N, 1, b), bt, 0, N, 0, K);
  // Half arithmetic keeps its sums in half, hence 2-byte elements here where the other 16-bit
  // paths need 4. The output has 2 stored rows of 8 output rows each, M wide.
  Tensor sum = TileBuffer(M * N, 2u), top;
  top.create_2d_packed(M, 2, 16u, 8, nullptr);
  // The marker makes stray writes visible. Output rows 12..15 belong to stored row 1, lanes 4..7,
  // so stored row 0 and the lower four lanes of row 1 must keep it.
  for (int x = 0; x < 2 * M * 8; x++)
    top.ptr<uint16_t>()[x] = 0xABCD;
  h->gemm_packed_tile_fp16sa(at, bt, Tensor(), sum, top, -1, 0, M, 12, N, 0, K, false);
  h->transpose_unpack_output_tile_fp16sa(sum, top, 0, M, 12, N);
  for (int m = 0; m < M; m++)
    for (int lane = 0; lane < 8; lane++) {
      EXPECT_EQ(top.ptr<uint16_t>()[m * 8 + lane], 0xABCD);
      EXPECT_EQ(top.ptr<uint16_t>()[(M + m) * 8 + lane],
                lane >= 4 ? Half(4.f) : 0xABCD)
          << m << " " << lane;
    }
}

// Tiles of whole 8 x 12 blocks through every kernel the build and the
// processor have, against sums in double of the stored operands: exact in
// single precision (integer-valued data), within half rounding in half
// arithmetic. Also the workload for counting the kernels' instructions.
TEST(GemmKernelTest, WholeBlocksEveryVariant) {
  const int M = 48, N = 48, K = 256;
  std::vector<float> a(M * K), b(K * N);
  // x is unsigned, so the remainder is converted to int before 2 is subtracted; otherwise a
  // remainder of 0 or 1 would wrap to a huge number. A then lies in -2..2 and B in -1..1, and 256
  // products of at most 2 give the limit of 512 used below.
  for (size_t x = 0; x < a.size(); x++)
    a[x] = static_cast<float>(static_cast<int>((x * 7) % 5) - 2);
  for (size_t x = 0; x < b.size(); x++)
    b[x] = static_cast<float>(static_cast<int>((x * 5) % 3) - 1);
  std::vector<double> want(M * N, 0.0);
  for (int i = 0; i < M; i++)
    for (int j = 0; j < N; j++)
      for (int k = 0; k < K; k++)
        want[i * N + j] += static_cast<double>(a[i * K + k]) * b[k * N + j];
  std::vector<uint16_t> ah(a.size()), bh(b.size());
  for (size_t x = 0; x < a.size(); x++)
    ah[x] = float32_to_float16(a[x]);
  for (size_t x = 0; x < b.size(); x++)
    bh[x] = float32_to_float16(b[x]);
  const GemmHalfKernels* h = gemm_half_kernels();
  struct Variant {
    // More than a label for the trace: the last letter of the name picks the half kernel to run,
    // so a new or renamed half variant needs a matching change in that test.
    const char* name;
    bool available, half;
  } variants[] = {
      {"gemm_packed_tile", true, false},
      {"gemm_packed_tile_fp16s_fhm", h && cpu_support_arm_fhm(), true},
      {"gemm_packed_tile_fp16sa", h && cpu_support_arm_fp16(), true},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    if (!v.available)
      continue;
    const size_t es = v.half ? 2u : 4u;
    Tensor at = TileBuffer(M * K, es), bt = TileBuffer(N * K, es), sum, top;
    if (v.half) {
      pack_A_tile_16bit(PackedRows16(M, K, 1, ah), at, 0, M, 0, K);
      transpose_pack_B_tile_16bit(PackedRows16(K, N, 1, bh), bt, 0, N, 0, K);
    } else {
      pack_A_tile(Matrix2d(M, K, a), at, 0, M, 0, K);
      transpose_pack_B_tile(Matrix2d(K, N, b), bt, 0, N, 0, K);
    }
    top.create_2d(N, M, es, nullptr);
    std::vector<float> got(M * N);
    if (!v.half) {
      gemm_packed_tile(at, bt, Tensor(), sum, top, -1, 0, M, 0, N, 0, K, true);
      memcpy(got.data(), top.data, got.size() * 4);
    } else {
      // 'm' is the end of "fhm" and selects the widening kernel; the other half variant ends in
      // 'a'. The two calls differ because the half-arithmetic kernel takes no alpha.
      if (v.name[strlen(v.name) - 1] == 'm')
        h->gemm_packed_tile_fp16s_fhm(at, bt, Tensor(), sum, top, -1, 0, M, 1.f, 0, N, 0, K, true);
      else
        h->gemm_packed_tile_fp16sa(at, bt, Tensor(), sum, top, -1, 0, M, 0, N, 0, K, true);
      for (int x = 0; x < M * N; x++)
        got[x] = float16_to_float32(top.ptr<uint16_t>()[x]);
    }
    // Every partial sum is an integer of at most 512: exact in half too.
    for (int x = 0; x < M * N; x++)
      ASSERT_EQ(got[x], static_cast<float>(want[x])) << x;
  }
}

// Counts what it is asked for; serves everything.
class CountingAllocator : public Allocator {
 public:
  void* fast_malloc(size_t size) override {
    // Counts requests, not live blocks: frees do not lower the number, so a buffer that is
    // released and requested again counts twice.
    requests_++;
    return aligned_malloc(size);
  }
  void fast_free(void* ptr) override { aligned_free(ptr); }
  int requests() const { return requests_.load(); }

 private:
  std::atomic<int> requests_{0};
};

Option Fp32Option(bool packing, int threads) {
  Option opt;
  opt.use_packing_layout = packing;
  // All three 16-bit switches are cleared, whatever the defaults of Option are, because any of
  // them could lead to another path. What remains is the single-precision one.
  opt.use_fp16_storage = false;
  opt.use_fp16_arithmetic = false;
  opt.use_bf16_storage = false;
  opt.num_threads = threads;
  return opt;
}

struct GemmSetup {
  int M, N, K;
  // A constant operand reaches the layer as a weight and the others as forward inputs; Operands
  // splits them by these flags, and ParamsOf passes the same flags on to the layer.
  int transA, transB, constantA, constantB, constantC;
  int c_type;  // -1 none
  int output_transpose, output_N1M;
  float alpha, beta;
  int tile_k;
};

std::unique_ptr<ParamDict> ParamsOf(const GemmSetup& s) {
  auto pd = std::make_unique<ParamDict>();
  // The ids are those that Gemm's load_param reads, the same for both classes under comparison.
  // Ids that are not set here, such as 12 for the output elempack, keep their defaults.
  pd->set_float(0, s.alpha);
  pd->set_float(1, s.beta);
  pd->set_int(2, s.transA);
  pd->set_int(3, s.transB);
  pd->set_int(4, s.constantA);
  pd->set_int(5, s.constantB);
  pd->set_int(6, s.constantC);
  pd->set_int(7, s.M);
  pd->set_int(8, s.N);
  pd->set_int(9, s.K);
  pd->set_int(10, s.c_type);
  pd->set_int(11, s.output_N1M);
  pd->set_int(14, s.output_transpose);
  pd->set_int(22, s.tile_k);
  return pd;
}

// Operands of a setup: constants as weights, the rest as inputs.
void Operands(const GemmSetup& s, int seed, std::vector<Tensor>* weights,
              std::vector<Tensor>* inputs) {
  // With transA or transB the same list is merely given the transposed shape, so the logical
  // matrix differs from the plain case. That does no harm, because both classes get the same
  // tensors and no reference is computed from the list itself.
  const std::vector<float> a = Coded(s.M * s.K, seed), b = Coded(s.K * s.N, seed + 1);
  const Tensor at = s.transA ? Matrix2d(s.K, s.M, a) : Matrix2d(s.M, s.K, a);
  const Tensor bt = s.transB ? Matrix2d(s.N, s.K, b) : Matrix2d(s.K, s.N, b);
  Tensor ct;
  // Type 1 is a 1-D list with one value per row, type 2 the same values as an M x 1 matrix, and
  // type 4 a 1 x N matrix. The pushes below keep the order A, B, C in both lists, which is the
  // order the layer expects for weights as well as for inputs.
  switch (s.c_type) {
    case 0: ct = Floats1d({2.f}); break;
    case 1: ct = Floats1d(Coded(s.M, seed + 2)); break;
    case 2: ct = Matrix2d(s.M, 1, Coded(s.M, seed + 2)); break;
    case 3: ct = Matrix2d(s.M, s.N, Coded(s.M * s.N, seed + 2)); break;
    case 4: ct = Matrix2d(1, s.N, Coded(s.N, seed + 2)); break;
  }
  (s.constantA ? weights : inputs)->push_back(at);
  (s.constantB ? weights : inputs)->push_back(bt);
  if (s.c_type >= 0)
    (s.constantC ? weights : inputs)->push_back(ct);
}

TEST(GemmArmTest, MatchesGenericGemmBitForBit) {
  const int sizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 25};
  const int threads[] = {1, 2, 4};
  int cases = 0;
  // Several remainders of t pick the settings, so 360 cases mix them without nested loops. The
  // factors 7 and 11 have no divisor in common with 18, so N and K run through all the sizes as M
  // does. Case 0 is M 1, N 4, K 6.
  for (int t = 0; t < 360; t++) {
    GemmSetup s;
    s.M = sizes[t % 18];
    s.N = sizes[(t * 7 + 3) % 18];
    s.K = sizes[(t * 11 + 5) % 18];
    s.transA = (t >> 0) & 1;
    s.transB = (t >> 1) & 1;
    s.constantA = (t % 5) == 1;
    s.constantB = (t % 7) == 2;
    s.c_type = (t % 6) - 1;
    // A C whose shape the inputs could take for another type is constant.
    s.constantC = s.c_type >= 0 && ((t % 3) == 0 || s.M == s.N || s.M == 1 || s.N == 1);
    s.output_transpose = (t >> 2) & 1;
    s.output_N1M = (t % 9) == 4;
    // 2 and 0.5 are powers of two, so scaling integer sums by them is exact. The order in which
    // the two classes apply alpha and beta thus cannot change a bit; a factor like 0.1 would break
    // the exact comparison.
    s.alpha = (t % 4) == 3 ? 2.f : 1.f;
    s.beta = (t % 8) == 5 ? 0.5f : 1.f;
    // A K tile of 8 makes the larger K values take several depth steps, which the cache-derived
    // size would not do for extents of at most 25.
    s.tile_k = (t % 3) == 2 ? 8 : 0;
    const bool packing = (t % 2) == 0;
    const int nt = threads[t % 3];
    SCOPED_TRACE(::testing::Message()
                 << "case " << t << ": " << s.M << "x" << s.N << "x" << s.K
                 << " trans " << s.transA << s.transB << " const " << s.constantA
                 << s.constantB << s.constantC << " C " << s.c_type << " T "
                 << s.output_transpose << " N1M " << s.output_N1M << " tileK "
                 << s.tile_k << " nT " << nt << " packing " << packing);
    std::vector<Tensor> weights, inputs;
    Operands(s, t, &weights, &inputs);
    // Both A and B are constant just when t % 35 is 16, ten times in 360. So at least 350 cases
    // are compared, and the check for more than 300 at the end fails if a changed condition starts
    // to skip too many.
    if (inputs.empty() && s.constantA && s.constantB)
      continue;  // nothing to feed both classes in the same way
    const Option opt = Fp32Option(packing, nt);
    const auto pd = ParamsOf(s);
    int ret = 0;
    LayerPtr ref = ConfigureLayer(new Gemm, *pd, weights, opt, &ret);
    ASSERT_EQ(ret, 0);
    LayerPtr arm = ConfigureLayer(new GemmArm, *pd, weights, opt, &ret);
    ASSERT_EQ(ret, 0);
    std::vector<Tensor> want(1), got(1);
    ASSERT_EQ(ref->forward(inputs, want, opt), 0);
    ASSERT_EQ(arm->forward(inputs, got, opt), 0);
    ASSERT_EQ(got[0].dims, want[0].dims);
    ASSERT_EQ(got[0].w, want[0].w);
    // The packed extent is h in a 2-D output and c in a 3-D one. It is multiplied back by the
    // elempack because GemmArm may pack its rows while the reference is expected to have unpacked
    // extents.
    ASSERT_EQ(got[0].h * (got[0].dims == 2 ? got[0].elempack : 1), want[0].h);
    ASSERT_EQ(got[0].c * (got[0].dims == 3 ? got[0].elempack : 1), want[0].c);
    const std::vector<float> g = Scalars(got[0]), w = Scalars(want[0]);
    ASSERT_EQ(g.size(), w.size());
    for (size_t x = 0; x < g.size(); x++)
      ASSERT_EQ(g[x], w[x]) << "scalar " << x;
    cases++;
  }
  EXPECT_GT(cases, 300);
}

// Half or bfloat16 words of |v|, rounded as the storage does: bfloat16 by
// truncation, half to nearest.
std::vector<float> StorageRounded(const std::vector<float>& v, bool half) {
  // The reference must start from the numbers the kernels receive after storage, or the storage
  // error of the operands would count against the sums. For half the values pass unchanged,
  // because the test data is exact there.
  std::vector<float> out(v.size());
  for (size_t x = 0; x < v.size(); x++) {
    if (half) {
      out[x] = static_cast<float>(v[x]);
      // Values below are multiples of 2^-6 within 0..8: exact in half.
    } else {
      out[x] = bfloat16_to_float32(float32_to_bfloat16(v[x]));
    }
  }
  return out;
}

TEST(GemmArmTest, SixteenBitPathsWithinBounds) {
  struct Path {
    const char* name;
    // cpu_fp16 is the value forced for the processor feature. The third row asks for half
    // arithmetic on a processor reported as lacking it and must fall back to half storage with
    // single-precision sums.
    bool bf16, fp16, arithmetic, cpu_fp16;
  } paths[] = {
      {"bf16 storage", true, false, false, false},
      {"fp16 storage", false, true, false, true},
      {"fp16 storage, no half arithmetic", false, true, true, false},
      {"fp16 arithmetic", false, true, true, true},
  };
  // Asked before any Features object exists, so these are the processor's real abilities. They
  // decide what may be run; the overrides set later can force half storage on but cannot supply
  // the instructions.
  const bool half_arithmetic = Detected(cpu_support_arm_fp16) && gemm_half_kernels();
  const bool widening = Detected(cpu_support_arm_fhm) && gemm_half_kernels();
  for (const Path& path : paths) {
    for (int fhm : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << path.name << " fhm " << fhm);
      // True when the sums are kept in half, which needs both the option and the reported feature.
      // It also selects the wider error bound further down.
      const bool sums_in_half = path.arithmetic && path.cpu_fp16;
      if ((sums_in_half && !half_arithmetic) || (fhm && !widening))
        continue;  // needs the processor's half instructions
      Redetect redetect;
      Features features(path.cpu_fp16, fhm);
      for (int t = 0; t < 12; t++) {
        // M runs from 5 to 38, N from 7 to 29 and K from 9 to 64. At t 2 both M and N are 11; the
        // 1-D C of length N is then still taken per column, as InputCTypeFollowsItsShape also
        // expects, so the reference can use c[j] throughout.
        const int M = 5 + t * 3, N = 7 + t * 2, K = 9 + t * 5;
        const int transA = t & 1, transB = (t >> 1) & 1, output_transpose = (t >> 2) & 1;
        std::vector<float> a(M * K), b(K * N), c(N);
        for (size_t x = 0; x < a.size(); x++)
          a[x] = static_cast<float>((x * 37 + t) % 97) / 64.f - 0.75f;
        for (size_t x = 0; x < b.size(); x++)
          b[x] = static_cast<float>((x * 53 + t) % 89) / 32.f - 1.25f;
        // Quarters from 0 to 1 are exact in both 16-bit formats, so the reference uses c directly,
        // without a rounded copy like those made for a and b.
        for (size_t x = 0; x < c.size(); x++)
          c[x] = static_cast<float>(x % 5) / 4.f;
        const std::vector<float> ar = StorageRounded(a, path.fp16);
        const std::vector<float> br = StorageRounded(b, path.fp16);
        Option opt;
        opt.use_packing_layout = (t % 3) != 0;
        opt.use_bf16_storage = path.bf16;
        opt.use_fp16_storage = path.fp16;
        opt.use_fp16_arithmetic = path.arithmetic;
        opt.num_threads = 1;
        ParamDict pd;
        pd.set_float(0, 1.5f);
        pd.set_int(2, transA);
        pd.set_int(3, transB);
        pd.set_int(14, output_transpose);
        int ret = 0;
        LayerPtr arm = ConfigureLayer(new GemmArm, pd, {}, opt, &ret);
        ASSERT_EQ(ret, 0);
        // Turns the float operands into the storage of the path under test, since forward refuses
        // an element type other than the one its pipeline was made for.
        auto narrow = [&](const Tensor& f) {
          Tensor n;
          if (path.bf16)
            cast_float32_to_bfloat16(f, n, Option());
          else
            cast_float32_to_float16(f, n, Option());
          return n;
        };
        // Stored forms: transposed storage where asked.
        std::vector<float> as(M * K), bs(K * N);
        for (int i = 0; i < M; i++)
          for (int k = 0; k < K; k++)
            as[transA ? k * M + i : i * K + k] = a[i * K + k];
        for (int k = 0; k < K; k++)
          for (int n = 0; n < N; n++)
            bs[transB ? n * K + k : k * N + n] = b[k * N + n];
        const Tensor A = narrow(transA ? Matrix2d(K, M, as) : Matrix2d(M, K, as));
        const Tensor B = narrow(transB ? Matrix2d(N, K, bs) : Matrix2d(K, N, bs));
        const Tensor C = narrow(Floats1d(c));
        std::vector<Tensor> out(1);
        ASSERT_EQ(arm->forward({A, B, C}, out, opt), 0) << t;
        ASSERT_EQ(out[0].elembits(), 16);
        Tensor wide;
        // The output may still have rows packed by 4 or 8. The cast changes the element type
        // alone, and Scalars afterwards lists the values row by row.
        Tensor flat = out[0];
        if (path.bf16)
          cast_bfloat16_to_float32(flat, wide, Option());
        else
          cast_float16_to_float32(flat, wide, Option());
        const std::vector<float> got = Scalars(wide);
        const int rows = output_transpose ? N : M, cols = output_transpose ? M : N;
        ASSERT_EQ(got.size(), static_cast<size_t>(rows) * cols);
        for (int i = 0; i < M; i++)
          for (int j = 0; j < N; j++) {
            // mag adds up absolute values. Rounding errors grow with the size of the terms, not
            // with the sum, which may come out near zero when terms cancel.
            double sum = c[j], mag = fabs(c[j]);
            for (int k = 0; k < K; k++) {
              sum += static_cast<double>(ar[i * K + k]) * br[k * N + j];
              mag += fabs(static_cast<double>(ar[i * K + k]) * br[k * N + j]);
            }
            const double want = 1.5 * sum;
            // Sum rounding (single or half), then the output's storage.
            const double sum_bound =
                sums_in_half ? (K + 2) * ldexp(1.0, -11) * mag * 1.5
                                : (K + 2) * ldexp(1.0, -24) * mag * 1.5;
            // Allows one spacing of the output format: up to 2^-7 relative for bfloat16, which
            // truncates, and 2^-10 for half, which covers corner values that truncate as well as
            // those that round. The sum bound takes K + 2 rounding steps for the products, C and
            // alpha. The extra 1e-6 covers results close to zero.
            const double out_bound = fabs(want) * (path.bf16 ? ldexp(1.0, -7) : ldexp(1.0, -10));
            const float g = output_transpose ? got[j * M + i] : got[i * N + j];
            ASSERT_NEAR(g, want, sum_bound + out_bound + 1e-6) << t << ": " << i << "," << j;
          }
      }
    }
  }
}

TEST(GemmArmTest, ForwardOutputShapesAndPacking) {
  struct Case {
    int M, N, transpose, n1m, arithmetic;
    // The packed extent follows from divisibility: 8 output rows give 2 stored rows of 4, 6 rows
    // stay unpacked, and 24 rows become 6 of 4 in single precision but 3 of 8 in half arithmetic.
    // With n1m the packed extent moves to c and h is 1.
    int dims, w, h, c, elempack;
  } cases[] = {
      {6, 8, 1, 0, 0, 2, 6, 2, 1, 4},
      {6, 8, 0, 0, 0, 2, 8, 6, 1, 1},
      {6, 8, 1, 1, 0, 3, 6, 1, 2, 4},
      {24, 5, 0, 0, 0, 2, 5, 6, 1, 4},
      {24, 5, 0, 0, 1, 2, 5, 3, 1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.M << "x" << c.N << " T " << c.transpose
                                      << " arithmetic " << c.arithmetic);
    // Has to come before Features: once the feature is forced, the processor can no longer be
    // asked.
    if (c.arithmetic && !(Detected(cpu_support_arm_fp16) && gemm_half_kernels()))
      continue;  // needs half arithmetic
    Redetect redetect;
    Features features(c.arithmetic, false);
    Option opt = Fp32Option(true, 1);
    opt.use_fp16_storage = c.arithmetic;
    opt.use_fp16_arithmetic = c.arithmetic;
    ParamDict pd;
    pd.set_int(11, c.n1m);
    pd.set_int(14, c.transpose);
    int ret = 0;
    LayerPtr arm = ConfigureLayer(new GemmArm, pd, {}, opt, &ret);
    ASSERT_EQ(ret, 0);
    // The inputs are unpacked in all the cases, so the elempack of the output comes from the
    // layout option and the extents, not from the operands.
    Tensor A = Matrix2d(c.M, 3, Coded(c.M * 3, 1)), B = Matrix2d(3, c.N, Coded(3 * c.N, 2));
    if (c.arithmetic) {
      Tensor a16, b16;
      cast_float32_to_float16(A, a16, Option());
      cast_float32_to_float16(B, b16, Option());
      A = a16;
      B = b16;
    }
    std::vector<Tensor> out(1);
    ASSERT_EQ(arm->forward({A, B}, out, opt), 0);
    EXPECT_EQ(out[0].dims, c.dims);
    EXPECT_EQ(out[0].w, c.w);
    EXPECT_EQ(out[0].h, c.h);
    EXPECT_EQ(out[0].c, c.c);
    EXPECT_EQ(out[0].elempack, c.elempack);
  }
}

TEST(GemmArmTest, InputCTypeFollowsItsShape) {
  // M 4, N 4 or 1; C values 1..: the output minus A B shows which C entry
  // each output got.
  struct Case {
    const char* name;
    int N;
    int dims, w, h, c;
    // Names the lookup expected below. The first case is the ambiguous one: with M and N both 4, a
    // 1-D C of 4 values could be meant per row or per column, and per column is required.
    int type;
  } cases[] = {
      {"1-D of N == M: per column", 4, 1, 4, 1, 1, 4},
      {"1 x N: per column", 4, 2, 4, 1, 1, 4},
      {"M x 1 with N 1: full", 1, 2, 1, 4, 1, 3},
      {"M x 1: per row", 4, 2, 1, 4, 1, 2},
      {"3-D: scalar", 4, 3, 2, 1, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int M = 4, K = 2;
    const Option opt = Fp32Option(false, 1);
    ParamDict pd;
    int ret = 0;
    LayerPtr arm = ConfigureLayer(new GemmArm, pd, {}, opt, &ret);
    ASSERT_EQ(ret, 0);
    // Each shape holds 4 values, 10 to 40, all different. The 3-D case has four as well, yet just
    // the first may appear in the output.
    const int n = c.w * c.h * c.c;
    std::vector<float> cv(n);
    for (int x = 0; x < n; x++)
      cv[x] = 10.f * (x + 1);
    const Tensor C = Floats(c.dims, c.w, c.h, 1, c.c, cv);
    // A and B are zero, so with the default factors the output is C as it was spread over the
    // matrix, and each element tells which entry it received.
    const Tensor A = Matrix2d(M, K, std::vector<float>(M * K, 0.f));
    const Tensor B = Matrix2d(K, c.N, std::vector<float>(K * c.N, 0.f));
    std::vector<Tensor> out(1);
    ASSERT_EQ(arm->forward({A, B, C}, out, opt), 0);
    const std::vector<float> got = Scalars(out[0]);
    for (int i = 0; i < M; i++)
      for (int j = 0; j < c.N; j++) {
        const float want = c.type == 4   ? cv[j]
                           : c.type == 2 ? cv[i]
                           : c.type == 3 ? cv[i * c.N + j]
                                         : cv[0];
        EXPECT_EQ(got[i * c.N + j], want) << i << "," << j;
      }
  }
}

TEST(GemmArmTest, ThreadCountKeptFromLoadTime) {
  ParamDict pd;
  // B is constant with N 20 and K 30, while M is not given, because A arrives at forward. The
  // packed B still depends on the thread count, so nT must be recorded.
  pd.set_int(5, 1);
  pd.set_int(8, 20);
  pd.set_int(9, 30);
  const std::vector<float> b = Coded(30 * 20, 3);
  const Tensor A = Matrix2d(17, 30, Coded(17 * 30, 4));
  int ret = 0;
  LayerPtr arm = ConfigureLayer(new GemmArm, pd, {Matrix2d(30, 20, b)},
                                Fp32Option(true, 4), &ret);
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(static_cast<GemmArm*>(arm.get())->nT, 4);
  LayerPtr ref = ConfigureLayer(new Gemm, pd, {Matrix2d(30, 20, b)},
                                Fp32Option(true, 4), &ret);
  std::vector<Tensor> want(1);
  ASSERT_EQ(ref->forward({A}, want, Fp32Option(false, 1)), 0);
  // A fresh LogCapture in each round counts the messages of one forward alone. 2 threads differ
  // from the 4 at load time and give one line, 4 give none. The results must agree in both rounds,
  // since B is read with the tile sizes it was packed for.
  for (int threads : {2, 4}) {
    testing::LogCapture log;
    Tensor out;
    ASSERT_EQ(arm->forward(A, out, Fp32Option(true, threads)), 0);
    EXPECT_EQ(log.Count("opt.num_threads 2 changed, gemm will use load-time value 4"),
              threads == 2 ? 1 : 0);
    EXPECT_EQ(Scalars(out), Scalars(want[0]));
  }
  // Without constants nT stays 0: no message for any count.
  LayerPtr plain = ConfigureLayer(new GemmArm, ParamDict(), {}, Fp32Option(true, 3), &ret);
  EXPECT_EQ(static_cast<GemmArm*>(plain.get())->nT, 0);
  testing::LogCapture log;
  std::vector<Tensor> out(1);
  ASSERT_EQ(plain->forward({A, Matrix2d(30, 20, b)}, out, Fp32Option(true, 2)), 0);
  EXPECT_TRUE(log.Lines().empty());
  // num_threads 0 records the resolved count.
  LayerPtr zero = ConfigureLayer(new GemmArm, pd, {Matrix2d(30, 20, b)},
                                 Fp32Option(true, 0), &ret);
  EXPECT_EQ(static_cast<GemmArm*>(zero.get())->nT, get_physical_big_cpu_count());
}

TEST(GemmArmTest, ConstantsPreparedOnce) {
  Option opt = Fp32Option(true, 1);
  // beta 1, C per row: CT_data shares the loaded C; A, B and C released.
  {
    // Ids 4, 5 and 6 make A, B and C constant, 7, 8 and 9 give M 8, N 4 and K 3, and 10 selects a
    // C with one value per row.
    ParamDict pd;
    for (auto id : {std::pair<int, int>{4, 1}, {5, 1}, {6, 1}, {7, 8}, {8, 4}, {9, 3}, {10, 1}})
      pd.set_int(id.first, id.second);
    const Tensor c = Floats1d(Coded(8, 1));
    int ret = 0;
    LayerPtr layer = ConfigureLayer(new GemmArm, pd,
                                    {Matrix2d(8, 3, Coded(24, 2)), Matrix2d(3, 4, Coded(12, 3)), c},
                                    opt, &ret);
    ASSERT_EQ(ret, 0);
    auto* g = static_cast<GemmArm*>(layer.get());
    // Compares addresses, not values: with beta 1 there is nothing to scale, so the loaded C must
    // be kept without a copy. The local c still refers to those values after the layer has
    // released C_data.
    EXPECT_EQ(g->CT_data.data, c.data);
    EXPECT_TRUE(g->A_data.empty());
    EXPECT_TRUE(g->B_data.empty());
    EXPECT_TRUE(g->C_data.empty());
    EXPECT_FALSE(g->AT_data.empty());
    EXPECT_FALSE(g->BT_data.empty());
  }
  // Type -1: no C at all.
  {
    ParamDict pd;
    // C is flagged constant although the type says there is none. No weights are supplied, so
    // loading must not ask for one, and the pipeline must cope without C.
    pd.set_int(6, 1);
    pd.set_int(10, -1);
    int ret = 0;
    LayerPtr layer = ConfigureLayer(new GemmArm, pd, {}, opt, &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_TRUE(static_cast<GemmArm*>(layer.get())->CT_data.empty());
  }
  // Half constants: 1 + 3 x 2^-12 rounds up in a run of 4, truncates as the
  // row's fifth value.
  {
    Redetect redetect;
    Features features(true, false);
    Option half = opt;
    half.use_fp16_storage = true;
    ParamDict pd;
    // A is a single row of 5, so its tile order is simply the depth order: the first four values
    // form the run that rounds to nearest and the fifth is the remainder.
    pd.set_int(4, 1);
    pd.set_int(7, 1);
    pd.set_int(9, 5);
    int ret = 0;
    LayerPtr layer = ConfigureLayer(
        new GemmArm, pd, {Matrix2d(1, 5, std::vector<float>(5, 1.000732421875f))}, half, &ret);
    ASSERT_EQ(ret, 0);
    const Tensor& at = static_cast<GemmArm*>(layer.get())->AT_data;
    ASSERT_EQ(at.elemsize, 2u);
    const uint16_t* v = at.ptr<const uint16_t>();
    // 1 + 3 * 2^-12 lies three quarters of the way from 1 to the next half, 1 + 2^-10 =
    // 1.0009765625. Rounding to nearest goes up to that value, truncation falls back to 1.
    for (int k = 0; k < 4; k++)
      EXPECT_EQ(float16_to_float32(v[k]), 1.0009765625f) << k;
    EXPECT_EQ(float16_to_float32(v[4]), 1.0f);
  }
}

TEST(GemmArmTest, AllocatesOnlyOutputAndWorkspaces) {
  struct Case {
    const char* name;
    // The K tile is set to 16 below. K 16 is then one step and needs no kept sums, while 40 is cut
    // into 16, 16 and 8 and needs them. The full C adds no request beyond the sums, which shows
    // that it gets no workspace of its own when beta is 1.
    int K, c_type, transpose;
    float alpha, beta;
    int requests;  // output, B, A, sums
  } cases[] = {
      {"one K tile, no C", 16, -1, 0, 1.f, 1.f, 3},
      {"several K tiles", 40, -1, 0, 1.f, 1.f, 4},
      {"full C", 20, 3, 0, 1.f, 1.f, 4},
      {"transposed", 20, 4, 1, 1.f, 1.f, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParamDict pd;
    pd.set_int(14, c.transpose);
    pd.set_int(22, 16);
    int ret = 0;
    LayerPtr arm = ConfigureLayer(new GemmArm, pd, {}, Fp32Option(false, 1), &ret);
    // Two counters keep the kinds apart: the output is the sole request to the blob allocator, and
    // the scratch tiles go to the workspace allocator. The layer was configured with an option
    // that has neither, so just this forward is counted.
    CountingAllocator blobs, scratch;
    Option opt = Fp32Option(false, 1);
    opt.blob_allocator = &blobs;
    opt.workspace_allocator = &scratch;
    const int M = 12, N = 9;
    std::vector<Tensor> in = {Matrix2d(M, c.K, Coded(M * c.K, 1)),
                              Matrix2d(c.K, N, Coded(c.K * N, 2))};
    if (c.c_type == 3)
      in.push_back(Matrix2d(M, N, Coded(M * N, 3)));
    if (c.c_type == 4)
      in.push_back(Floats1d(Coded(N, 3)));
    std::vector<Tensor> out(1);
    ASSERT_EQ(arm->forward(in, out, opt), 0);
    EXPECT_EQ(blobs.requests(), 1);
    EXPECT_EQ(blobs.requests() + scratch.requests(), c.requests);
  }
}

TEST(GemmArmTest, RefusesWhatDoesNotFit) {
  const Option opt = Fp32Option(true, 1);
  int ret = 0;
  LayerPtr arm = ConfigureLayer(new GemmArm, ParamDict(), {}, opt, &ret);
  std::vector<Tensor> out(1);
  // K of B (4) unlike K of A (3).
  EXPECT_EQ(arm->forward({Matrix2d(2, 3, Coded(6, 1)), Matrix2d(4, 2, Coded(8, 1))}, out, opt),
            -1);
  // A constant B of K 3 against an input A of K 4.
  ParamDict cb;
  // Fixes N 2 and K 3 for the constant B. The input A below has 4 columns, so the mismatch can be
  // noticed at forward and not earlier.
  cb.set_int(5, 1);
  cb.set_int(8, 2);
  cb.set_int(9, 3);
  LayerPtr constb = ConfigureLayer(new GemmArm, cb, {Matrix2d(3, 2, Coded(6, 1))}, opt, &ret);
  ASSERT_EQ(ret, 0);
  Tensor o;
  EXPECT_EQ(constb->forward(Matrix2d(2, 4, Coded(8, 1)), o, opt), -1);
  // output_elempack 4 with M 6; 8 in single precision.
  for (int ep : {4, 8}) {
    // M differs so that each value fails for one reason: 6 rows cannot be packed by 4, while 8
    // rows could be packed by 8 but the single-precision path does not write that packing.
    // create_pipeline may pass; the refusal is expected from forward.
    ParamDict pd;
    pd.set_int(12, ep);
    LayerPtr l = ConfigureLayer(new GemmArm, pd, {}, opt, &ret);
    EXPECT_EQ(l->forward({Matrix2d(ep == 4 ? 6 : 8, 3, Coded(3 * 8, 1)), Matrix2d(3, 2, Coded(6, 2))},
                         out, opt), -1) << ep;
  }
  // A half input on the single-precision path.
  Tensor half;
  // The pipeline was made for single precision, so an A with 16-bit elements has to be refused and
  // not read as floats. B stays in single precision.
  cast_float32_to_float16(Matrix2d(2, 3, Coded(6, 1)), half, Option());
  EXPECT_EQ(arm->forward({half, Matrix2d(3, 2, Coded(6, 1))}, out, opt), -1);
}

void* SmallBlocksOnly(size_t size) {
  // Refuses blocks of 64 KiB and more. A packed 200 x 200 float matrix needs at least 160000 bytes
  // and fails, while operands with one extent of 8 or 1 are small enough to succeed; this is how
  // the shapes below choose the allocation that fails.
  return size >= 65536 ? nullptr : malloc(size);
}

TEST(GemmArmTest, PipelineFailuresReleaseWhatWasMade) {
  // The packed A, the packed B after A, and the scaled C after both cannot
  // be allocated.
  struct Case {
    const char* name;
    int M, N, K;
  } cases[] = {
      {"A", 200, 8, 200},
      {"B after A", 8, 200, 200},
      {"packed, scaled C after A and B", 200, 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParamDict pd;
    // With beta 1 the pipeline could share the loaded C; 0.5 forces a scaled copy, which is the
    // allocation the third case needs to fail.
    pd.set_float(1, 0.5f);
    for (auto id : {std::pair<int, int>{4, 1}, {5, 1}, {6, 1}, {7, c.M}, {8, c.N},
                    {9, c.K}, {10, 3}})
      pd.set_int(id.first, id.second);
    // Done step by step, without ConfigureLayer, so that the hooks can be installed between
    // loading and create_pipeline. The weights themselves exceed the limit and have to load before
    // it applies.
    auto layer = std::make_unique<GemmArm>();
    ASSERT_EQ(layer->load_param(pd), 0);
    const std::vector<Tensor> weights = {Matrix2d(c.M, c.K, Coded(c.M * c.K, 1)),
                                         Matrix2d(c.K, c.N, Coded(c.K * c.N, 2)),
                                         Matrix2d(c.M, c.N, Coded(c.M * c.N, 3))};
    ModelBinFromTensorArray mb(weights.data(), weights.size());
    ASSERT_EQ(layer->load_model(mb), 0);
    set_memory_hooks(SmallBlocksOnly, free);
    const int ret = layer->create_pipeline(Fp32Option(true, 1));
    // Restored before the checks, so an early return cannot leave the limit in force for later
    // tests. Blocks from SmallBlocksOnly come from malloc, so free suits both settings.
    set_memory_hooks(malloc, free);
    EXPECT_EQ(ret, -100);
    // The two later cases have packed A, or both A and B, by the time of the failure. All three
    // tensors must be empty again, so nothing half prepared remains in the layer.
    EXPECT_TRUE(layer->AT_data.empty());
    EXPECT_TRUE(layer->BT_data.empty());
    EXPECT_TRUE(layer->CT_data.empty());
  }
}

TEST(GemmArmTest, FailedAllocationsReportedAndReleased) {
  // Every allocation of a forward refused in turn: output, B, A, sums and
  // the scaled C copy.
  ParamDict pd;
  // Beta 0.5 calls for a scaled copy of C, and a K tile of 8 cuts K 20 into 8, 8 and 4, which
  // calls for kept sums. Together they make forward use all of its workspaces.
  pd.set_float(1, 0.5f);
  pd.set_int(22, 8);
  int ret = 0;
  LayerPtr arm = ConfigureLayer(new GemmArm, pd, {}, Fp32Option(false, 1), &ret);
  std::vector<Tensor> in = {Matrix2d(9, 20, Coded(180, 1)), Matrix2d(20, 7, Coded(140, 2)),
                            Matrix2d(9, 7, Coded(63, 3))};
  for (int served = 0; served < 5; served++) {
    SCOPED_TRACE(served);
    // served is the number of allocations granted before the refusal. At 0 the output itself is
    // refused; from 1 on it is granted and served - 1 scratch requests succeed, so served 4 fails
    // at the fourth and last workspace.
    testing::FailingAllocator blobs(served > 0 ? 1 : 0), scratch(served > 0 ? served - 1 : 0);
    Option opt = Fp32Option(false, 1);
    opt.blob_allocator = &blobs;
    opt.workspace_allocator = &scratch;
    std::vector<Tensor> out(1);
    EXPECT_EQ(arm->forward(in, out, opt), -100);
  }
  // The counterpart of the loop: one output and exactly four workspaces are enough. It shows that
  // the last refusal above hit a real request and that none was left untried. The same layer is
  // used again, so the failed calls must not have damaged it.
  testing::FailingAllocator blobs(1), scratch(4);
  Option opt = Fp32Option(false, 1);
  opt.blob_allocator = &blobs;
  opt.workspace_allocator = &scratch;
  std::vector<Tensor> out(1);
  EXPECT_EQ(arm->forward(in, out, opt), 0);
  EXPECT_EQ(scratch.requests(), 4);
}

}  // namespace
}  // namespace qvex
