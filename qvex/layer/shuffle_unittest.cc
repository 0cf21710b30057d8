// ShuffleChannel, PixelShuffle and Reorg (with their optimised classes),
// checked on position-coded tensors against the index rules written out
// here: every scalar names where it came from.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/arm/pixel_shuffle_arm.h"
#include "qvex/layer/arm/shuffle_channel_arm.h"
#include "qvex/layer/pixel_shuffle.h"
#include "qvex/layer/shuffle_channel.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/layer_fixture.h"
#include "qvex/testing/shape_tensors.h"

namespace qvex {
namespace {

using testing::PositionCoded;
using testing::ScalarAt;
using testing::Shape;
using testing::UnpackedShape;

// Source channel of each output channel, read from a position-coded
// output of (w, h) planes.
float Bits(uint32_t v) {
  // Copies the bytes so that the stored pattern is read back as a float without a pointer cast,
  // which would break the aliasing rules.
  float f;
  memcpy(&f, &v, 4);
  return f;
}

// Recovers the order from the first scalar of each output channel: the position codes number the
// scalars plane by plane, so with 3 x 2 planes a first value of 24 means source channel 24 / 6 =
// 4. It decodes floats, so it suits 4-byte lanes only.
std::vector<int> ChannelOrder(const Tensor& out, int w, int h) {
  std::vector<int> order;
  const Shape s = UnpackedShape(out);
  for (int q = 0; q < s.c; q++)
    order.push_back(static_cast<int>(Bits(ScalarAt(out, q, 0, 0, 0))) / (w * h));
  return order;
}

// Position-coded index as stored in a lane of |lane| bytes.
uint32_t Coded(uint32_t index, size_t lane) {
  // A 2-byte lane holds the low 16 bits of the index itself, not a float. The largest 2-byte case
  // has 72 channels of 15 scalars, so indices stop at 1079 and none wraps.
  if (lane == 2)
    return index & 0xFFFF;
  // A 4-byte lane holds the index as a float; returning its bits makes the comparisons exact.
  const float f = static_cast<float>(index);
  uint32_t bits;
  memcpy(&bits, &f, 4);
  return bits;
}

// Options for the tests that mix lane sizes: bfloat16 storage is on, fp16 storage is off, and
// packing stays the caller's choice.
Option SixteenBit(bool packing = true) {
  Option opt;
  opt.use_bf16_storage = true;
  opt.use_fp16_storage = false;
  opt.use_packing_layout = packing;
  return opt;
}

TEST(ShuffleChannel, OrdersOfTheWorkedGroups) {
  struct Case {
    int c, group, reverse;
    std::vector<int> order;
  } cases[] = {
      {8, 4, 0, {0, 2, 4, 6, 1, 3, 5, 7}},
      {8, 4, 1, {0, 4, 1, 5, 2, 6, 3, 7}},
      {6, 3, 0, {0, 2, 4, 1, 3, 5}},
      {6, 3, 1, {0, 3, 1, 4, 2, 5}},
      {3, 1, 0, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "c " << c.c << " group " << c.group << " reverse "
                                      << c.reverse);
    ShuffleChannel layer;
    layer.group = c.group;
    layer.reverse = c.reverse;
    // The shape reads dims, w, h, d, c, followed by bytes per lane and elempack: here 3-D with
    // planes of 3 x 2.
    Tensor in = PositionCoded({3, 3, 2, 1, c.c}, 4, 1);
    Tensor out;
    ASSERT_EQ(layer.forward(in, out, Option()), 0);
    EXPECT_EQ(ChannelOrder(out, 3, 2), c.order);
    EXPECT_NE(out.data, in.data);
    // The reversed shuffle undoes the plain one.
    ShuffleChannel back;
    back.group = c.group;
    back.reverse = !c.reverse;
    Tensor again;
    ASSERT_EQ(back.forward(out, again, Option()), 0);
    EXPECT_TRUE(testing::SameScalars(again, in));
  }
}

// Five channels leave a remainder with groups 2 and 3, while 0 and -1 fail the lower bound. The
// output starts as a live tensor, so an unchanged data pointer shows that the refusal comes before
// any allocation.
TEST(ShuffleChannel, RefusesGroupsThatDoNotDivide) {
  for (int group : {2, 0, -1, 3}) {
    SCOPED_TRACE(group);
    for (int arm : {0, 1}) {
      ShuffleChannel generic;
      ShuffleChannelArm optimised;
      // Both operands are lvalues, so the reference binds to the chosen object without a copy, and
      // the virtual forward runs that object's own class.
      ShuffleChannel& layer = arm ? optimised : generic;
      layer.group = group;
      Tensor in = PositionCoded({3, 2, 2, 1, 5}, 4, 1);
      Tensor out = PositionCoded({1, 4, 1, 1, 1}, 4, 1);
      void* before = out.data;
      EXPECT_EQ(layer.forward(in, out, Option()), -100);
      EXPECT_EQ(out.data, before);
    }
  }
  // Packed: 12 scalar channels, reverse with group 5 gives 2 groups on the
  // direct path, which still checks that the group divides.
  ShuffleChannelArm arm;
  arm.group = 5;
  arm.reverse = 1;
  Tensor out;
  EXPECT_EQ(arm.forward(PositionCoded({3, 2, 2, 1, 12}, 4, 4), out, Option()), -100);
}

// Every path of the optimised class equals the generic shuffle of the
// unpacked scalar channels.
TEST(ShuffleChannelArm, EqualsTheGenericShuffle) {
  struct Case {
    size_t lane;
    int pack, c, group, reverse;
  } cases[] = {
      {4, 4, 3, 2, 0},  // odd split
      {4, 4, 4, 2, 0},  {4, 4, 6, 3, 0}, {4, 4, 8, 4, 0},  {4, 4, 12, 3, 1},
      {4, 4, 2, 8, 0},  // fallback: more than four groups
      {4, 4, 4, 16, 0}, {4, 1, 6, 3, 0}, {2, 8, 4, 4, 0},  {2, 8, 3, 2, 0},
      {2, 4, 5, 2, 0},  {2, 8, 3, 3, 0}, {2, 4, 6, 8, 0},  {2, 8, 2, 2, 1},
  };
  for (const Case& c : cases) {
    // In this table c counts packed channels. The odd split has 3 of pack 4, so 12 scalars in 2
    // groups of 6, and the second group starts in the middle of a packed channel.
    const int scalars = c.c * c.pack;
    SCOPED_TRACE(::testing::Message() << "lane " << c.lane << " pack " << c.pack << " c "
                                      << c.c << " group " << c.group << " reverse " << c.reverse);
    Tensor in = PositionCoded({3, 5, 3, 1, scalars}, c.lane, c.pack);
    ShuffleChannelArm arm;
    arm.group = c.group;
    arm.reverse = c.reverse;
    Tensor out;
    ASSERT_EQ(arm.forward(in, out, SixteenBit()), 0);
    EXPECT_EQ(out.elempack, c.pack);
    EXPECT_EQ(out.elemsize, c.lane * c.pack);
    const int groups = c.reverse ? scalars / c.group : c.group;
    for (int s = 0; s < scalars; s++) {
      // Inverts the write rule s = j * groups + i: the remainder is the group and the quotient the
      // place inside it. With 12 scalars and 2 groups, output 3 comes from 1 * 6 + 1 = 7.
      const int from = (s % groups) * (scalars / groups) + s / groups;
      for (int y = 0; y < 3; y++)
        for (int x = 0; x < 5; x++)
          ASSERT_EQ(ScalarAt(out, s, 0, y, x), Coded((from * 3 + y) * 5 + x, c.lane))
              << "channel " << s << " at " << y << ", " << x;
    }
  }
}

// One group keeps the order, so the optimised class hands back the input's storage instead of
// copying, for plain and packed tensors alike. Writing to such an output would also change the
// input.
TEST(ShuffleChannelArm, OneGroupSharesTheInput) {
  for (int pack : {1, 4}) {
    ShuffleChannelArm arm;
    arm.group = 1;
    Tensor in = PositionCoded({3, 2, 2, 1, 8}, 4, pack);
    Tensor out;
    ASSERT_EQ(arm.forward(in, out, Option()), 0);
    EXPECT_EQ(out.data, in.data);
  }
  // The generic class makes a new tensor in the same order.
  ShuffleChannel generic;
  Tensor in = PositionCoded({3, 2, 2, 1, 4}, 4, 1);
  Tensor out;
  ASSERT_EQ(generic.forward(in, out, Option()), 0);
  EXPECT_NE(out.data, in.data);
  EXPECT_TRUE(testing::SameScalars(out, in));
}

// Scalar (channel, row, column) of a depth-to-space result from a deep
// tensor of |deep_c| channels of w x h: the index rule.
uint32_t DeepSource(int n, int y, int x, int r, int mode, int wide_c, int w, int h) {
  // dy and dx locate the pixel inside its r x r block; i and j locate the block, which is the
  // position in the deep plane.
  const int dy = y % r, dx = x % r, i = y / r, j = x / r;
  // Mode 0 keeps the r * r sources of one output channel together; mode 1 keeps the output
  // channels of one block position together. For r 2, wide_c 2, n 1, dy 0, dx 1 that is 4 + 0 + 1
  // = 5 against 1 * 2 + 1 = 3.
  const int k = mode == 0 ? n * r * r + dy * r + dx : (dy * r + dx) * wide_c + n;
  return static_cast<uint32_t>((k * h + i) * w + j);
}

TEST(PixelShuffle, IndexRuleInBothModes) {
  struct Case {
    int c, r, mode;
  } cases[] = {{8, 2, 0}, {8, 2, 1}, {10, 2, 0}, {18, 3, 0}, {18, 3, 1}, {4, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "c " << c.c << " r " << c.r << " mode " << c.mode);
    PixelShuffle layer;
    layer.upscale_factor = c.r;
    layer.mode = c.mode;
    Tensor in = PositionCoded({3, 3, 2, 1, c.c}, 4, 1);
    Tensor out;
    ASSERT_EQ(layer.forward(in, out, Option()), 0);
    // Rounds down: 10 channels at r 2 give 2 outputs, which read inputs 0 to 7 and leave 8 and 9
    // unused.
    const int n_out = c.c / (c.r * c.r);
    ASSERT_EQ(out.c, n_out);
    ASSERT_EQ(out.w, 3 * c.r);
    ASSERT_EQ(out.h, 2 * c.r);
    for (int n = 0; n < n_out; n++)
      for (int y = 0; y < out.h; y++)
        for (int x = 0; x < out.w; x++)
          ASSERT_EQ(ScalarAt(out, n, 0, y, x), Coded(DeepSource(n, y, x, c.r, c.mode, n_out, 3, 2), 4));
  }
  // The worked cases: output channel 1 at (2i + 1, 2j) from input 6 (mode
  // 0) or 5 (mode 1).
  EXPECT_EQ(DeepSource(1, 1, 0, 2, 0, 2, 3, 2) / 6, 6u);
  EXPECT_EQ(DeepSource(1, 1, 0, 2, 1, 2, 3, 2) / 6, 5u);
}

TEST(Reorg, IsUndoneByPixelShuffle) {
  struct Case {
    int w, h, c, s, mode;
  } cases[] = {{6, 4, 2, 2, 0}, {6, 4, 2, 2, 1}, {9, 6, 1, 3, 1}, {4, 4, 3, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " s " << c.s << " mode " << c.mode);
    Reorg reorg;
    reorg.stride = c.s;
    reorg.mode = c.mode;
    PixelShuffle shuffle;
    shuffle.upscale_factor = c.s;
    // Both layers need the same mode, since the two modes place the block positions in different
    // channels.
    shuffle.mode = c.mode;
    Tensor in = PositionCoded({3, c.w, c.h, 1, c.c}, 4, 1);
    Tensor deep, back;
    ASSERT_EQ(reorg.forward(in, deep, Option()), 0);
    EXPECT_EQ(deep.c, c.c * c.s * c.s);
    ASSERT_EQ(shuffle.forward(deep, back, Option()), 0);
    EXPECT_TRUE(testing::SameScalars(back, in));
  }
  // Width 5, stride 2: column 4 is dropped.
  Reorg reorg;
  reorg.stride = 2;
  Tensor out;
  ASSERT_EQ(reorg.forward(PositionCoded({3, 5, 4, 1, 1}, 4, 1), out, Option()), 0);
  EXPECT_EQ(out.w, 2);
  EXPECT_EQ(out.h, 2);
  EXPECT_EQ(out.c, 4);
  // Channel k takes row offset k / 2 and column offset k % 2 of each 2 x 2 block: k 3, i 1, j 0
  // reads row 3, column 1, index 3 * 5 + 1 = 16.
  for (int k = 0; k < 4; k++)
    for (int i = 0; i < 2; i++)
      for (int j = 0; j < 2; j++)
        EXPECT_EQ(ScalarAt(out, k, 0, i, j),
                  Coded(static_cast<uint32_t>((2 * i + k / 2) * 5 + 2 * j + k % 2), 4));
}

TEST(PixelShuffle, RefusesEdgesBelowOne) {
  for (int edge : {0, -2}) {
    PixelShuffle shuffle;
    PixelShuffleArm arm;
    Reorg reorg;
    shuffle.upscale_factor = arm.upscale_factor = reorg.stride = edge;
    Tensor in = PositionCoded({3, 4, 4, 1, 4}, 4, 1), out;
    EXPECT_EQ(shuffle.forward(in, out, Option()), -1);
    EXPECT_EQ(arm.forward(in, out, Option()), -1);
    EXPECT_EQ(reorg.forward(in, out, Option()), -1);
  }
}

// The optimised class: every pack pair against the index rule; the pack of
// the result as the Option asks.
TEST(PixelShuffleArm, PackPairsFollowTheIndexRule) {
  // Here c counts scalar channels. In these cases pack 4 comes back when packing is on, mode is 0,
  // r is 2 and the output channels divide by 4: 16 / 4 = 4 qualifies, 8 / 4 = 2 does not, and 36 /
  // 9 = 4 stays at pack 1 with r 3.
  struct Case {
    size_t lane;
    int in_pack, c, r, mode;
    bool packing;
    int out_pack;
  } cases[] = {
      {4, 4, 16, 2, 0, true, 4},  {4, 4, 16, 2, 0, false, 1}, {4, 4, 8, 2, 0, true, 1},
      {4, 1, 8, 2, 0, true, 1},   {4, 4, 36, 3, 0, true, 1},  {4, 4, 16, 2, 1, true, 1},
      {2, 8, 32, 2, 0, true, 4},  {2, 8, 16, 2, 0, true, 4},  {2, 8, 8, 2, 0, true, 1},
      {2, 4, 16, 2, 0, true, 4},  {2, 4, 8, 2, 0, true, 1},   {2, 1, 8, 2, 0, true, 1},
      {2, 8, 72, 3, 0, true, 1},  {2, 4, 8, 2, 1, true, 1},   {2, 8, 16, 2, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "lane " << c.lane << " pack " << c.in_pack << " c "
                                      << c.c << " r " << c.r << " mode " << c.mode
                                      << " packing " << c.packing);
    PixelShuffleArm arm;
    arm.support_fp16_storage = false;  // 16-bit lanes as bfloat16 storage
    arm.upscale_factor = c.r;
    arm.mode = c.mode;
    Tensor in = PositionCoded({3, 5, 3, 1, c.c}, c.lane, c.in_pack);
    Tensor out;
    ASSERT_EQ(arm.forward(in, out, SixteenBit(c.packing)), 0);
    EXPECT_EQ(out.elempack, c.out_pack);
    EXPECT_EQ(out.elemsize, c.lane * c.out_pack);
    const int n_out = c.c / (c.r * c.r);
    ASSERT_EQ(UnpackedShape(out).c, n_out);
    for (int n = 0; n < n_out; n++)
      for (int y = 0; y < 3 * c.r; y++)
        for (int x = 0; x < 5 * c.r; x++)
          ASSERT_EQ(ScalarAt(out, n, 0, y, x),
                    Coded(DeepSource(n, y, x, c.r, c.mode, n_out, 5, 3), c.lane))
              << "channel " << n << " at " << y << ", " << x;
  }
}

TEST(PixelShuffleArm, FailedOutputIsReported) {
  for (int pack : {1, 4}) {
    PixelShuffleArm arm;
    arm.upscale_factor = 2;
    // Declared before out, so it still exists when out is destroyed.
    testing::FailingAllocator none;
    Option opt;
    opt.blob_allocator = &none;
    Tensor out;
    EXPECT_EQ(arm.forward(PositionCoded({3, 4, 4, 1, 16}, 4, pack), out, opt), -100);
  }
}

}  // namespace
}  // namespace qvex
