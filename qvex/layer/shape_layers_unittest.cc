// The generic data-movement layers: Embed, CopyTo, Tile, Diag, Squeeze,
// ExpandDims, Permute, Concat, Reshape and Slice, each against a reference
// computed here from scalar coordinates.
#include <string.h>

#include <algorithm>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/concat.h"
#include "qvex/layer/copy_to.h"
#include "qvex/layer/diag.h"
#include "qvex/layer/embed.h"
#include "qvex/layer/expand_dims.h"
#include "qvex/layer/permute.h"
#include "qvex/layer/reshape.h"
#include "qvex/layer/slice.h"
#include "qvex/layer/squeeze.h"
#include "qvex/layer/tile.h"
#include "qvex/model_bin.h"
#include "qvex/testing/shape_tensors.h"

namespace qvex {
namespace {

using testing::PositionCoded;
using testing::ScalarAt;

// The tests feed layers with position-coded tensors, in which each scalar equals its row-major
// index plus an optional start value, so an output scalar reveals which input scalar it came from.
// A test fills a ParamDict, calls load_param, then forward with default options, and recomputes
// the expected index from the output coordinates. Where a layer can pass its input through, data
// pointers are compared instead. Refusals are checked by return code, mostly along with an output
// left empty. At() turns the raw bits of a 4-byte scalar back into the float they encode.
float At(const Tensor& t, int q, int z, int y, int x) {
  const uint32_t bits = ScalarAt(t, q, z, y, x);
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

// Copies the ints bit for bit into a 1-D tensor of 4-byte elements, the form used here for array
// parameters and for the indices Embed reads.
Tensor IntList(std::vector<int> v) {
  Tensor t;
  t.create_1d(static_cast<int>(v.size()), 4u, nullptr);
  memcpy(t.data, v.data(), v.size() * 4);
  return t;
}

// Same layout as IntList, holding float bits; used for weights and plain vectors.
Tensor FloatArray(std::vector<float> v) {
  Tensor t;
  t.create_1d(static_cast<int>(v.size()), 4u, nullptr);
  memcpy(t.data, v.data(), v.size() * 4);
  return t;
}

TEST(EmbedTest, ClampsIndicesReadAsIntBitsAndAddsTheBias) {
  Embed embed;
  ParamDict pd;
  // Ids 0, 1 and 3 are the row width 2, the row count 3 and the weight total 2 * 3 = 6; id 2
  // switches the bias on, which follows the weights in the model.
  pd.set_int(0, 2);
  pd.set_int(1, 3);
  pd.set_int(2, 1);
  pd.set_int(3, 6);
  ASSERT_EQ(embed.load_param(pd), 0);
  const Tensor weights[] = {FloatArray({1, 2, 3, 4, 5, 6}), FloatArray({10, 20})};
  ModelBinFromTensorArray mb(weights, 2);
  ASSERT_EQ(embed.load_model(mb), 0);
  const Tensor in = IntList({1, -5, 3});
  Tensor out;
  ASSERT_EQ(embed.forward(in, out, Option()), 0);
  EXPECT_EQ(out.dims, 2);
  EXPECT_EQ(out.w, 2);
  EXPECT_EQ(out.h, 3);
  // Index 1 picks row {3, 4}, and the bias {10, 20} makes it {13, 24}. Index -5 is clamped to row
  // 0, giving {11, 22}, and index 3 to the last row, 2, giving {15, 26}.
  const float expect[] = {13, 24, 11, 22, 15, 26};
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(out.ptr<float>()[i], expect[i]) << i;
}

TEST(EmbedTest, RefusesTablesSmallerThanTheirSizes) {
  // Zero sizes are refused, and so is a count of 5 where 2 * 3 needs 6. In the last case -1 * -1
  // equals the count of 1, so comparing the product alone would let it through.
  struct Case {
    int width, vocabulary, count;
  } cases[] = {{0, 3, 6}, {2, 0, 6}, {2, 3, 5}, {-1, -1, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.count);
    Embed embed;
    ParamDict pd;
    pd.set_int(0, k.width);
    pd.set_int(1, k.vocabulary);
    pd.set_int(3, k.count);
    embed.load_param(pd);
    const Tensor weights[] = {FloatArray({1, 2, 3, 4, 5, 6})};
    ModelBinFromTensorArray mb(weights, 1);
    EXPECT_EQ(embed.load_model(mb), -1);
  }
}

TEST(CopyToTest, PastesAtResolvedStarts) {
  const Tensor dst = PositionCoded({3, 10, 4, 1, 3}, 4, 1);
  const Tensor src = PositionCoded({3, 4, 2, 1, 1}, 4, 1, 1000);
  CopyTo copy;
  ParamDict pd;
  // Starts pair with the axes in id 11, counted from the outermost. Axis 1 is the rows, where -2
  // resolves to 4 - 2 = 2; axis -1 is the columns, starting at 6. The channel is not named and
  // starts at 0.
  pd.set_array(9, IntList({-2, 6}));
  pd.set_array(11, IntList({1, -1}));
  copy.load_param(pd);
  std::vector<Tensor> out(1);
  ASSERT_EQ(copy.forward({dst, src}, out, Option()), 0);
  for (int q = 0; q < 3; q++)
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 10; x++) {
        // The 4 x 2 source covers columns 6..9 of rows 2..3 in channel 0. At y = 3, x = 7 the
        // expected value is 1000 + 1 * 4 + 1 = 1005; outside the patch the destination's own index
        // remains.
        const bool pasted = q == 0 && y >= 2 && x >= 6;
        const float expect = pasted ? 1000.f + (y - 2) * 4 + (x - 6)
                                    : static_cast<float>((q * 4 + y) * 10 + x);
        ASSERT_EQ(At(out[0], q, 0, y, x), expect) << q << " " << y << " " << x;
      }
}

TEST(CopyToTest, EqualShapesShareTheSource) {
  const Tensor dst = PositionCoded({2, 3, 2, 1, 1}, 4, 1);
  const Tensor src = PositionCoded({2, 3, 2, 1, 1}, 4, 1, 7);
  CopyTo copy;
  ParamDict pd;
  // An offset of 5 would lie outside the 3 columns, yet with equal shapes the offsets are not
  // applied and the source's storage becomes the output.
  pd.set_int(0, 5);
  copy.load_param(pd);
  std::vector<Tensor> out(1);
  ASSERT_EQ(copy.forward({dst, src}, out, Option()), 0);
  EXPECT_EQ(out[0].data, src.data);
}

TEST(CopyToTest, RefusesWhatDoesNotFit) {
  const Tensor dst = PositionCoded({3, 10, 4, 1, 3}, 4, 1);
  const Tensor src = PositionCoded({3, 4, 2, 1, 1}, 4, 1);
  struct Case {
    std::vector<int> starts, axes;
    int offset_w;
  } cases[] = {
      {{}, {}, 7},                       // columns 7..10 past the end
      {{3, 0}, {1, 2}, 0},               // rows 3..4 past the end
      {{0, 0, 0, 0, 0}, {0, 1, 2, 0, 1}, 0},  // more than 4 axes
      {{0}, {0, 1}, 0},                  // fewer starts than axes
      {{-20}, {2}, 0},                   // negative column
  };
  for (const Case& k : cases) {
    CopyTo copy;
    ParamDict pd;
    pd.set_int(0, k.offset_w);
    // Absent arrays stay unset, so that the first case is placed by the plain offset in id 0:
    // columns 7 to 7 + 4 = 11 do not fit in 10.
    if (!k.starts.empty())
      pd.set_array(9, IntList(k.starts));
    if (!k.axes.empty())
      pd.set_array(11, IntList(k.axes));
    copy.load_param(pd);
    std::vector<Tensor> out(1);
    EXPECT_EQ(copy.forward({dst, src}, out, Option()), -1);
    EXPECT_TRUE(out[0].empty());
  }
  // The 2 x 2 x 1 source would fit by shape, so it is the 8-byte element size that gets refused.
  Tensor wide;
  wide.create_3d(10, 4, 3, 8u, nullptr);
  Tensor wide_src;
  wide_src.create_3d(2, 2, 1, 8u, nullptr);
  CopyTo copy;
  std::vector<Tensor> out(1);
  EXPECT_EQ(copy.forward({wide, wide_src}, out, Option()), -1);
}

TEST(TileTest, RepeatsAlongEachAxis) {
  struct Case {
    testing::Shape in;
    // Repeats run from the outermost axis and align with the innermost: {2, 1, 1} on a 4-D input
    // doubles d, from 3 to 6, and leaves c alone. More repeats than axes raise the rank, so {2, 3}
    // on 5 elements gives 2 rows of 15. Without repeats, axis and count apply: axis 1 of a 4-D
    // tensor repeated 3 times takes d from 3 to 9.
    std::vector<int> repeats;
    int axis, count;
    testing::Shape out;
  } cases[] = {
      {{2, 3, 2, 1, 1}, {2, 3}, 0, 1, {2, 9, 4, 1, 1}},
      {{1, 5, 1, 1, 1}, {2, 3}, 0, 1, {2, 15, 2, 1, 1}},
      {{4, 2, 2, 3, 2}, {}, 1, 3, {4, 2, 2, 9, 2}},
      {{4, 2, 2, 3, 2}, {1, 2, 1, 1}, 0, 1, {4, 2, 2, 6, 2}},
      {{4, 2, 2, 3, 2}, {2, 1, 1}, 0, 1, {4, 2, 2, 6, 2}},
      {{3, 2, 2, 1, 3}, {}, 0, 2, {3, 2, 2, 1, 6}},
      {{2, 3, 2, 1, 1}, {1, 1, 1}, 0, 1, {3, 3, 2, 1, 1}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << "dims " << k.in.dims << " -> " << k.out.dims);
    const Tensor in = PositionCoded(k.in, 4, 1);
    Tile tile;
    ParamDict pd;
    pd.set_int(0, k.axis);
    pd.set_int(1, k.count);
    if (!k.repeats.empty())
      pd.set_array(2, IntList(k.repeats));
    tile.load_param(pd);
    Tensor out;
    ASSERT_EQ(tile.forward(in, out, Option()), 0);
    const testing::Shape s = testing::UnpackedShape(out);
    ASSERT_EQ(s.dims, k.out.dims);
    ASSERT_EQ(s.w, k.out.w);
    ASSERT_EQ(s.h, k.out.h);
    ASSERT_EQ(s.d, k.out.d);
    ASSERT_EQ(s.c, k.out.c);
    // Extents the rank does not use count as 1, so that one index formula serves all ranks.
    const int iw = k.in.w, ih = k.in.dims >= 2 ? k.in.h : 1,
              id = k.in.dims == 4 ? k.in.d : 1, ic = k.in.dims >= 3 ? k.in.c : 1;
    // Each output coordinate wraps modulo the input's extent. In the first case y = 3, x = 7 wraps
    // to row 1, column 1 of a 3-wide input, value 4.
    for (int q = 0; q < s.c; q++)
      for (int z = 0; z < s.d; z++)
        for (int y = 0; y < s.h; y++)
          for (int x = 0; x < s.w; x++)
            ASSERT_EQ(At(out, q, z, y, x),
                      static_cast<float>((((q % ic) * id + z % id) * ih + y % ih) * iw + x % iw));
  }
  const Tensor in3 = PositionCoded({3, 2, 2, 1, 3}, 4, 1);
  Tile same;
  ParamDict pd;
  // All-ones repeats of the input's own rank change nothing, so the storage is shared. The last
  // table row also has only ones but still adds an axis.
  pd.set_array(2, IntList({1, 1, 1}));
  same.load_param(pd);
  Tensor out;
  ASSERT_EQ(same.forward(in3, out, Option()), 0);
  EXPECT_EQ(out.data, in3.data);
  // Replaces the earlier array under the same id; a negative repeat is refused.
  pd.set_array(2, IntList({2, -1}));
  Tile negative;
  negative.load_param(pd);
  EXPECT_EQ(negative.forward(in3, out, Option()), -1);
}

TEST(DiagTest, VectorToMatrixAndBack) {
  const Tensor v = FloatArray({1, 2, 3});
  for (int k : {1, -2}) {
    Diag diag;
    ParamDict pd;
    pd.set_int(0, k);
    diag.load_param(pd);
    Tensor m;
    ASSERT_EQ(diag.forward(v, m, Option()), 0);
    // The square grows by |k| to make room for the shifted diagonal: side 4 for k = 1, side 5 for
    // k = -2.
    const int s = 3 + (k < 0 ? -k : k);
    ASSERT_EQ(m.w, s);
    ASSERT_EQ(m.h, s);
    for (int r = 0; r < s; r++)
      for (int x = 0; x < s; x++) {
        // Element i sits at row i, column i + k for k >= 0, and at row i - k, column i otherwise.
        // So the row counts elements in the first case and the column in the second: for k = -2
        // the 3 lands at row 4, column 2.
        const int i = k >= 0 ? r : x;
        const bool on = x - r == k && i < 3;
        EXPECT_EQ(m.ptr<float>()[r * s + x], on ? static_cast<float>(i + 1) : 0.f);
      }
  }
  const Tensor matrix = PositionCoded({2, 5, 3, 1, 1}, 4, 1);
  // For 3 rows and 5 columns the length is min(3, 5 - k) for k >= 0, and min(3 + k, 5) below zero.
  // k = 3 leaves 2 scalars, while k = 5 and k = -3 leave none; that still returns 0, with an empty
  // output.
  struct Case {
    int k, length;
  } cases[] = {{0, 3}, {2, 3}, {3, 2}, {5, 0}, {-1, 2}, {-3, 0}};
  for (const Case& c : cases) {
    Diag diag;
    ParamDict pd;
    pd.set_int(0, c.k);
    diag.load_param(pd);
    Tensor out;
    ASSERT_EQ(diag.forward(matrix, out, Option()), 0) << c.k;
    ASSERT_EQ(out.empty() ? 0 : out.w, c.length) << c.k;
    for (int i = 0; i < c.length; i++) {
      // The diagonal starts at column k or at row -k. With k = 3 and i = 1 it reads row 1, column
      // 4, which holds 1 * 5 + 4 = 9.
      const int r = (c.k < 0 ? -c.k : 0) + i, x = (c.k > 0 ? c.k : 0) + i;
      EXPECT_EQ(out.ptr<float>()[i], static_cast<float>(r * 5 + x));
    }
  }
}

// Every row of the Squeeze table: each subset of the input's axes, all of
// extent 1 where dropped; the result must keep the other extents in order.
TEST(SqueezeTest, DropsEachSubsetOfUnitAxes) {
  for (int dims = 1; dims <= 4; dims++) {
    // Starts at 1 because mask 0 would drop nothing, so each case removes at least one axis.
    for (int mask = 1; mask < (1 << dims); mask++) {
      // Axes from the outermost; bit a set: axis a has extent 1 and goes.
      const int sizes[4] = {2, 3, 4, 5};
      int e[4];  // outermost first
      std::vector<int> axes;
      std::vector<int> kept;
      for (int a = 0; a < dims; a++) {
        // The kept extents 2, 3, 4, 5 all differ, so a mixed-up order shows. For dims 3, mask 5
        // gives extents {1, 3, 1}, axes {0, 2} and a single kept extent of 3.
        e[a] = (mask >> a) & 1 ? 1 : sizes[a];
        if ((mask >> a) & 1)
          axes.push_back(a);
        else
          kept.push_back(e[a]);
      }
      // Shape is written as dims, w, h, d, c, so the outermost-first list is read from its end.
      testing::Shape s{dims, e[dims - 1], dims >= 2 ? e[dims - 2] : 1,
                       dims == 4 ? e[1] : 1, dims >= 3 ? e[0] : 1};
      SCOPED_TRACE(::testing::Message() << "dims " << dims << " mask " << mask);
      const Tensor in = PositionCoded(s, 4, 1);
      Squeeze squeeze;
      ParamDict pd;
      pd.set_array(3, IntList(axes));
      squeeze.load_param(pd);
      Tensor out;
      ASSERT_EQ(squeeze.forward(in, out, Option()), 0);
      // With all axes dropped, one scalar remains, as a 1-D tensor of extent 1.
      if (kept.empty())
        kept.push_back(1);
      ASSERT_EQ(out.dims, static_cast<int>(kept.size()));
      std::reverse(kept.begin(), kept.end());  // innermost first
      EXPECT_EQ(out.w, kept[0]);
      EXPECT_EQ(out.h, kept.size() > 1 ? kept[1] : 1);
      EXPECT_EQ(out.c, kept.size() > 2 ? kept[2] : 1);
      // Scalars keep their logical order.
      const testing::Shape os = testing::UnpackedShape(out);
      // Dropping unit axes moves no scalar, so the values simply count up. At most three extents
      // are left, which is why depth is not walked.
      int n = 0;
      for (int q = 0; q < os.c; q++)
        for (int y = 0; y < os.h; y++)
          for (int x = 0; x < os.w; x++)
            ASSERT_EQ(At(out, q, 0, y, x), static_cast<float>(n++));
    }
  }
}

TEST(SqueezeTest, FlagsAndKeptAxes) {
  const Tensor in = PositionCoded({3, 1, 4, 1, 3}, 4, 1);
  Squeeze by_axis;
  ParamDict pd;
  // Axis 0 is the channel with extent 3, which cannot go, and the unit width is not named, so the
  // input passes through with its rank and storage unchanged.
  pd.set_array(3, IntList({0}));
  by_axis.load_param(pd);
  Tensor out;
  ASSERT_EQ(by_axis.forward(in, out, Option()), 0);
  EXPECT_EQ(out.data, in.data);
  EXPECT_EQ(out.dims, 3);
  const Tensor unit = PositionCoded({3, 1, 1, 1, 5}, 4, 1);
  Squeeze flags;
  ParamDict all;
  // All the flags are set, yet the extent of 5 survives: a flag removes an axis only if its extent
  // is 1. What is left becomes the width of a 1-D tensor.
  all.set_int(0, 1);
  all.set_int(1, 1);
  all.set_int(11, 1);
  all.set_int(2, 1);
  flags.load_param(all);
  ASSERT_EQ(flags.forward(unit, out, Option()), 0);
  EXPECT_EQ(out.dims, 1);
  EXPECT_EQ(out.w, 5);
  // An empty input yields -100, the code also used for failed allocations and unlike the -1 that
  // reports bad parameters in other tests.
  EXPECT_EQ(flags.forward(Tensor(), out, Option()), -100);
}

TEST(ExpandDimsTest, EveryRowOfTheTable) {
  struct Case {
    testing::Shape in;
    // Axes name positions in the result, outermost first, and -1 is the innermost one: a 4 x 3
    // matrix with axis 1 becomes w 4, h 1, c 3. On a 2-D input {0, 2} gives the same shape as
    // {-1}, adding one axis and not two. A 4-D input has no room for another axis and stays as it
    // is.
    std::vector<int> axes;
    testing::Shape out;
  } cases[] = {
      {{1, 5, 1, 1, 1}, {0, 1}, {3, 1, 5, 1, 1}},
      {{1, 5, 1, 1, 1}, {1}, {2, 1, 5, 1, 1}},
      {{1, 5, 1, 1, 1}, {0}, {2, 5, 1, 1, 1}},
      {{2, 4, 3, 1, 1}, {-1}, {3, 1, 4, 1, 3}},
      {{2, 4, 3, 1, 1}, {0, 2}, {3, 1, 4, 1, 3}},
      {{2, 4, 3, 1, 1}, {1}, {3, 4, 1, 1, 3}},
      {{2, 4, 3, 1, 1}, {0}, {3, 4, 3, 1, 1}},
      {{3, 4, 3, 1, 2}, {3}, {4, 1, 4, 3, 2}},
      {{3, 4, 3, 1, 2}, {2}, {4, 4, 1, 3, 2}},
      {{3, 4, 3, 1, 2}, {1}, {4, 4, 3, 1, 2}},
      {{3, 4, 3, 1, 2}, {0}, {4, 4, 3, 2, 1}},
      {{4, 2, 3, 4, 2}, {0}, {4, 2, 3, 4, 2}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << "dims " << k.in.dims << " axis " << k.axes[0]);
    const Tensor in = PositionCoded(k.in, 4, 1);
    ExpandDims expand;
    ParamDict pd;
    pd.set_array(3, IntList(k.axes));
    expand.load_param(pd);
    Tensor out;
    ASSERT_EQ(expand.forward(in, out, Option()), 0);
    EXPECT_EQ(out.dims, k.out.dims);
    EXPECT_EQ(out.w, k.out.w);
    EXPECT_EQ(out.h, k.out.h);
    EXPECT_EQ(out.d, k.out.d);
    EXPECT_EQ(out.c, k.out.c);
    const testing::Shape os = testing::UnpackedShape(out);
    // A unit axis does not disturb the row-major order, so the values must count up from 0.
    int n = 0;
    for (int q = 0; q < os.c; q++)
      for (int z = 0; z < os.d; z++)
        for (int y = 0; y < os.h; y++)
          for (int x = 0; x < os.w; x++)
            ASSERT_EQ(At(out, q, z, y, x), static_cast<float>(n++));
  }
}

// Every code of every dims against a naive index permutation.
TEST(PermuteTest, EveryCodeMatchesANaivePermutation) {
  const testing::Shape shapes[] = {{2, 3, 2, 1, 1}, {3, 2, 3, 1, 4}, {4, 2, 3, 4, 5}};
  for (const testing::Shape& s : shapes) {
    const Tensor in = PositionCoded(s, 4, 1);
    const int dims = s.dims;
    int ext[4];  // outermost first
    if (dims == 2) ext[0] = s.h, ext[1] = s.w;
    if (dims == 3) ext[0] = s.c, ext[1] = s.h, ext[2] = s.w;
    if (dims == 4) ext[0] = s.c, ext[1] = s.d, ext[2] = s.h, ext[3] = s.w;
    // perm[j] is the input axis that output axis j takes, outermost first. Starting from the
    // identity and stepping with next_permutation makes each code the matching permutation in
    // lexicographic order; code 1 of a 3-D tensor is {0, 2, 1}, which swaps rows and columns.
    int perm[4] = {0, 1, 2, 3};
    const int codes = dims == 2 ? 2 : dims == 3 ? 6 : 24;
    for (int code = 0; code < codes; code++) {
      SCOPED_TRACE(::testing::Message() << "dims " << dims << " code " << code);
      Permute permute;
      ParamDict pd;
      pd.set_int(0, code);
      permute.load_param(pd);
      Tensor out;
      ASSERT_EQ(permute.forward(in, out, Option()), 0);
      // The identity needs no copy and must share the input's storage.
      if (code == 0) {
        EXPECT_EQ(out.data, in.data);
      }
      // Extents are aligned to the right of four slots and the unused outer ones stay 1, so one
      // loop nest walks every rank.
      int oe[4] = {1, 1, 1, 1};
      for (int j = 0; j < dims; j++)
        oe[4 - dims + j] = ext[perm[j]];
      ASSERT_EQ(testing::UnpackedShape(out).w, oe[3]);
      ASSERT_EQ(testing::UnpackedShape(out).h, oe[2]);
      int idx[4];
      for (idx[0] = 0; idx[0] < oe[0]; idx[0]++)
        for (idx[1] = 0; idx[1] < oe[1]; idx[1]++)
          for (idx[2] = 0; idx[2] < oe[2]; idx[2]++)
            for (idx[3] = 0; idx[3] < oe[3]; idx[3]++) {
              // Carries the output coordinates back to the input axes. For the 3-D shape and code
              // 1, output channel 1, row 0, column 2 comes from channel 1, row 2, column 0, whose
              // value is (1 * 3 + 2) * 2 + 0 = 10.
              int in_index[4] = {0, 0, 0, 0};
              for (int j = 0; j < dims; j++)
                in_index[perm[j]] = idx[4 - dims + j];
              int flat = 0;
              for (int a = 0; a < dims; a++)
                flat = flat * ext[a] + in_index[a];
              // With right alignment the channel sits in slot 1 for 3-D and in slot 0 for 4-D,
              // where slot 1 is the depth.
              const int q = dims == 4 ? idx[0] : dims == 3 ? idx[1] : 0;
              const int z = dims == 4 ? idx[1] : 0;
              ASSERT_EQ(At(out, q, z, idx[2], idx[3]), static_cast<float>(flat));
            }
      // Has to run once per code, after the checks, to keep perm in step with the code.
      std::next_permutation(perm, perm + dims);
    }
    // The number of permutations is itself the first code out of range.
    Permute bad;
    ParamDict pd;
    pd.set_int(0, codes);
    bad.load_param(pd);
    Tensor out;
    EXPECT_EQ(bad.forward(in, out, Option()), -1);
    EXPECT_TRUE(out.empty());
  }
  const Tensor vector = PositionCoded({1, 5, 1, 1, 1}, 4, 1);
  Permute any;
  ParamDict pd;
  // A 1-D tensor has nothing to permute, so the code has no effect and the storage is shared.
  pd.set_int(0, 5);
  any.load_param(pd);
  Tensor out;
  ASSERT_EQ(any.forward(vector, out, Option()), 0);
  EXPECT_EQ(out.data, vector.data);
}

// Joins of two inputs along every axis of every dims, against coordinates.
TEST(ConcatTest, EveryDimsAndAxis) {
  for (int dims = 1; dims <= 4; dims++) {
    // Negative axes count from the innermost, so each axis is joined twice, once under either
    // name.
    for (int axis = -dims; axis < dims; axis++) {
      const int a = axis < 0 ? axis + dims : axis;
      int inner = dims == 1 ? 0 : dims - 1 - a;  // 0 w, 1 h, 2 d/c (3-D), 3 c
      // The 3-D channel is stored in c, not d, so its slot moves from 2 to 3.
      if (dims == 3 && inner == 2)
        inner = 3;
      testing::Shape s1{dims, 3, dims >= 2 ? 2 : 1, dims == 4 ? 2 : 1, dims >= 3 ? 2 : 1};
      testing::Shape s2 = s1;
      // The pointers let inner select the one extent that differs. The second input is one longer
      // there, so swapped or equally split inputs cannot pass. For 3-D and axis -1, widths 3 and 4
      // join to 7.
      int* e2[4] = {&s2.w, &s2.h, &s2.d, &s2.c};
      *e2[inner] += 1;
      SCOPED_TRACE(::testing::Message() << "dims " << dims << " axis " << axis);
      const Tensor in1 = PositionCoded(s1, 4, 1);
      const Tensor in2 = PositionCoded(s2, 4, 1, 1000);
      Concat concat;
      ParamDict pd;
      pd.set_int(0, axis);
      concat.load_param(pd);
      std::vector<Tensor> out(1);
      ASSERT_EQ(concat.forward({in1, in2}, out, Option()), 0);
      const testing::Shape os = testing::UnpackedShape(out[0]);
      ASSERT_EQ(os.dims, dims);
      const int e1[4] = {s1.w, s1.h, s1.d, s1.c};
      const int oe[4] = {os.w, os.h, os.d, os.c};
      for (int i = 0; i < 4; i++)
        ASSERT_EQ(oe[i], i == inner ? e1[i] + *e2[i] : e1[i]);
      for (int q = 0; q < os.c; q++)
        for (int z = 0; z < os.d; z++)
          for (int y = 0; y < os.h; y++)
            for (int x = 0; x < os.w; x++) {
              // A coordinate past the first input's extent belongs to the second and is shifted
              // back before encoding with that input's own extents. In that 3-D join, column 5 of
              // row 1 in channel 0 is column 2 of the second input: 1000 + 1 * 4 + 2 = 1006.
              int c[4] = {x, y, z, q};
              const bool second = c[inner] >= e1[inner];
              const testing::Shape& s = second ? s2 : s1;
              if (second)
                c[inner] -= e1[inner];
              const float expect = (second ? 1000.f : 0.f) +
                                   ((c[3] * s.d + c[2]) * s.h + c[1]) * s.w + c[0];
              ASSERT_EQ(At(out[0], q, z, y, x), expect);
            }
    }
  }
}

TEST(ConcatTest, RefusesDisagreeingInputsAndAxes) {
  const Tensor a = PositionCoded({3, 3, 2, 1, 2}, 4, 1);
  const Tensor taller = PositionCoded({3, 3, 3, 1, 2}, 4, 1);
  const Tensor flat = PositionCoded({2, 3, 2, 1, 1}, 4, 1);
  Tensor half;
  half.create_3d(3, 2, 2, 2u, nullptr);
  // Axes 3 and -4 lie just outside -3..2. The other cases join along the channel with one mismatch
  // each: the row count, the rank, or the element size of 2 instead of 4 bytes.
  struct Case {
    int axis;
    Tensor second;
  } cases[] = {{3, a}, {-4, a}, {0, taller}, {0, flat}, {0, half}};
  for (const Case& k : cases) {
    Concat concat;
    ParamDict pd;
    pd.set_int(0, k.axis);
    concat.load_param(pd);
    std::vector<Tensor> out(1);
    EXPECT_EQ(concat.forward({a, k.second}, out, Option()), -1) << k.axis;
    EXPECT_TRUE(out[0].empty());
  }
}

// An extent passed as -233 is left out of the ParamDict, so the layer falls back on its default
// for it. The return code goes to *ret, which callers check before they use the tensor.
Tensor RunReshape(const Tensor& in, int w, int h, int d, int c, int permute,
                  int* ret) {
  Reshape reshape;
  ParamDict pd;
  if (w != -233) pd.set_int(0, w);
  if (h != -233) pd.set_int(1, h);
  if (d != -233) pd.set_int(11, d);
  if (c != -233) pd.set_int(2, c);
  pd.set_int(3, permute);
  reshape.load_param(pd);
  Tensor out;
  *ret = reshape.forward(in, out, Option());
  return out;
}

TEST(ReshapeTest, ResolvesKeptAndInferredExtents) {
  int ret;
  const Tensor v = PositionCoded({1, 12, 1, 1, 1}, 4, 1);
  // -1 takes the whole count, 12, so the shape does not change and the storage is shared.
  Tensor out = RunReshape(v, -1, -233, -233, -233, 0, &ret);
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(out.data, v.data);
  const Tensor t = PositionCoded({3, 4, 3, 1, 2}, 4, 1);
  // A channel target of 0 keeps the input's 2 channels, and -1 becomes 24 / (2 * 2) = 6. As the
  // channel split stays the same, no scalar needs to move.
  out = RunReshape(t, -1, 2, -233, 0, 0, &ret);
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(out.data, t.data);
  EXPECT_EQ(out.w, 6);
  EXPECT_EQ(out.h, 2);
  EXPECT_EQ(out.c, 2);
  // target_d without target_c: a 2-D target.
  out = RunReshape(t, 6, 4, 5, -233, 0, &ret);
  // The depth of 5 plays no part in the result, since 6 * 4 already accounts for the 24 scalars.
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(out.dims, 2);
  EXPECT_EQ(out.w, 6);
  EXPECT_EQ(out.h, 4);
  for (int i = 0; i < 24; i++)
    ASSERT_EQ(out.ptr<float>()[i], static_cast<float>(i));
  // 4-D with -1 inferred in the order w, h, d, c.
  out = RunReshape(t, 2, 3, -1, 2, 0, &ret);
  // The inferred depth is 24 / (2 * 3 * 2) = 2.
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(out.dims, 4);
  EXPECT_EQ(out.d, 2);
  // Counts that do not multiply, on the shared and the copying routes.
  RunReshape(t, 5, 2, -233, 2, 0, &ret);
  EXPECT_EQ(ret, -100);
  RunReshape(t, 7, -233, -233, -233, 0, &ret);
  EXPECT_EQ(ret, -100);
  // The inferred height would be 24 / (5 * 2), which is not a whole number.
  RunReshape(t, 5, -1, -233, 0, 0, &ret);
  EXPECT_EQ(ret, -100);
  // With no target extent at all there is nothing to reshape to.
  RunReshape(t, -233, -233, -233, -233, 0, &ret);
  EXPECT_EQ(ret, -100);
}

TEST(ReshapeTest, PermuteKeepsTheChannelLastOrder) {
  int ret;
  const Tensor m = PositionCoded({2, 3, 2, 1, 1}, 4, 1);
  Tensor out = RunReshape(m, 6, -233, -233, -233, 1, &ret);
  ASSERT_EQ(ret, 0);
  // The rows are {0, 1, 2} and {3, 4, 5}; with permute set they are read column by column.
  const float expect[] = {0, 3, 1, 4, 2, 5};
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(out.ptr<float>()[i], expect[i]);
  // 3-D and 4-D: seen channel-last (channel fastest), the flat order of
  // input and output agree.
  struct Case {
    testing::Shape in;
    int w, h, d, c;
  } cases[] = {{{3, 4, 3, 1, 2}, 6, 2, -233, 2},
               {{4, 2, 3, 2, 2}, 3, 2, 2, 2},
               {{3, 4, 3, 1, 2}, 2, 3, 2, 2},
               {{4, 2, 3, 2, 2}, 4, 3, -233, 2}};
  for (const auto& k : cases) {
    const Tensor in = PositionCoded(k.in, 4, 1);
    out = RunReshape(in, k.w, k.h, k.d, k.c, 1, &ret);
    ASSERT_EQ(ret, 0);
    // Lists the scalars with the channel running fastest. For the first input, 12 scalars per
    // channel, the list begins 0, 12, 1, 13; the reshaped tensor must give the same list whatever
    // its rank.
    auto channel_last = [](const Tensor& t) {
      const testing::Shape s = testing::UnpackedShape(t);
      std::vector<float> v;
      for (int z = 0; z < s.d; z++)
        for (int y = 0; y < s.h; y++)
          for (int x = 0; x < s.w; x++)
            for (int q = 0; q < s.c; q++)
              v.push_back(At(t, q, z, y, x));
      return v;
    };
    EXPECT_EQ(channel_last(in), channel_last(out)) << k.in.dims << " -> " << out.dims;
  }
}

// Empty lists are left unset, so a case can use run lengths (id 0), cut positions (id 2) or
// neither. The size of the output vector tells the layer how many pieces to make.
std::vector<Tensor> RunSlice(const Tensor& in, std::vector<int> slices,
                             std::vector<int> indices, int axis, int outputs,
                             int* ret) {
  Slice slice;
  ParamDict pd;
  if (!slices.empty())
    pd.set_array(0, IntList(slices));
  if (!indices.empty())
    pd.set_array(2, IntList(indices));
  pd.set_int(1, axis);
  slice.load_param(pd);
  std::vector<Tensor> out(outputs);
  *ret = slice.forward({in}, out, Option());
  return out;
}

TEST(SliceTest, RunLengths) {
  const Tensor v = PositionCoded({1, 10, 1, 1, 1}, 4, 1);
  struct Case {
    // -233 takes an equal share of what is left among the outputs still to come: 10 / 3 = 3, then
    // 7 / 2 = 3, then 4. Indices are cut points, negative ones counted from the end, so {3, -2}
    // cuts at 3 and 8 into 3, 5 and 2. Runs may stop short, as {4, 4} does, leaving the last 2
    // elements out.
    std::vector<int> slices, indices;
    int outputs;
    std::vector<int> lengths;
  } cases[] = {
      {{-233, -233, -233}, {}, 3, {3, 3, 4}},
      {{2, -233, -233}, {}, 3, {2, 4, 4}},
      {{-233, 5, -233}, {}, 3, {3, 5, 2}},
      {{}, {3, -2}, 3, {3, 5, 2}},
      {{4, 4}, {}, 2, {4, 4}},
  };
  for (const auto& k : cases) {
    int ret;
    std::vector<Tensor> out = RunSlice(v, k.slices, k.indices, 0, k.outputs, &ret);
    ASSERT_EQ(ret, 0);
    // Pieces are contiguous, so each one starts where the previous one ended.
    int offset = 0;
    for (int i = 0; i < k.outputs; i++) {
      ASSERT_EQ(out[i].w, k.lengths[i]);
      for (int x = 0; x < k.lengths[i]; x++)
        ASSERT_EQ(out[i].ptr<float>()[x], static_cast<float>(offset + x));
      offset += k.lengths[i];
    }
  }
}

TEST(SliceTest, EveryAxisOfEveryDims) {
  for (int dims = 1; dims <= 4; dims++) {
    for (int axis = -dims; axis < dims; axis++) {
      const int a = axis < 0 ? axis + dims : axis;
      int inner = dims == 1 ? 0 : dims - 1 - a;
      if (dims == 3 && inner == 2)
        inner = 3;
      // The sliced extent is 7 while runs of 2 and 4 cover 6 of it, so a leftover is tested on
      // every axis. The other extents are smaller.
      testing::Shape s{dims, dims == 1 || inner == 0 ? 7 : 2,
                       dims >= 2 ? (inner == 1 ? 7 : 3) : 1,
                       dims == 4 ? (inner == 2 ? 7 : 2) : 1,
                       dims >= 3 ? (inner == 3 ? 7 : 2) : 1};
      SCOPED_TRACE(::testing::Message() << "dims " << dims << " axis " << axis);
      const Tensor in = PositionCoded(s, 4, 1);
      int ret;
      std::vector<Tensor> out = RunSlice(in, {2, 4}, {}, axis, 2, &ret);
      ASSERT_EQ(ret, 0);
      int offset = 0;
      for (int i = 0; i < 2; i++) {
        const testing::Shape os = testing::UnpackedShape(out[i]);
        ASSERT_EQ(os.dims, dims);
        for (int q = 0; q < os.c; q++)
          for (int z = 0; z < os.d; z++)
            for (int y = 0; y < os.h; y++)
              for (int x = 0; x < os.w; x++) {
                int c[4] = {x, y, z, q};
                // Shifting by the piece's start turns output coordinates into input ones; the
                // value is then the input's row-major index.
                c[inner] += offset;
                ASSERT_EQ(At(out[i], q, z, y, x),
                          static_cast<float>(((c[3] * s.d + c[2]) * s.h + c[1]) * s.w + c[0]));
              }
        offset += i == 0 ? 2 : 4;
      }
    }
  }
}

TEST(SliceTest, RefusesRunsOutsideTheAxis) {
  const Tensor v = PositionCoded({2, 4, 10, 1, 1}, 4, 1);
  struct Case {
    std::vector<int> slices, indices;
    int axis, outputs;
  } cases[] = {
      {{6, 6}, {}, 0, 2},       // past the end
      {{-3, 2}, {}, 0, 2},      // negative length
      {{}, {12}, 0, 2},         // index beyond the axis
      {{}, {6, 3}, 0, 3},       // decreasing indices
      {{2}, {}, 0, 2},          // shorter than the outputs
      {{}, {}, 0, 2},           // neither array
      {{2, 2}, {}, 2, 2},       // no such axis
  };
  for (const auto& k : cases) {
    int ret;
    std::vector<Tensor> out = RunSlice(v, k.slices, k.indices, k.axis, k.outputs, &ret);
    // A refusal leaves every output empty, even when an early run would fit, like the first 6 of
    // {6, 6} on an axis of 10.
    EXPECT_EQ(ret, -1);
    for (const Tensor& t : out)
      EXPECT_TRUE(t.empty());
  }
}

}  // namespace
}  // namespace qvex
