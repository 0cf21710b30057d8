// The packed paths of PaddingArm, CropArm and FlattenArm, and the runtime
// helpers that border, cut and flatten packed tensors through them.
#include <string.h>

#include <vector>

#include "gtest/gtest.h"
#include "qvex/cpu.h"
#include "qvex/half.h"
#include "qvex/layer/arm/concat_arm.h"
#include "qvex/layer/arm/crop_arm.h"
#include "qvex/layer/arm/flatten_arm.h"
#include "qvex/layer/arm/padding_arm.h"
#include "qvex/layer/arm/reshape_arm.h"
#include "qvex/layer/arm/slice_arm.h"
#include "qvex/layer/crop.h"
#include "qvex/layer/flatten.h"
#include "qvex/layer/padding.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/forced_fp16.h"
#include "qvex/testing/shape_tensors.h"

namespace qvex {
namespace {

using testing::PositionCoded;
using testing::SameScalars;
using testing::ScalarAt;
using testing::Shape;
using testing::Unpacked;

// ScalarAt hands back raw bits, whatever the element type. memcpy reinterprets them as a float
// without breaking the aliasing rules.
float AsFloat(uint32_t bits) {
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

Option PackingOn() {
  Option opt;
  opt.use_packing_layout = true;
  return opt;
}

// The arguments follow the order top, bottom, left, right, front, back, which is not the order of
// the ids: type and fill sit at 4 and 5, before front and back at 7 and 8. Id 6 is left unset, and
// the int8 test adds it itself.
ParamDict& PadParams(ParamDict& pd, int top, int bottom, int left, int right,
                     int front, int back, int type, float fill) {
  pd.set_int(0, top);
  pd.set_int(1, bottom);
  pd.set_int(2, left);
  pd.set_int(3, right);
  pd.set_int(4, type);
  pd.set_float(5, fill);
  pd.set_int(7, front);
  pd.set_int(8, back);
  return pd;
}

// The generic class on the unpacked input: the reference.
Tensor GenericPad(const Tensor& in, const ParamDict& pd, const Option& opt) {
  // The input is unpacked first because the generic class returns -1 for packed elements, as
  // GenericRefusesPackedElements checks.
  Padding generic;
  // Half-precision fills follow the optimised class's own flag.
  generic.support_fp16_storage = cpu_support_arm_fp16() != 0;
  generic.load_param(pd);
  Tensor out;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns a Tensor. After a failure the comparison in the caller still
  // runs.
  EXPECT_EQ(generic.forward(Unpacked(in), out, opt), 0);
  return out;
}

TEST(PaddingArmTest, WholePacksAlongChannelsStayPacked) {
  const Tensor in = PositionCoded({3, 3, 2, 1, 8}, 4, 4);
  // 4 + 8 = 12 channels make three packs of 4, so the result stays packed. 2 + 8 = 10 channels do
  // not divide by 4, and the result has ten unpacked channels.
  struct Case {
    int front, pack, c;
  } cases[] = {{4, 4, 3}, {2, 1, 10}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.front);
    ParamDict pd;
    PadParams(pd, 1, 0, 0, 2, k.front, 0, 0, -7.f);
    PaddingArm pad;
    pad.load_param(pd);
    pad.create_pipeline(PackingOn());
    Tensor out;
    ASSERT_EQ(pad.forward(in, out, PackingOn()), 0);
    EXPECT_EQ(out.elempack, k.pack);
    EXPECT_EQ(out.c, k.c);
    EXPECT_EQ(out.w, 5);
    EXPECT_EQ(out.h, 3);
    EXPECT_TRUE(SameScalars(Unpacked(out), GenericPad(in, pd, Option())));
    // An added channel is fill, an interior cell the input.
    EXPECT_EQ(AsFloat(ScalarAt(Unpacked(out), 0, 0, 1, 1)), -7.f);
    // Output channel front + 5 is input channel 5, which starts at 5 * 6 because a channel holds 3
    // x 2 scalars. One row on top turns output row 2 into input row 1, and with nothing on the
    // left column 2 stays column 2: 30 + 3 + 2 = 35.
    EXPECT_EQ(AsFloat(ScalarAt(Unpacked(out), k.front + 5, 0, 2, 2)),
              static_cast<float>(5 * 6 + 1 * 3 + 2));
  }
}

TEST_F(ForcedFp16Test, PaddingArmLeavesPacksOfEightToTheFallback) {
  // Stops here unless the runtime reports half-precision support, on which the flag set in
  // GenericPad depends as well.
  ASSERT_TRUE(cpu_support_arm_fp16());
  Option opt = PackingOn();
  opt.use_fp16_storage = true;
  opt.use_fp16_arithmetic = true;
  const Tensor in = PositionCoded({3, 2, 2, 1, 12}, 2, 4);
  // With front 4 there are 16 channels, a multiple of 8, and the result is expected unpacked. With
  // front 8 there are 20, which divide by 4 but not by 8, and the result stays packed by 4.
  for (int front : {4, 8}) {
    SCOPED_TRACE(front);
    ParamDict pd;
    PadParams(pd, 0, 0, 0, 0, front, 0, 0, 1.f);
    PaddingArm pad;
    pad.load_param(pd);
    pad.create_pipeline(opt);
    Tensor out;
    ASSERT_EQ(pad.forward(in, out, opt), 0);
    EXPECT_EQ(out.elempack, front == 4 ? 1 : 4);
    EXPECT_EQ(testing::UnpackedShape(out).c, 12 + front);
    // Half-precision fill 1.0 in both routes.
    EXPECT_EQ(ScalarAt(out, 0, 0, 0, 0), 0x3C00u);
    EXPECT_TRUE(SameScalars(Unpacked(out), GenericPad(in, pd, opt)));
  }
}

TEST(PaddingArmTest, Int8PacksOfEightFillEveryLaneWithTheScalar) {
  const Tensor in = PositionCoded({3, 2, 1, 1, 8}, 1, 8);
  ParamDict pd;
  // Eight channels in front of eight make 16, two packs of 8. The fill -1.7 is cut toward zero to
  // -1, whose byte is 0xFF.
  PadParams(pd, 0, 0, 1, 1, 8, 0, 0, -1.7f);
  // The count of per-channel fills, matching the 16 values created below. They are assigned to the
  // member directly, after load_param.
  pd.set_int(6, 16);
  PaddingArm pad;
  pad.load_param(pd);
  // Per-channel values that a packed int8 path must not use.
  Tensor fills;
  fills.create_1d(16, 4u, nullptr);
  for (int i = 0; i < 16; i++)
    fills.ptr<float>()[i] = 50.f + i;
  pad.channel_fill_values = fills;
  Tensor out;
  ASSERT_EQ(pad.forward(in, out, PackingOn()), 0);
  ASSERT_EQ(out.elempack, 8);
  ASSERT_EQ(out.c, 2);
  for (int q = 0; q < 16; q++)
    for (int x = 0; x < 4; x++) {
      // Channels 0 to 7 are the added pack, and columns 0 and 3 are the left and right borders.
      // Interior cells map to input channel q - 8 and column x - 1, in channels of two scalars
      // each.
      const bool border = q < 8 || x == 0 || x == 3;
      if (border)
        EXPECT_EQ(ScalarAt(out, q, 0, 0, x), 0xFFu) << q << " " << x;  // -1
      else
        EXPECT_EQ(ScalarAt(out, q, 0, 0, x),
                  static_cast<uint32_t>(((q - 8) * 2 + x - 1) & 0xFF));
    }
  // Unpacked, the per-channel values apply.
  Tensor flat;
  // The same layer object on unpacked input: channel 3 is an added one, so its cells hold its own
  // fill, 50 + 3 = 53, and not the scalar -1.
  ASSERT_EQ(pad.forward(Unpacked(in), flat, PackingOn()), 0);
  EXPECT_EQ(flat.elempack, 1);
  EXPECT_EQ(ScalarAt(flat, 3, 0, 0, 0), 53u);
}

TEST(PaddingArmTest, ReplicateStaysPackedOnlyWithoutAddedChannels) {
  const Tensor in = PositionCoded({3, 3, 3, 1, 8}, 4, 4);
  // With front 4 the 12 channels would still be whole packs of 4, yet the replicating type is
  // expected to come out unpacked. Without added channels it keeps the input's packing, and the
  // values must match the reference in both cases.
  for (int front : {0, 4}) {
    ParamDict pd;
    PadParams(pd, 1, 2, 2, 1, front, 0, 1, 0.f);
    PaddingArm pad;
    pad.load_param(pd);
    Tensor out;
    ASSERT_EQ(pad.forward(in, out, PackingOn()), 0);
    EXPECT_EQ(out.elempack, front == 0 ? 4 : 1);
    EXPECT_TRUE(SameScalars(Unpacked(out), GenericPad(in, pd, Option())));
  }
}

// Scratch memory that is never there.
class NoMemory : public Allocator {
 public:
  // Every request fails, so nothing is ever handed out and fast_free has nothing to release.
  void* fast_malloc(size_t) override { return nullptr; }
  void fast_free(void*) override {}
};

TEST(PaddingArmTest, FailedFallbackUnpackingIsReported) {
  const Tensor in = PositionCoded({3, 3, 2, 1, 8}, 4, 4);
  ParamDict pd;
  PadParams(pd, 0, 0, 0, 0, 2, 0, 0, 0.f);  // not whole packs: fallback
  PaddingArm pad;
  pad.load_param(pd);
  NoMemory none;
  Option opt = PackingOn();
  // Only the workspace allocator fails; the blob allocator keeps its default. The error therefore
  // comes from the scratch tensor and not from the output.
  opt.workspace_allocator = &none;
  Tensor out;
  EXPECT_EQ(pad.forward(in, out, opt), -100);
  EXPECT_TRUE(out.empty());
}

// The packed path's output is released when its scratch cannot be had, so
// that callers testing only for an empty result see the failure.
TEST(PaddingArmTest, FailedPackedScratchLeavesNoOutput) {
  const Tensor in = PositionCoded({3, 3, 2, 1, 8}, 4, 4);
  ParamDict pd;
  PadParams(pd, 1, 1, 2, 2, 0, 0, 0, 0.f);  // whole packs: packed path
  PaddingArm pad;
  pad.load_param(pd);
  NoMemory none;
  Option opt = PackingOn();
  opt.workspace_allocator = &none;
  Tensor out;
  EXPECT_EQ(pad.forward(in, out, opt), -100);
  EXPECT_TRUE(out.empty());
  // The same layer and the same output tensor are used again with the default allocator, which
  // shows that the failed call left neither in a state that blocks a later one. The width grows by
  // 2 on each side.
  opt.workspace_allocator = nullptr;
  EXPECT_EQ(pad.forward(in, out, opt), 0);
  EXPECT_EQ(out.elempack, 4);
  EXPECT_EQ(out.w, in.w + 4);
}

TEST(PaddingTest, GenericRefusesPackedElements) {
  const Tensor in = PositionCoded({3, 3, 2, 1, 8}, 4, 4);
  ParamDict pd;
  PadParams(pd, 1, 1, 1, 1, 0, 0, 0, 0.f);
  Padding pad;
  pad.load_param(pd);
  Tensor out;
  // A packed input must be refused with -1, and no output may be left behind that a caller could
  // take for a result.
  EXPECT_EQ(pad.forward(in, out, Option()), -1);
  EXPECT_TRUE(out.empty());
}

// The runtime's border helper on a packed float tensor: packed result with
// its interior written (it used to come back labelled elempack 1, unwritten).
TEST(ShapeHelpersTest, CopyMakeBorderKeepsPackedFloatsPacked) {
  const Tensor in = PositionCoded({3, 4, 3, 1, 8}, 4, 4);
  Tensor out;
  // The helper takes top, bottom, left, right, then type and fill: the width is 4 + 3 + 0 = 7 and
  // the height 3 + 1 + 2 = 6. An element of four floats gives elemsize 16.
  copy_make_border(in, out, 1, 2, 3, 0, 0, -1.f, PackingOn());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.elempack, 4);
  EXPECT_EQ(out.elemsize, 16u);
  EXPECT_EQ(out.w, 7);
  EXPECT_EQ(out.h, 6);
  ParamDict pd;
  PadParams(pd, 1, 2, 3, 0, 0, 0, 0, -1.f);
  EXPECT_TRUE(SameScalars(Unpacked(out), GenericPad(in, pd, Option())));
}

TEST(ShapeHelpersTest, CopyCutBorderKeepsPackedFloatsPacked) {
  const Tensor in = PositionCoded({3, 6, 5, 1, 8}, 4, 4);
  Tensor out;
  // Cuts 1 row at the top, 2 at the bottom, 2 columns on the left and 1 on the right, so 6 x 5
  // shrinks to 3 x 2.
  copy_cut_border(in, out, 1, 2, 2, 1, PackingOn());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.elempack, 4);
  EXPECT_EQ(out.w, 3);
  EXPECT_EQ(out.h, 2);
  // A channel holds 6 * 5 = 30 scalars and the kept region starts at row 1, column 2, so the first
  // value of channel 0 is 1 * 6 + 2 = 8.
  for (int q = 0; q < 8; q++)
    for (int y = 0; y < 2; y++)
      for (int x = 0; x < 3; x++)
        EXPECT_EQ(AsFloat(ScalarAt(out, q, 0, y, x)),
                  static_cast<float>(q * 30 + (y + 1) * 6 + x + 2));
}

// Cuts along channels only. With -233 in ids 3 and 4 and no offsets for them, width and height
// stay whole, which WholeRegionIsShared relies on to get the input back.
ParamDict& ChannelCut(ParamDict& pd, int offset, int count) {
  pd.set_int(2, offset);
  pd.set_int(3, -233);
  pd.set_int(4, -233);
  pd.set_int(5, count);
  return pd;
}

TEST(CropArmTest, AlignedChannelCutsStayPacked) {
  // Offset and count must both be multiples of the input's pack for the result to stay packed.
  // From packs of 8, [0, 12) has an uneven count and [4, 12) an uneven offset; both come out
  // unpacked although they are multiples of 4.
  struct Case {
    int pack, c, offset, count, out_pack;
  } cases[] = {{8, 32, 8, 16, 8}, {8, 32, 0, 12, 1}, {8, 32, 4, 8, 1},
               {4, 16, 4, 8, 4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.pack << " [" << k.offset << ", "
                                      << k.offset + k.count << ")");
    const Tensor in = PositionCoded({3, 2, 2, 1, k.c}, 4, k.pack);
    ParamDict pd;
    ChannelCut(pd, k.offset, k.count);
    CropArm crop;
    crop.load_param(pd);
    Tensor out;
    ASSERT_EQ(crop.forward(in, out, PackingOn()), 0);
    EXPECT_EQ(out.elempack, k.out_pack);
    EXPECT_EQ(out.c * out.elempack, k.count);
    EXPECT_NE(out.data, in.data);  // a copy of the range, not a view
    // A channel holds 2 x 2 scalars, so cell (1, 1) is number 3 of its channel, and output channel
    // q is input channel offset + q.
    for (int q = 0; q < k.count; q++)
      EXPECT_EQ(AsFloat(ScalarAt(out, q, 0, 1, 1)),
                static_cast<float>((k.offset + q) * 4 + 3));
  }
}

TEST(CropArmTest, WholeRegionIsShared) {
  for (int pack : {4, 8}) {
    const Tensor in = PositionCoded({3, 2, 2, 1, 16}, 4, pack);
    ParamDict pd;
    ChannelCut(pd, 0, 16);
    CropArm crop;
    crop.load_param(pd);
    Tensor out;
    ASSERT_EQ(crop.forward(in, out, PackingOn()), 0);
    // The same data pointer means that no copy was made, and the packing must be unchanged.
    EXPECT_EQ(out.data, in.data);
    EXPECT_EQ(out.elempack, pack);
  }
}

// A reference blob the size of the input, with the offsets of the
// parameters, asks for a region that runs past the input's end: the packed
// path must refuse it as the generic class does, not hand the input back as
// if it were the whole blob.
TEST(CropArmTest, ShiftedWholeRegionIsRefusedLikeTheGenericClass) {
  struct Case {
    const char* what;
    int woffset, coffset;
  } cases[] = {{"width", 1, 0}, {"channels", 0, 4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ParamDict pd;
    pd.set_int(0, k.woffset);
    pd.set_int(2, k.coffset);
    const Tensor reference = PositionCoded({3, 2, 2, 1, 16}, 4, 1);
    Crop generic;
    generic.load_param(pd);
    std::vector<Tensor> expected(1);
    const int want = generic.forward(
        {PositionCoded({3, 2, 2, 1, 16}, 4, 1), reference}, expected,
        Option());
    // The packed calls are compared with the generic return code, so that code must itself be a
    // failure; otherwise the test could pass without a refusal.
    ASSERT_NE(want, 0);
    for (int pack : {4, 8}) {
      CropArm crop;
      crop.load_param(pd);
      std::vector<Tensor> out(1);
      EXPECT_EQ(crop.forward({PositionCoded({3, 2, 2, 1, 16}, 4, pack),
                              reference},
                             out, PackingOn()),
                want)
          << "pack " << pack;
    }
  }
}

TEST(CropTest, GenericRefusesPackedElements) {
  const Tensor in = PositionCoded({3, 2, 2, 1, 8}, 4, 4);
  ParamDict pd;
  ChannelCut(pd, 0, 4);
  Crop crop;
  crop.load_param(pd);
  Tensor out;
  EXPECT_EQ(crop.forward(in, out, Option()), -1);
}

TEST(FlattenArmTest, PacksWhenTheCountAllows) {
  struct Case {
    Shape shape;
    int in_pack, out_w, out_pack;
  } cases[] = {{{3, 3, 2, 1, 2}, 1, 3, 4},
               {{3, 3, 3, 1, 1}, 1, 9, 1},
               {{3, 3, 2, 1, 8}, 4, 12, 4},
               {{4, 2, 3, 2, 4}, 4, 12, 4},
               {{2, 5, 8, 1, 1}, 4, 10, 4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "dims " << k.shape.dims << " pack "
                                      << k.in_pack);
    const Tensor in = PositionCoded(k.shape, 4, k.in_pack);
    FlattenArm flatten;
    Tensor out;
    ASSERT_EQ(flatten.forward(in, out, PackingOn()), 0);
    EXPECT_EQ(out.dims, 1);
    EXPECT_EQ(out.w, k.out_w);
    EXPECT_EQ(out.elempack, k.out_pack);
    // The flat sequence is the logical order.
    const int n = out.w * out.elempack;
    // The lanes of a packed one-dimensional tensor lie next to each other, so the data can be read
    // as a plain float array whatever the packing.
    for (int i = 0; i < n; i++)
      ASSERT_EQ(out.ptr<float>()[i], static_cast<float>(i)) << i;
  }
}

TEST(FlattenArmTest, OneDimensionalInputIsShared) {
  const Tensor in = PositionCoded({1, 12, 1, 1, 1}, 4, 4);
  FlattenArm flatten;
  Tensor out;
  ASSERT_EQ(flatten.forward(in, out, PackingOn()), 0);
  // One-dimensional data is already flat, so the output shares the input's memory and keeps its
  // packing.
  EXPECT_EQ(out.data, in.data);
  EXPECT_EQ(out.elempack, 4);
}

TEST_F(ForcedFp16Test, FlattenArmRelabelsAnUnpackedHalfMatrix) {
  Option opt = PackingOn();
  opt.use_fp16_storage = true;
  opt.use_fp16_arithmetic = true;
  const Tensor in = PositionCoded({2, 6, 4, 1, 1}, 2, 1);
  FlattenArm flatten;
  Tensor out;
  ASSERT_EQ(flatten.forward(in, out, opt), 0);
  // An unpacked matrix already lies in flat order, so only the labels change: 6 * 4 = 24 halves
  // become 3 elements of 8 lanes, each 8 * 2 = 16 bytes.
  EXPECT_EQ(out.data, in.data);
  EXPECT_EQ(out.w, 3);
  EXPECT_EQ(out.elempack, 8);
  EXPECT_EQ(out.elemsize, 16u);
}

// Builds the one-dimensional tensor of 32-bit integers that set_array takes; the values are
// copied, so the vector may go away afterwards.
Tensor IntList(std::vector<int> v) {
  Tensor t;
  t.create_1d(static_cast<int>(v.size()), 4u, nullptr);
  memcpy(t.data, v.data(), v.size() * 4);
  return t;
}

TEST(ConcatArmTest, PackedChannelJoins) {
  struct Case {
    int c1, p1, c2, p2;
    bool packing;
    int out_pack, out_c;
  } cases[] = {{8, 4, 12, 4, true, 4, 5},
               {4, 4, 3, 1, true, 1, 7},
               {3, 1, 5, 1, true, 4, 2},
               {8, 4, 12, 4, false, 1, 20}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.c1 << "/" << k.p1 << " + " << k.c2 << "/" << k.p2);
    const Tensor a = PositionCoded({3, 3, 2, 1, k.c1}, 4, k.p1);
    const Tensor b = PositionCoded({3, 3, 2, 1, k.c2}, 4, k.p2, 1000);
    ConcatArm concat;
    Option opt = PackingOn();
    opt.use_packing_layout = k.packing;
    std::vector<Tensor> out(1);
    ASSERT_EQ(concat.forward({a, b}, out, opt), 0);
    EXPECT_EQ(out[0].elempack, k.out_pack);
    EXPECT_EQ(out[0].c, k.out_c);
    // The second input counts from 1000, so a value shows which input it came from. Cell (1, 2) is
    // number 1 * 3 + 2 = 5 of its channel of six.
    for (int q = 0; q < k.c1 + k.c2; q++)
      EXPECT_EQ(AsFloat(ScalarAt(out[0], q, 0, 1, 2)),
                q < k.c1 ? q * 6 + 5.f : 1000.f + (q - k.c1) * 6 + 5);
  }
  // 1-D widths 3 and 5 along any axis: w 8 packed by 4.
  ConcatArm concat;
  ParamDict pd;
  pd.set_int(0, 7);
  concat.load_param(pd);
  std::vector<Tensor> out(1);
  // The second input counts from 3, where the first one ends, so the joined sequence must read 0
  // to 7.
  ASSERT_EQ(concat.forward({PositionCoded({1, 3, 1, 1, 1}, 4, 1),
                            PositionCoded({1, 5, 1, 1, 1}, 4, 1, 3)},
                           out, PackingOn()),
            0);
  EXPECT_EQ(out[0].w, 2);
  EXPECT_EQ(out[0].elempack, 4);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(out[0].ptr<float>()[i], static_cast<float>(i));
}

TEST(ConcatArmTest, HalfPacksOfEightSplitWithoutHalfArithmetic) {
  Option opt = PackingOn();
  opt.use_bf16_storage = true;
  // 8 + 4 = 12 channels, with bfloat16 storage on and half arithmetic off: the pack of 8 has to be
  // split into two packs of 4, followed by the second input's single pack.
  const Tensor a = PositionCoded({3, 2, 2, 1, 8}, 2, 8);
  const Tensor b = PositionCoded({3, 2, 2, 1, 4}, 2, 4, 100);
  ConcatArm concat;
  std::vector<Tensor> out(1);
  ASSERT_EQ(concat.forward({a, b}, out, opt), 0);
  EXPECT_EQ(out[0].elempack, 4);
  EXPECT_EQ(out[0].c, 3);
  for (int q = 0; q < 12; q++)
    EXPECT_EQ(ScalarAt(out[0], q, 0, 1, 0), q < 8 ? q * 4 + 2u : 100u + (q - 8) * 4 + 2);
}

TEST_F(ForcedFp16Test, ConcatArmKeepsHalfPacksOfEight) {
  Option opt = PackingOn();
  opt.use_fp16_storage = true;
  opt.use_fp16_arithmetic = true;
  ConcatArm concat;
  std::vector<Tensor> out(1);
  // 8 + 8 = 16 channels stay two packs of 8 once half arithmetic is on.
  ASSERT_EQ(concat.forward({PositionCoded({3, 2, 2, 1, 8}, 2, 8),
                            PositionCoded({3, 2, 2, 1, 8}, 2, 8, 32)},
                           out, opt),
            0);
  EXPECT_EQ(out[0].elempack, 8);
  EXPECT_EQ(out[0].c, 2);
}

TEST(SliceArmTest, EachOutputTakesThePackingOfItsLength) {
  const Tensor in = PositionCoded({3, 2, 2, 1, 8}, 4, 4);
  for (bool packing : {true, false}) {
    SliceArm slice;
    ParamDict pd;
    // The lengths 4, 2 and 2 cover all eight channels. The last two outputs share the second input
    // pack, lanes 0 and 1 going to one and lanes 2 and 3 to the other, so both must be unpacked.
    pd.set_array(0, IntList({4, 2, 2}));
    slice.load_param(pd);
    Option opt = PackingOn();
    opt.use_packing_layout = packing;
    std::vector<Tensor> out(3);
    ASSERT_EQ(slice.forward({in}, out, opt), 0);
    EXPECT_EQ(out[0].elempack, packing ? 4 : 1);
    EXPECT_EQ(out[0].c, packing ? 1 : 4);
    EXPECT_EQ(out[1].elempack, 1);
    EXPECT_EQ(out[1].c, 2);
    EXPECT_EQ(out[2].elempack, 1);
    // First input channel of the current output; it advances by the output's length, which gives
    // starts of 0, 4 and 6.
    int q0 = 0;
    for (int i = 0; i < 3; i++) {
      const int n = i == 0 ? 4 : 2;
      for (int q = 0; q < n; q++)
        EXPECT_EQ(AsFloat(ScalarAt(out[i], q, 0, 1, 1)), (q0 + q) * 4 + 3.f);
      q0 += n;
    }
  }
}

TEST(ReshapeArmTest, SharesWhenThePackingSuitsTheTarget) {
  const Tensor in = PositionCoded({3, 2, 2, 1, 8}, 4, 4);
  ReshapeArm shared;
  ParamDict pd;
  // Each 2 x 2 channel becomes 4 x 1, so no scalar leaves its channel and the packed memory can be
  // shared.
  pd.set_int(0, 4);
  pd.set_int(1, 1);
  pd.set_int(2, 0);
  shared.load_param(pd);
  Tensor out;
  ASSERT_EQ(shared.forward(in, out, PackingOn()), 0);
  EXPECT_EQ(out.data, in.data);
  EXPECT_EQ(out.w, 4);
  EXPECT_EQ(out.h, 1);
  EXPECT_EQ(out.elempack, 4);
  ReshapeArm copied;
  // 16 x 2 x 1 gathers all 32 scalars into one channel, which cannot be packed by 4. The lanes
  // have to be separated into flat order, so this result is a copy.
  pd.set_int(0, 16);
  pd.set_int(1, 2);
  pd.set_int(2, 1);
  copied.load_param(pd);
  ASSERT_EQ(copied.forward(in, out, PackingOn()), 0);
  EXPECT_EQ(out.elempack, 1);
  EXPECT_EQ(out.c, 1);
  for (int i = 0; i < 32; i++)
    EXPECT_EQ(out.ptr<float>()[i], static_cast<float>(i));
  // A layer without any target shape fails with -100. So does the next one, whose 5 x 1 cells do
  // not match the 4 scalars of an input channel.
  ReshapeArm none;
  ParamDict empty;
  none.load_param(empty);
  EXPECT_EQ(none.forward(in, out, PackingOn()), -100);
  ReshapeArm mismatched;
  pd.set_int(0, 5);
  pd.set_int(1, 1);
  pd.set_int(2, 0);
  mismatched.load_param(pd);
  EXPECT_EQ(mismatched.forward(in, out, PackingOn()), -100);
}

// Packed float32 maps regrouped into other channel counts: an output
// channel from half an input channel (two output channels zip the lanes of
// the same elements), from a quarter, or from two; every scalar must land
// at its flat position.
TEST(ReshapeArmTest, RegroupedChannelsKeepFlatOrder) {
  const struct {
    Shape in;
    int w, h, c;
  } cases[] = {{{3, 6, 4, 1, 4}, 6, 2, 8},    {{3, 6, 4, 1, 12}, 6, 2, 24},
               {{3, 6, 4, 1, 16}, 12, 1, 32}, {{3, 6, 4, 1, 8}, 3, 2, 32},
               {{3, 6, 4, 1, 16}, 6, 8, 8},   {{3, 5, 3, 1, 8}, 5, 1, 24},
               {{4, 3, 2, 2, 8}, 3, 2, 16},   {{2, 6, 8, 1, 1}, 3, 2, 8}};
  for (const auto& t : cases) {
    SCOPED_TRACE(::testing::Message() << "dims " << t.in.dims << " c " << t.in.c << " -> "
                                      << t.w << " x " << t.h << " x " << t.c);
    const Tensor in = PositionCoded(t.in, 4, 4);
    ReshapeArm reshape;
    ParamDict pd;
    pd.set_int(0, t.w);
    pd.set_int(1, t.h);
    pd.set_int(2, t.c);
    reshape.load_param(pd);
    Tensor out;
    ASSERT_EQ(reshape.forward(in, out, PackingOn()), 0);
    ASSERT_EQ(out.elempack, 4);
    ASSERT_EQ(out.c * out.elempack, t.c);
    for (int q = 0; q < t.c; q++)
      for (int y = 0; y < t.h; y++)
        for (int x = 0; x < t.w; x++)
          ASSERT_EQ(AsFloat(ScalarAt(out, q, 0, y, x)),
                    static_cast<float>((q * t.h + y) * t.w + x))
              << q << " " << y << " " << x;
  }
}

TEST(ReshapeArmTest, ChannelLastReturnsHalfBitsUnchanged) {
  Option opt = PackingOn();
  opt.use_bf16_storage = true;
  Tensor in = PositionCoded({3, 3, 2, 1, 8}, 2, 4);
  // Patterns a float round trip could disturb: infinity, the largest half,
  // negative zero, a subnormal.
  const uint16_t special[] = {0x7C00, 0x7BFF, 0x8000, 0x0001, 0xFBFF};
  // The five patterns replace the four lanes of the first element and the first lane of the second
  // one.
  memcpy(in.data, special, sizeof(special));
  ReshapeArm reshape;
  ParamDict pd;
  // 4 x 3 x 4 holds the same 48 scalars as the input's 3 x 2 x 8. Id 3 turns on the channel-last
  // order.
  pd.set_int(0, 4);
  pd.set_int(1, 3);
  pd.set_int(2, 4);
  pd.set_int(3, 1);
  reshape.load_param(pd);
  Tensor out;
  ASSERT_EQ(reshape.forward(in, out, opt), 0);
  EXPECT_EQ(out.elempack, 4);
  // Channel-last flat order of input and output agree.
  auto channel_last = [](const Tensor& t) {
    const Shape s = testing::UnpackedShape(t);
    std::vector<uint32_t> v;
    for (int y = 0; y < s.h; y++)
      for (int x = 0; x < s.w; x++)
        for (int q = 0; q < s.c; q++)
          v.push_back(ScalarAt(t, q, 0, y, x));
    return v;
  };
  EXPECT_EQ(channel_last(in), channel_last(out));
}

}  // namespace
}  // namespace qvex
