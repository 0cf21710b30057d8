// The generic Packing, Cast, plumbing, Flatten, Crop and Padding layers.
#include <math.h>
#include <string.h>

#include <cmath>

#include <vector>

#include "gtest/gtest.h"
#include "qvex/half.h"
#include "qvex/layer/cast.h"
#include "qvex/layer/crop.h"
#include "qvex/layer/deep_copy.h"
#include "qvex/layer/flatten.h"
#include "qvex/layer/memory_data.h"
#include "qvex/layer/packing.h"
#include "qvex/layer/padding.h"
#include "qvex/layer/split.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Element i of channel q holds q * 100 + i, so a value tells where it came from: 502 is element 2
// of channel 5. This stays unambiguous while w * h is at most 100. Writes go through channel_ptr
// because channels can lie further apart than w * h floats.
Tensor Iota3d(int w, int h, int c) {
  Tensor t;
  t.create_3d(w, h, c, 4u, nullptr);
  for (int q = 0; q < c; q++)
    for (int i = 0; i < w * h; i++)
      t.channel_ptr<float>(q)[i] = static_cast<float>(q * 100 + i);
  return t;
}

TEST(PackingTest, PacksAndUnpacksChannels) {
  Tensor in = Iota3d(3, 2, 8);
  Packing pack;
  ParamDict pd;
  pd.set_int(0, 4);
  pack.load_param(pd);
  Tensor packed;
  ASSERT_EQ(pack.forward(in, packed, Option()), 0);
  // Eight channels in groups of four give 2 packed channels of 4 * 4 = 16 bytes per element. Lane
  // k of packed channel q holds channel 4 * q + k, so index 4 * 2 + 1 below is element 2 of
  // channel 5, 5 * 100 + 2 = 502.
  EXPECT_EQ(packed.c, 2);
  EXPECT_EQ(packed.elempack, 4);
  EXPECT_EQ(packed.elemsize, 16u);
  // Lane 1 of packed channel 1 is channel 5.
  EXPECT_EQ(packed.channel_ptr<float>(1)[4 * 2 + 1], 502.f);
  // Reloading the same layer with target 1 reverses the packing. The comparison covers the 6
  // values of each channel and leaves out any gap up to cstep.
  pd.set_int(0, 1);
  pack.load_param(pd);
  Tensor back;
  ASSERT_EQ(pack.forward(packed, back, Option()), 0);
  for (int q = 0; q < 8; q++)
    for (int i = 0; i < 6; i++)
      ASSERT_EQ(back.channel_ptr<float>(q)[i], in.channel_ptr<float>(q)[i]);
}

TEST(PackingTest, IndivisibleAxisPassesThroughUnlessPadded) {
  Tensor in = Iota3d(2, 2, 6);
  Packing pack;
  ParamDict pd;
  pd.set_int(0, 4);
  pack.load_param(pd);
  Tensor out;
  // Six channels do not divide by 4. Forward still returns 0 and hands back the input's own
  // buffer, so a caller has to read elempack to learn which layout it got.
  ASSERT_EQ(pack.forward(in, out, Option()), 0);
  EXPECT_EQ(out.data, in.data);
  EXPECT_EQ(out.elempack, 1);
  // With key 1 set, the channel axis is rounded up from 6 to 8, which makes 2 packed channels.
  pd.set_int(1, 1);
  pack.load_param(pd);
  ASSERT_EQ(pack.forward(in, out, Option()), 0);
  EXPECT_EQ(out.c, 2);
  EXPECT_EQ(out.elempack, 4);
  EXPECT_EQ(out.channel_ptr<float>(1)[1], 500.f);  // channel 5, lane 1
}

// Three elements of four lanes are 12 floats already lying in order, so no data moves: w becomes 3
// * 4 = 12 and elemsize 16 / 4 = 4 over the same buffer.
TEST(PackingTest, OneDimensionalUnpackIsARelabel) {
  Tensor in;
  in.create_1d_packed(3, 16u, 4, nullptr);
  Packing pack;
  Tensor out;
  ASSERT_EQ(pack.forward(in, out, Option()), 0);  // target 1 by default
  EXPECT_EQ(out.data, in.data);
  EXPECT_EQ(out.w, 12);
  EXPECT_EQ(out.elemsize, 4u);
  EXPECT_EQ(out.elempack, 1);
}

TEST(CastTest, ScalarRulesPerPair) {
  // Narrowing drops low bits instead of rounding. 65520 lies halfway between 65504 (0x7BFF, the
  // largest finite half) and 65536, yet stays at 0x7BFF, while 70000 becomes infinity. 1e-5 is
  // below the smallest normal half, about 6.1e-5, so it turns into a zero that keeps its sign.
  // 1.000732421875 is 1 + 0.75 / 1024 and falls back to 1. For target 4 the upper 16 bits of the
  // float are kept: 1 + 1/256 is 0x3F808000, giving 0x3F80.
  struct Case {
    int from, to;
    float value;
    uint32_t expect_bits;  // of the output scalar
  } cases[] = {
      {1, 2, 65519.f, 0x7BFF}, {1, 2, 65520.f, 0x7BFF}, {1, 2, 70000.f, 0x7C00},
      {1, 2, 1e-5f, 0x0000},   {1, 2, -1e-5f, 0x8000},  {1, 2, 1.000732421875f, 0x3C00},
      {1, 4, 1.f + 1.f / 256, 0x3F80},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.from << "->" << tc.to << " " << tc.value);
    Cast cast;
    ParamDict pd;
    pd.set_int(0, tc.from);
    pd.set_int(1, tc.to);
    cast.load_param(pd);
    Tensor in;
    in.create_1d(1, 4u, nullptr);
    in.ptr<float>()[0] = tc.value;
    Tensor out;
    ASSERT_EQ(cast.forward(in, out, Option()), 0);
    EXPECT_EQ(out.elemsize, 2u);
    EXPECT_EQ(out.ptr<uint16_t>()[0], tc.expect_bits);
  }
}

TEST(CastTest, WidensExactlyAndKeepsPacking) {
  Cast cast;
  ParamDict pd;
  pd.set_int(0, 3);
  pd.set_int(1, 1);
  cast.load_param(pd);
  Tensor in;
  // Two elements of 8 one-byte lanes make 16 values, and steps of 17 carry them from -128 to -128
  // + 255 = 127, both ends of the signed range. Values are widened without scaling, and each lane
  // grows from 1 to 4 bytes, so elemsize goes from 8 to 32.
  in.create_3d_packed(2, 1, 1, 8u, 8, nullptr);
  for (int i = 0; i < 16; i++)
    in.ptr<signed char>()[i] = static_cast<signed char>(-128 + i * 17);
  Tensor out;
  ASSERT_EQ(cast.forward(in, out, Option()), 0);
  EXPECT_EQ(out.elempack, 8);
  EXPECT_EQ(out.elemsize, 32u);
  EXPECT_EQ(out.ptr<float>()[0], -128.f);
  EXPECT_EQ(out.ptr<float>()[15], static_cast<float>(-128 + 15 * 17));
}

TEST(CastTest, EqualTypesShareAndMismatchedLanesAreRefused) {
  Cast cast;
  Tensor in = Iota3d(2, 2, 2);
  Tensor out;
  // No load_param has run, so the layer works with its default types, which are equal: the output
  // shares the input's buffer.
  ASSERT_EQ(cast.forward(in, out, Option()), 0);
  EXPECT_EQ(out.data, in.data);
  ParamDict pd;
  pd.set_int(0, 2);
  pd.set_int(1, 1);
  cast.load_param(pd);
  Tensor bytes;
  // Type 2 needs two-byte lanes and these have one, hence -1. An empty input is told apart by
  // -100.
  bytes.create_1d(4, 1u, nullptr);
  EXPECT_EQ(cast.forward(bytes, out, Option()), -1);
  Tensor empty, empty_top;
  EXPECT_EQ(cast.forward(empty, empty_top, Option()), -100);
}

TEST(PlumbingTest, SplitSharesMemoryDataCopiesDeepCopyIsPrivate) {
  Tensor in = Iota3d(2, 2, 4);
  Split split;
  std::vector<Tensor> tops(3);
  ASSERT_EQ(split.forward({in}, tops, Option()), 0);
  for (const auto& t : tops)
    EXPECT_EQ(t.data, in.data);
  // One reference for the input and one for each of the three tops. The temporary vector built
  // from {in} held another, but it is gone once the forward statement ends.
  EXPECT_EQ(*in.refcount, 4);

  MemoryData md;
  ParamDict pd;
  md.load_param(pd);
  ModelBinFromTensorArray none(nullptr, 0);
  ASSERT_EQ(md.load_model(none), 0);
  std::vector<Tensor> out(1);
  // With no parameters set, the stored tensor has a width of 1. The top must be a separate buffer,
  // so that later writes to it cannot reach the layer's own data.
  ASSERT_EQ(md.forward({}, out, Option()), 0);
  EXPECT_EQ(out[0].w, 1);
  EXPECT_NE(out[0].data, md.data.data);

  Tensor packed;
  convert_packing(in, packed, 4, Option());
  DeepCopy copy;
  Tensor c;
  ASSERT_EQ(copy.forward(packed, c, Option()), 0);
  EXPECT_EQ(c.elempack, 4);
  EXPECT_EQ(c.cstep, packed.cstep);
  // The write comes before the check: had the copy shared its buffer, packed would now start with
  // -1 instead of channel 0's first value, 0.
  c.ptr<float>()[0] = -1;
  EXPECT_EQ(packed.ptr<float>()[0], 0.f);
}

TEST(FlattenTest, DropsChannelPadding) {
  Tensor in = Iota3d(3, 1, 3);  // cstep 4
  Flatten flatten_layer;
  Tensor out;
  ASSERT_EQ(flatten_layer.forward(in, out, Option()), 0);
  // Each channel has 3 values and one float of padding. Copying the buffer straight through would
  // put that padding at index 3, where 100 is expected.
  ASSERT_EQ(out.w, 9);
  const float expect[] = {0, 1, 2, 100, 101, 102, 200, 201, 202};
  for (int i = 0; i < 9; i++)
    EXPECT_EQ(out.ptr<float>()[i], expect[i]);
}

// A region is given either through ints, as key and value pairs, or through starts, ends and axes,
// which become arrays 9, 10 and 11. The expected first element shows the offset, since the size
// alone would not reveal a crop taken from the wrong place.
struct CropCase {
  const char* name;
  const char* params;  // set below
  std::vector<std::pair<int, int>> ints;
  std::vector<int> starts, ends, axes;
  int w, h, c;  // expected
  int first;    // expected first element
};

TEST(CropTest, RegionForms) {
  // In the first row, offset 2 and cut 3 leave 10 - 2 - 3 = 5 columns; the second row bounds that
  // to 4. Extents given as -233 stay at what the offsets and cuts leave. With arrays, axis 0 is
  // the channel and axis 2 or -1 the width. Start -2 counts from the end (10 - 2 = 8), end 0 means
  // the full extent, and end -1 drops one entry. End 100 is clamped to 10, so start 4 leaves 6.
  const CropCase cases[] = {
      {"offset and trailing cut", "", {{0, 2}, {6, 3}, {3, -233}, {4, -233}, {5, -233}},
       {}, {}, {}, 5, 8, 6, 2},
      {"width bound", "", {{0, 2}, {6, 3}, {3, 4}, {4, -233}, {5, -233}}, {}, {}, {}, 4, 8, 6, 2},
      {"last two columns", "", {}, {-2}, {0}, {-1}, 2, 8, 6, 8},
      {"drop last channel", "", {}, {0}, {-1}, {0}, 10, 8, 5, 0},
      {"-233 bounds", "", {}, {-233, 1}, {-233, 3}, {0, 1}, 10, 2, 6, 10},
      {"axis beyond dims ignored", "", {}, {1}, {2}, {3}, 10, 8, 6, 0},
      {"end beyond extent clamps", "", {}, {4}, {100}, {2}, 6, 8, 6, 4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Tensor in;
    in.create_3d(10, 8, 6, 4u, nullptr);
    // A channel holds 80 values, so a step of 1000 keeps channels apart. With 10 columns a value
    // reads as channel, row and column: 10 is the start of row 1.
    for (int q = 0; q < 6; q++)
      for (int i = 0; i < 80; i++)
        in.channel_ptr<float>(q)[i] = static_cast<float>(q * 1000 + i);
    ParamDict pd;
    for (auto kv : tc.ints)
      pd.set_int(kv.first, kv.second);
    // The integers are copied bit for bit into 4-byte elements, not converted to float.
    auto array = [](const std::vector<int>& v) {
      Tensor t;
      if (v.empty())
        return t;
      t.create_1d(static_cast<int>(v.size()), 4u, nullptr);
      memcpy(t.data, v.data(), v.size() * 4);
      return t;
    };
    // Leaving keys 9 to 11 unset is what selects the offset and size form.
    if (!tc.starts.empty()) {
      pd.set_array(9, array(tc.starts));
      pd.set_array(10, array(tc.ends));
      if (!tc.axes.empty())
        pd.set_array(11, array(tc.axes));
    }
    Crop crop;
    crop.load_param(pd);
    ASSERT_TRUE(crop.one_blob_only);
    Tensor out;
    ASSERT_EQ(crop.forward(in, out, Option()), 0);
    EXPECT_EQ(out.w, tc.w);
    EXPECT_EQ(out.h, tc.h);
    EXPECT_EQ(out.c, tc.c);
    EXPECT_EQ(out.ptr<float>()[0], static_cast<float>(tc.first));
  }
}

TEST(CropTest, ZeroBoundFailsAndOutOfRangeBoxIsRefused) {
  Tensor in = Iota3d(4, 4, 2);
  ParamDict pd;
  pd.set_int(3, 0);
  pd.set_int(4, -233);
  pd.set_int(5, -233);
  // The cut of 1 alone would leave 3 columns; the bound of 0 on key 3 reduces that to none, and
  // the empty result is reported as -100.
  pd.set_int(6, 1);
  Crop crop;
  crop.load_param(pd);
  Tensor out;
  EXPECT_EQ(crop.forward(in, out, Option()), -100);
  ParamDict far;
  far.set_int(0, 5);  // past the width
  far.set_int(3, 5);
  far.set_int(4, -233);
  far.set_int(5, -233);
  crop.load_param(far);
  EXPECT_EQ(crop.forward(in, out, Option()), -1);
}

TEST(CropTest, WithoutSizesTakesAReferenceInput) {
  Crop crop;
  ParamDict pd;
  pd.set_int(0, 1);
  pd.set_int(1, 1);
  crop.load_param(pd);
  EXPECT_FALSE(crop.one_blob_only);
  Tensor in = Iota3d(5, 5, 3);
  Tensor ref;
  // The reference is never filled: its shape gives the crop size, and its values play no part.
  // Offsets of 1 in both directions then start at 1 * 5 + 1 = 6.
  ref.create_3d(2, 3, 1, 4u, nullptr);
  std::vector<Tensor> out(1);
  ASSERT_EQ(crop.forward({in, ref}, out, Option()), 0);
  EXPECT_EQ(out[0].w, 2);
  EXPECT_EQ(out[0].h, 3);
  EXPECT_EQ(out[0].c, 1);
  EXPECT_EQ(out[0].ptr<float>()[0], 6.f);
}

TEST(CutBorderTest, OversizedBordersAreLoggedAndLeaveDestination) {
  Tensor in = Iota3d(4, 4, 1);
  Tensor dst;
  // Left 2 and right 3 exceed the width of 4. The destination stays empty, and that is how a
  // caller can notice. Borders of 1 on each side leave 2 x 2, starting at 1 * 4 + 1 = 5.
  copy_cut_border(in, dst, 0, 0, 2, 3, Option());
  EXPECT_EQ(dst.dims, 0);
  copy_cut_border(in, dst, 1, 1, 1, 1, Option());
  EXPECT_EQ(dst.w, 2);
  EXPECT_EQ(dst.h, 2);
  EXPECT_EQ(dst.ptr<float>()[0], 5.f);
}

TEST(PaddingTest, RowsUnderEachBorderType) {
  // The row 1 2 3 4 gets two values on each side. Type 0 writes the fill, type 1 repeats the edge
  // value, and type 2 mirrors around the edge without repeating it, so 3 2 comes before 1 and 3 2
  // follows 4.
  struct Case {
    int type;
    float expect[8];
  } cases[] = {
      {0, {5, 5, 1, 2, 3, 4, 5, 5}},
      {1, {1, 1, 1, 2, 3, 4, 4, 4}},
      {2, {3, 2, 1, 2, 3, 4, 3, 2}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.type);
    Tensor in;
    in.create_1d(4, 4u, nullptr);
    for (int i = 0; i < 4; i++)
      in.ptr<float>()[i] = static_cast<float>(i + 1);
    Tensor out;
    copy_make_border(in, out, 0, 0, 2, 2, tc.type, 5.f, Option());
    ASSERT_EQ(out.w, 8);
    for (int i = 0; i < 8; i++)
      EXPECT_EQ(out.ptr<float>()[i], tc.expect[i]) << i;
  }
}

TEST(PaddingTest, ChannelsFromPerChannelFillsAndReflection) {
  Padding pad;
  ParamDict pd;
  // One channel in front and one behind turn 2 channels into 4, matching the four fills. Fills are
  // indexed by output channel: channel 0 takes 1 and channel 3 takes 4, while input channel 1
  // moves to output channel 2.
  pd.set_int(6, 4);
  pd.set_int(7, 1);
  pd.set_int(8, 1);
  pad.load_param(pd);
  const float fills[] = {1, 2, 3, 4};
  Tensor fill_tensor = Tensor::create_external(const_cast<float*>(fills), 1, 4, 1, 1, 1, 4u, 1);
  ModelBinFromTensorArray mb(&fill_tensor, 1);
  pad.load_model(mb);
  Tensor in = Iota3d(2, 2, 2);
  Tensor out;
  ASSERT_EQ(pad.forward(in, out, Option()), 0);
  ASSERT_EQ(out.c, 4);
  EXPECT_EQ(out.channel_ptr<float>(0)[3], 1.f);
  EXPECT_EQ(out.channel_ptr<float>(3)[0], 4.f);
  EXPECT_EQ(out.channel_ptr<float>(2)[0], 100.f);

  Padding reflect;
  ParamDict r;
  r.set_int(4, 2);
  // Three reflected channels in front of three input channels need a second bounce. Positions -1
  // and -2 map to channels 1 and 2; position -3 maps to 3, past the last channel, and turns back
  // to 1.
  r.set_int(7, 3);
  reflect.load_param(r);
  Tensor three = Iota3d(1, 1, 3);
  ASSERT_EQ(reflect.forward(three, out, Option()), 0);
  const float expect[] = {100, 200, 100, 0, 100, 200};
  for (int q = 0; q < 6; q++)
    EXPECT_EQ(out.channel_ptr<float>(q)[0], expect[q]) << q;
}

TEST(PaddingTest, ZeroAmountsShareAndBadAmountsAreRefused) {
  Padding pad;
  ParamDict pd;
  pd.set_int(4, 2);
  pad.load_param(pd);
  Tensor in = Iota3d(2, 2, 2);
  Tensor out;
  ASSERT_EQ(pad.forward(in, out, Option()), 0);
  EXPECT_EQ(out.data, in.data);
  // The reflect type from key 4 is still set. A row of 2 cannot be mirrored 5 deep, so the amount
  // is refused.
  pd.set_int(2, 5);  // reflect wider than the row
  pad.load_param(pd);
  EXPECT_EQ(pad.forward(in, out, Option()), -1);
  ParamDict neg;
  neg.set_int(0, -1);
  pad.load_param(neg);
  EXPECT_EQ(pad.forward(in, out, Option()), -1);
  ParamDict huge;
  // 2147483647 plus the width of 2 does not fit in an int. The expected result is an allocation
  // failure, not a small wrapped width.
  huge.set_int(2, 0x7FFFFFFF);
  pad.load_param(huge);
  EXPECT_EQ(pad.forward(in, out, Option()), -100);
}

TEST(PaddingTest, FillsInTheTensorsOwnElementType) {
  // One-byte fills wrap instead of saturating: 300 - 256 = 44. For two-byte elements the same fill
  // of 1 is stored as a half (0x3C00) when both the layer and the option enable it, and otherwise
  // as the upper half of the float (0x3F80).
  struct Case {
    size_t elemsize;
    bool fp16;
    float fill;
    uint32_t expect;
  } cases[] = {
      {1, false, -128.f, 0x80}, {1, false, 300.f, 44},
      {2, true, 1.f, 0x3C00},   {2, false, 1.f, 0x3F80},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.elemsize << " " << tc.fill);
    Padding pad;
    pad.support_fp16_storage = tc.fp16;
    ParamDict pd;
    pd.set_int(2, 1);
    pd.set_float(5, tc.fill);
    pad.load_param(pd);
    Tensor in;
    in.create_1d(2, tc.elemsize, nullptr);
    memset(in.data, 0, 2 * tc.elemsize);
    Tensor out;
    Option opt;
    opt.use_fp16_storage = tc.fp16;
    ASSERT_EQ(pad.forward(in, out, opt), 0);
    // The left border is 1, so element 0 is a fill value. It is read unsigned to compare bit
    // patterns.
    uint32_t got = tc.elemsize == 1 ? out.ptr<uint8_t>()[0] : out.ptr<uint16_t>()[0];
    EXPECT_EQ(got, tc.expect);
  }
}

TEST(HalfTest, ScalarConversions) {
  EXPECT_EQ(float32_to_float16(1.f), 0x3C00);
  EXPECT_EQ(float32_to_float16(65504.f), 0x7BFF);
  EXPECT_EQ(float32_to_float16(65520.f), 0x7BFF);
  // 0x0001 is the smallest subnormal half, 2^-24. Widening keeps it exactly, although narrowing
  // does not produce subnormals.
  EXPECT_EQ(float16_to_float32(0x0001), 5.9604644775390625e-8f);
  EXPECT_EQ(float16_to_float32(0xFC00), -INFINITY);
  // The counter is wider than 16 bits so that it can reach 0x10000 and end the loop.
  for (uint32_t h = 0; h < 0x10000; h++) {
    const float f = float16_to_float32(static_cast<uint16_t>(h));
    // NaN patterns are skipped; both infinities stay in and must come back unchanged.
    if (f != f)
      continue;
    // Every normal half survives the round trip; subnormals flush to zero.
    if ((h & 0x7C00) != 0) {
      ASSERT_EQ(float32_to_float16(f), h) << h;
    }
  }
}

TEST(FusedActivationTest, Values) {
  const float slope[] = {0.1f};
  const float clip[] = {-1.f, 2.f};
  const float hs[] = {1.f / 6, 0.5f};
  // NaN maps to 0 under type 1 instead of passing through.
  EXPECT_EQ(apply_fused_activation(1, nullptr, NAN), 0.f);
  EXPECT_EQ(apply_fused_activation(2, slope, -2.f), -0.2f);
  EXPECT_EQ(apply_fused_activation(3, clip, 5.f), 2.f);
  // Type 4 limits its input to about 88.376 before the exponential, so 100 gives the result for
  // that limit.
  EXPECT_EQ(apply_fused_activation(4, nullptr, 100.f),
            1.f / (1.f + expf(-88.3762626647949f)));
  EXPECT_EQ(apply_fused_activation(6, hs, -4.f), 0.f);
  EXPECT_EQ(apply_fused_activation(6, hs, 3.f), 3.f);
  EXPECT_EQ(apply_fused_activation(6, hs, 4.f), 4.f);
  // At -3 the factor -3 / 6 + 0.5 is 0, and -3 * 0 is negative zero. The sign shows that the lower
  // limit itself goes through the product, while -4 gives a plain 0.
  EXPECT_TRUE(std::signbit(apply_fused_activation(6, hs, -3.f)));
  // An unknown type leaves the value as it is.
  EXPECT_EQ(apply_fused_activation(9, nullptr, 1.5f), 1.5f);
  EXPECT_EQ(create_fused_activation_layer(7, Tensor(), Option()), nullptr);
}

}  // namespace
}  // namespace qvex
