// Interp and InterpArm: the weight rules, the size rules, refusals, and the
// optimised paths against the generic class and a double-precision
// resampler written from the interpolation formulas.
#include "qvex/layer/interp.h"

#include <math.h>

#include <cmath>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/data_reader.h"
#include "qvex/extractor.h"
#include "qvex/cpu_testing.h"
#include "qvex/half.h"
#include "qvex/layer/arm/interp_arm.h"
#include "qvex/net.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/forced_fp16.h"
#include "qvex/testing/layer_fixture.h"
#include "qvex/testing/log_capture.h"
#include "qvex/testing/model_writer.h"
#include "qvex/testing/shape_tensors.h"

namespace qvex {
namespace {

using testing::SameScalars;
using testing::Scalars;
using testing::Unpacked;

struct InterpParams : ParamDict {
  InterpParams(int type, float hs, float ws, int oh, int ow, int align = 0) {
    Set(*this, type, hs, ws, oh, ow, align);
  }
  static void Set(ParamDict& pd, int type, float hs, float ws, int oh, int ow,
                  int align) {
  pd.set_int(0, type);
  pd.set_float(1, hs);
  pd.set_float(2, ws);
  pd.set_int(3, oh);
  pd.set_int(4, ow);
  pd.set_int(6, align);
  }
};

// Deterministic values in [-1, 1).
Tensor Noise(int dims, int w, int h, int c, unsigned seed) {
  std::vector<float> v(static_cast<size_t>(w) * h * c);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(seed >> 8) / 8388608.f - 1.f;
  }
  return testing::Floats(dims, w, h, 1, c, v);
}

Tensor Packed(const Tensor& t, int pack) {
  Option opt;
  Tensor out;
  convert_packing(t, out, pack, opt);
  return out;
}

// Naive resampler: one axis as a matrix of double weights (edge samples
// replicated), bilinear or cubic convolution with A = -0.75.
std::vector<std::vector<double>> AxisWeights(int in, int out, int type,
                                             int align) {
  std::vector<std::vector<double>> m(out, std::vector<double>(in, 0.0));
  for (int i = 0; i < out; i++) {
    double x = align ? (out > 1 ? double(in - 1) / (out - 1) * i : 0.0)
                     : double(in) / out * (i + 0.5) - 0.5;
    const double f = floor(x), t = x - f;
    auto add = [&](long k, double wt) {
      m[i][std::min<long>(std::max<long>(k, 0), in - 1)] += wt;
    };
    if (type == 2) {
      add(long(f), 1 - t);
      add(long(f) + 1, t);
    } else {
      auto kernel = [](double d) {
        const double a = -0.75;
        d = fabs(d);
        if (d <= 1)
          return (a + 2) * d * d * d - (a + 3) * d * d + 1;
        if (d < 2)
          return a * d * d * d - 5 * a * d * d + 8 * a * d - 4 * a;
        return 0.0;
      };
      for (int k = -1; k <= 2; k++)
        add(long(f) + k, kernel(t - k));
    }
  }
  return m;
}

std::vector<double> Resample(const std::vector<float>& in, int w, int h, int c,
                             int outw, int outh, int type, int align) {
  auto wx = AxisWeights(w, outw, type, align);
  auto wy = AxisWeights(h, outh, type, align);
  std::vector<double> out;
  for (int q = 0; q < c; q++)
    for (int y = 0; y < outh; y++)
      for (int x = 0; x < outw; x++) {
        double acc = 0;
        for (int sy = 0; sy < h; sy++)
          for (int sx = 0; sx < w; sx++)
            acc += wy[y][sy] * wx[x][sx] * in[(size_t(q) * h + sy) * w + sx];
        out.push_back(acc);
      }
  return out;
}

TEST(InterpWeights, LinearTablesOfTheWorkedAxes) {
  struct Case {
    int in, out, align;
    std::vector<int> offsets;
    std::vector<float> weights;
  } cases[] = {
      {4, 8, 0, {0, 0, 0, 1, 1, 2, 2, 2},
       {1, 0, .75f, .25f, .25f, .75f, .75f, .25f, .25f, .75f, .75f, .25f, .25f, .75f, 0, 1}},
      {3, 5, 1, {0, 0, 1, 1, 1}, {1, 0, .5f, .5f, 1, 0, .5f, .5f, 0, 1}},
      // One output with aligned corners samples the first input.
      {6, 1, 1, {0}, {1, 0}},
      // A one-sample axis: the sample before the axis has weight 0.
      {1, 3, 0, {-1, -1, -1}, {0, 1, 0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out << " align " << c.align);
    std::vector<int> ofs(c.out);
    std::vector<float> wts(2 * c.out);
    build_linear_weights(c.in, c.out, ofs.data(), wts.data(), c.align);
    EXPECT_EQ(ofs, c.offsets);
    EXPECT_EQ(wts, c.weights);
  }
}

TEST(InterpWeights, CubicWeightsAtHalfAndWholeSteps) {
  // 4 -> 8 half-pixel: output 3 sits at t = 0.375 ... pick axes whose
  // coordinates land on t = 0.5 (2 -> 1 style) and on integers (aligned).
  std::vector<int> ofs(5);
  std::vector<float> wts(20);
  build_cubic_weights(5, 5, ofs.data(), wts.data(), 1);  // t = 0 everywhere
  EXPECT_EQ(ofs[2], 2);
  EXPECT_EQ(std::vector<float>(wts.begin() + 8, wts.begin() + 12),
            (std::vector<float>{0, 1, 0, 0}));
  // 9 -> 5 aligned: coordinates 0, 2, 4, 6, 8; 9 -> 4 half-pixel: 1.75 ...
  // 8 -> 4 half-pixel: coordinates 0.5, 2.5, 4.5, 6.5 (t = 0.5).
  std::vector<int> o4(4);
  std::vector<float> w4(16);
  build_cubic_weights(8, 4, o4.data(), w4.data(), 0);
  EXPECT_EQ(o4[1], 2);
  EXPECT_EQ(std::vector<float>(w4.begin() + 4, w4.begin() + 8),
            (std::vector<float>{-0.09375f, 0.59375f, 0.59375f, -0.09375f}));
  std::vector<uint16_t> h4(16);
  build_cubic_weights_half(8, 4, o4.data(), h4.data(), 0);
  EXPECT_EQ(std::vector<uint16_t>(h4.begin() + 4, h4.begin() + 8),
            (std::vector<uint16_t>{float32_to_float16(-0.09375f), float32_to_float16(0.59375f),
                                   float32_to_float16(0.59375f), float32_to_float16(-0.09375f)}));
}

TEST(Interp, RefusesUnknownResizeTypes) {
  for (int type : {0, 4, -1}) {
    SCOPED_TRACE(type);
    testing::LogCapture log;
    Interp layer;
    InterpParams pd(type, 1, 1, 0, 0);
    pd.set_int(5, 1);
    EXPECT_EQ(layer.load_param(pd), -1);
    EXPECT_EQ(log.Count("unsupported resize type " + std::to_string(type)), 1);
    EXPECT_TRUE(layer.one_blob_only);
  }
}

TEST(Interp, NearestSourceIndices) {
  struct Case {
    float ws;
    int ow, oh, w;
    std::vector<float> expected;  // output row 0 of a row 0, 1, 2 ...
  } cases[] = {
      {1, 7, 1, 3, {0, 0, 0, 1, 1, 2, 2}},
      {2, 0, 0, 5, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    std::vector<float> row(c.w);
    for (int i = 0; i < c.w; i++)
      row[i] = static_cast<float>(i);
    int ret = 0;
    auto layer = testing::CreateLayer(50, InterpParams(1, 1, c.ws, c.oh, c.ow), {}, Option(), &ret);
    ASSERT_EQ(ret, 0);
    Tensor out;
    ASSERT_EQ(layer->forward(testing::Floats(3, c.w, 1, 1, 1, row), out, Option()), 0);
    EXPECT_EQ(Scalars(out), c.expected);
  }
}

TEST(Interp, BroadcastsOneDimensionalInputs) {
  for (int index_is_arm : {0, 1}) {
    Interp generic;
    InterpArm arm;
    Interp& layer = index_is_arm ? arm : generic;
    ASSERT_EQ(layer.load_param(InterpParams(2, 2, 4, 0, 0)), 0);
    Tensor out;
    ASSERT_EQ(layer.forward(testing::Floats1d({5, 6, 7}), out, Option()), 0);
    ASSERT_EQ(out.dims, 3);
    EXPECT_EQ(out.w, 4);
    EXPECT_EQ(out.h, 2);
    EXPECT_EQ(out.c, 3);
    std::vector<float> expected;
    for (float v : {5.f, 6.f, 7.f})
      expected.insert(expected.end(), 8, v);
    EXPECT_EQ(Scalars(out), expected);
  }
}

TEST(Interp, UnchangedSizeSharesAndRefusals) {
  Tensor in = Noise(3, 4, 3, 2, 1);
  for (int type : {1, 2, 3}) {
    Interp layer;
    ASSERT_EQ(layer.load_param(InterpParams(type, 1, 1, 3, 4)), 0);
    Tensor out;
    ASSERT_EQ(layer.forward(in, out, Option()), 0);
    EXPECT_EQ(out.data, in.data);
  }
  Interp layer;
  Tensor out;
  ASSERT_EQ(layer.load_param(InterpParams(2, -2, 2, 0, 0)), 0);
  EXPECT_EQ(layer.forward(in, out, Option()), -1);
  ASSERT_EQ(layer.load_param(InterpParams(2, 2, 2, 0, 0)), 0);
  Tensor four;
  four.create_4d(3, 3, 2, 1, 4u, nullptr);
  EXPECT_EQ(layer.forward(four, out, Option()), -1);
  // Zero output extent and refused allocations.
  ASSERT_EQ(layer.load_param(InterpParams(2, 0.1f, 2, 0, 0)), 0);
  EXPECT_EQ(layer.forward(in, out, Option()), -100);
  for (int type : {1, 2, 3}) {
    for (int dims : {1, 2, 3}) {
      ASSERT_EQ(layer.load_param(InterpParams(type, 2, 2, 0, 0)), 0);
      testing::FailingAllocator none;
      Option opt;
      opt.blob_allocator = &none;
      Tensor o;
      EXPECT_EQ(layer.forward(Noise(dims, 4, 3, 2, 2), o, opt), -100);
    }
  }
}

struct ResizeCase {
  int dims, w, h, outw, outh;
};
const ResizeCase kResizeCases[] = {
    {3, 5, 5, 9, 7}, {3, 4, 4, 8, 8}, {3, 6, 4, 3, 2}, {3, 1, 3, 4, 5},
    {3, 2, 2, 5, 3}, {3, 3, 1, 7, 2}, {3, 7, 6, 17, 13}, {2, 5, 8, 9, 0},
    {2, 2, 4, 11, 0}, {2, 1, 4, 3, 0},
};

TEST(Interp, MatchesTheDoublePrecisionResampler) {
  for (const ResizeCase& rc : kResizeCases)
    for (int type : {2, 3})
      for (int align : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << rc.w << "x" << rc.h << " -> " << rc.outw
                                          << "x" << rc.outh << " type " << type
                                          << " align " << align);
        const int c = rc.dims == 3 ? 3 : 1;
        Tensor in = Noise(rc.dims, rc.w, rc.h, c, 7);
        Interp layer;
        ASSERT_EQ(layer.load_param(InterpParams(type, 1, 1, rc.outh ? rc.outh : 1, rc.outw, align)), 0);
        Tensor out;
        ASSERT_EQ(layer.forward(in, out, Option()), 0);
        std::vector<float> got = Scalars(out);
        // A 2-D tensor is rows resized alone: h rows, height unchanged.
        std::vector<double> want =
            rc.dims == 3 ? Resample(Scalars(in), rc.w, rc.h, c, rc.outw, rc.outh, type, align)
                         : Resample(Scalars(in), rc.w, 1, rc.h, rc.outw, 1, type, align);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++)
          ASSERT_NEAR(got[i], want[i], 2e-5) << "at " << i;
      }
}

// The optimised class over the same data: packed by 4 and unpacked, bit
// for bit.
TEST(InterpArm, SinglePrecisionEqualsGenericBitForBit) {
  for (const ResizeCase& rc : kResizeCases)
    for (int type : {1, 2, 3})
      for (int pack : {1, 4})
        for (int align : {0, 1}) {
          SCOPED_TRACE(::testing::Message()
                       << rc.w << "x" << rc.h << " type " << type << " pack "
                       << pack << " align " << align);
          const int c = 8;
          Tensor in = rc.dims == 3 ? Noise(3, rc.w, rc.h, c, 3)
                                   : Noise(2, rc.w, 8, 1, 3);
          InterpParams pd(type, 1, 1, rc.outh ? rc.outh : 1, rc.outw, align);
          Interp generic;
          InterpArm arm;
          ASSERT_EQ(generic.load_param(pd), 0);
          ASSERT_EQ(arm.load_param(pd), 0);
          Tensor want, got;
          ASSERT_EQ(generic.forward(in, want, Option()), 0);
          ASSERT_EQ(arm.forward(Packed(in, pack), got, Option()), 0);
          EXPECT_EQ(got.elempack, pack);
          EXPECT_TRUE(SameScalars(Unpacked(got), want));
        }
}

// The compiler's conversion: round to nearest, ties to even.
// Round to nearest, ties to even, on the value's binary16 grid (finite
// values below 65504 only).
uint16_t NearestHalf(double f) {
  const uint16_t sign = std::signbit(f) ? 0x8000 : 0;
  double a = std::fabs(f);
  if (a == 0)
    return sign;
  int e;
  std::frexp(a, &e);
  const int exponent = std::max(e - 1, -14);    // of the binade, subnormals in -14
  const double step = std::ldexp(1.0, exponent - 10);
  double units = std::nearbyint(a / step);       // the current mode: to even
  int field = exponent + 15;
  if (units >= 2048) {  // rounded up into the next binade
    units /= 2;
    field++;
  }
  if (units < 1024)     // subnormal
    return sign | static_cast<uint16_t>(units);
  return sign | static_cast<uint16_t>(field << 10) | static_cast<uint16_t>(units - 1024);
}

Tensor WidenBits(const Tensor& t16, bool bf16) {
  Option opt;
  Tensor f;
  if (bf16)
    cast_bfloat16_to_float32(t16, f, opt);
  else
    cast_float16_to_float32(t16, f, opt);
  return f;
}

// bfloat16 keeps single-precision intermediates and truncates each result;
// half storage rounds each to nearest even. Without fused steps both equal
// the generic class on the widened input, then narrowed.
TEST(InterpArm, SixteenBitStorageNarrowsTheGenericResult) {
  for (bool bf16 : {true, false})
    for (int type : {1, 2, 3})
      for (int pack : {1, 4}) {
        const bool fused = !bf16 && ((type == 3 && pack == 4) || (type == 2 && pack == 1));
        SCOPED_TRACE(::testing::Message() << (bf16 ? "bf16" : "half") << " type " << type
                                          << " pack " << pack);
        Option opt;
        opt.use_bf16_storage = bf16;
        opt.use_fp16_storage = !bf16;
        opt.use_fp16_arithmetic = false;
        Tensor in32 = Noise(3, 5, 5, 8, 11);
        Tensor in16;
        if (bf16)
          cast_float32_to_bfloat16(in32, in16, opt);
        else
          cast_float32_to_float16(in32, in16, opt);
        InterpParams pd(type, 1, 1, 7, 9);
        Interp generic;
        InterpArm arm;
        arm.support_fp16_storage = !bf16;
        ASSERT_EQ(generic.load_param(pd), 0);
        ASSERT_EQ(arm.load_param(pd), 0);
        Tensor want32, got;
        ASSERT_EQ(generic.forward(WidenBits(in16, bf16), want32, Option()), 0);
        ASSERT_EQ(arm.forward(Packed(in16, pack), got, opt), 0);
        ASSERT_EQ(got.elembits(), 16);
        Tensor un = Unpacked(got);
        std::vector<float> w = Scalars(want32);
        size_t i = 0;
        for (int q = 0; q < un.c; q++)
          for (int k = 0; k < un.w * un.h; k++, i++) {
            const uint16_t bits = un.channel_ptr<const uint16_t>(q)[k];
            uint32_t f32;
            memcpy(&f32, &w[i], 4);
            const uint16_t expected =
                bf16 ? static_cast<uint16_t>(f32 >> 16) : NearestHalf(w[i]);
            if (fused)  // one rounding fewer: within one unit in the last place
              ASSERT_LE(std::abs(int(bits) - int(expected)), 1) << "channel " << q << " at " << k;
            else
              ASSERT_EQ(bits, expected) << "channel " << q << " at " << k;
          }
      }
}

TEST(InterpArm, BFloat16TruncatesTheWeightedSum) {
  // Samples 0x3F80, 0x3F81 at weights (0.25, 0.75): 4 -> 8 bilinear output 1
  // weighs input 0 by 0.75 and input 1 by 0.25; reverse the pair.
  const uint16_t row[4] = {0x3F81, 0x3F80, 0x3F80, 0x3F80};
  Tensor in;
  in.create_2d(4, 1, 2u, nullptr);
  memcpy(in.data, row, sizeof(row));
  Option opt;
  opt.use_bf16_storage = true;
  opt.use_fp16_storage = false;
  InterpArm arm;
  ASSERT_EQ(arm.load_param(InterpParams(2, 1, 1, 1, 8)), 0);
  Tensor out;
  ASSERT_EQ(arm.forward(in, out, opt), 0);
  // 0.25 * 1.0078125 + 0.75 * 1.0 = 1.005859375 in single precision.
  EXPECT_EQ(out.ptr<const uint16_t>()[2], 0x3F80);
  EXPECT_EQ(out.ptr<const uint16_t>()[0], 0x3F81);
}

float HalfValue(uint16_t h) {
  return float16_to_float32(h);
}

// Half-precision arithmetic (the processor made to report it): packs of 4
// and 8 round the first product and add the second by one fused step, in
// the horizontal pass and in the vertical blend. 4 -> 8 half-pixel weights
// are exact in half: offsets 0, 0, 0, 1, 1, 2, 2, 2.
class InterpHalfArithmeticTest : public ForcedFp16Test {};

TEST_F(InterpHalfArithmeticTest, PackedBilinearRoundsOnceThenFuses) {
  const int offsets[8] = {0, 0, 0, 1, 1, 2, 2, 2};
  const float weights[8][2] = {{1, 0},    {.75f, .25f}, {.25f, .75f}, {.75f, .25f},
                               {.25f, .75f}, {.75f, .25f}, {.25f, .75f}, {0, 1}};
  auto step = [](float w0, uint16_t a, float w1, uint16_t b) {
    const uint16_t first = NearestHalf(static_cast<double>(w0) * HalfValue(a));
    return NearestHalf(static_cast<double>(HalfValue(first)) +
                       static_cast<double>(w1) * HalfValue(b));
  };
  for (int pack : {8, 4}) {
    SCOPED_TRACE(pack);
    Option opt;
    opt.use_fp16_storage = true;
    opt.use_fp16_arithmetic = true;
    Tensor in32 = Noise(3, 4, 4, 8, 21);
    Tensor in16;
    cast_float32_to_float16(in32, in16, opt);
    InterpArm arm;
    ASSERT_TRUE(arm.support_fp16_storage);
    ASSERT_EQ(arm.load_param(InterpParams(2, 2, 2, 0, 0)), 0);
    Tensor out;
    ASSERT_EQ(arm.forward(Packed(in16, pack), out, opt), 0);
    ASSERT_EQ(out.elempack, pack);
    Tensor got = Unpacked(out);
    for (int q = 0; q < 8; q++) {
      const uint16_t* src = in16.channel_ptr<const uint16_t>(q);
      uint16_t rows[4][8];
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 8; x++)
          rows[y][x] = step(weights[x][0], src[y * 4 + offsets[x]], weights[x][1],
                            src[y * 4 + offsets[x] + 1]);
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
          const uint16_t want = step(weights[y][0], rows[offsets[y]][x], weights[y][1],
                                     rows[offsets[y] + 1][x]);
          ASSERT_EQ(got.channel_ptr<const uint16_t>(q)[y * 8 + x], want)
              << "channel " << q << " at " << y << ", " << x;
        }
      // The corner copies the input's corner.
      EXPECT_EQ(got.channel_ptr<const uint16_t>(q)[0], src[0]);
    }
  }
}

TEST_F(InterpHalfArithmeticTest, HandOverToHalfStorage) {
  // Nearest and 1-D inputs packed by 4 or unpacked move whole elements; with
  // use_fp16_arithmetic off every half input is computed in single
  // precision and rounded once, as the generic class's result narrowed.
  Option opt;
  opt.use_fp16_storage = true;
  opt.use_fp16_arithmetic = true;
  Tensor in32 = Noise(3, 5, 5, 8, 5);
  Tensor in16;
  cast_float32_to_float16(in32, in16, opt);
  for (int pack : {1, 4, 8}) {
    InterpArm arm;
    ASSERT_EQ(arm.load_param(InterpParams(1, 1, 1, 7, 9)), 0);
    Tensor out;
    ASSERT_EQ(arm.forward(Packed(in16, pack), out, opt), 0);
    EXPECT_EQ(out.elempack, pack);
    Tensor got = Unpacked(out);
    for (int q = 0; q < 8; q++)
      for (int y = 0; y < 7; y++)
        for (int x = 0; x < 9; x++)
          ASSERT_EQ(got.channel_ptr<const uint16_t>(q)[y * 9 + x],
                    in16.channel_ptr<const uint16_t>(q)[(y * 5 / 7) * 5 + x * 5 / 9]);
  }
  opt.use_fp16_arithmetic = false;
  for (int type : {2, 3}) {
    InterpArm arm;
    Interp generic;
    ASSERT_EQ(arm.load_param(InterpParams(type, 1, 1, 7, 9)), 0);
    ASSERT_EQ(generic.load_param(InterpParams(type, 1, 1, 7, 9)), 0);
    Tensor out, want;
    ASSERT_EQ(arm.forward(in16, out, opt), 0);
    ASSERT_EQ(generic.forward(WidenBits(in16, false), want, Option()), 0);
    const std::vector<float> w = Scalars(want);
    for (size_t i = 0; i < w.size(); i++) {
      const int q = static_cast<int>(i / 63), k = static_cast<int>(i % 63);
      const int bits = out.channel_ptr<const uint16_t>(q)[k];
      // Unpacked bicubic sums unfused; the bilinear blend fuses its groups of
      // eight columns, within one unit in the last place.
      EXPECT_LE(std::abs(bits - int(NearestHalf(w[i]))), type == 3 ? 0 : 1) << i;
    }
  }
}

TEST(InterpArm, RefusesSixteenBitDataWithoutAStorageSwitch) {
  Option opt;
  opt.use_fp16_storage = false;
  opt.use_bf16_storage = false;
  Tensor in32 = Noise(3, 5, 5, 4, 5), in16;
  cast_float32_to_bfloat16(in32, in16, Option());
  InterpArm arm;
  ASSERT_EQ(arm.load_param(InterpParams(2, 2, 2, 0, 0)), 0);
  Tensor out;
  EXPECT_EQ(arm.forward(in16, out, opt), -1);
}

// A processor without half-precision arithmetic: the layer loses its
// half-precision storage, so 16-bit data under both storage switches is
// read as bfloat16 (truncated results).
class InterpNoFp16Test : public ::testing::Test {
 protected:
  void SetUp() override {
    fp16_ = std::make_unique<ScopedSysctlOverride>("hw.optional.arm.FEAT_FP16", 0);
    redetect_cpu_for_testing();
  }
  void TearDown() override {
    fp16_.reset();
    redetect_cpu_for_testing();
  }

 private:
  std::unique_ptr<ScopedSysctlOverride> fp16_;
};

TEST_F(InterpNoFp16Test, SixteenBitDataIsBFloat16) {
  InterpArm arm;
  ASSERT_FALSE(arm.support_fp16_storage);
  const uint16_t row[4] = {0x3F81, 0x3F80, 0x3F80, 0x3F80};
  Tensor in;
  in.create_2d(4, 1, 2u, nullptr);
  memcpy(in.data, row, sizeof(row));
  Option opt;
  opt.use_bf16_storage = true;
  opt.use_fp16_storage = true;
  ASSERT_EQ(arm.load_param(InterpParams(2, 1, 1, 1, 8)), 0);
  Tensor out;
  ASSERT_EQ(arm.forward(in, out, opt), 0);
  EXPECT_EQ(out.ptr<const uint16_t>()[2], 0x3F80);
}

// A written network: Input -> ShuffleChannel -> PixelShuffle -> Interp
// (nearest, 2x) through the Extractor, packed and unpacked.
TEST(ResampleNet, RunsThroughTheExtractor) {
  testing::ParamWriter p;
  p.AddLayer("Input", "in", {}, {"data"});
  p.AddLayer("ShuffleChannel", "shuffle", {"data"}, {"shuffled"}, "0=2");
  p.AddLayer("PixelShuffle", "d2s", {"shuffled"}, {"wide"}, "0=2");
  p.AddLayer("Interp", "up", {"wide"}, {"out"}, "0=1 1=2.000000 2=2.000000");
  for (bool packing : {true, false}) {
    SCOPED_TRACE(packing);
    Net net;
    net.opt.use_packing_layout = packing;
    const std::string text = p.Text();
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
    DataReaderFromMemory dr(cursor, text.size());
    ASSERT_EQ(net.load_param(dr), 0);
    Tensor in = testing::PositionCoded({3, 3, 3, 1, 8}, 4, 1);
    Extractor ex = net.create_extractor();
    ASSERT_EQ(ex.input("data", in), 0);
    Tensor out;
    ASSERT_EQ(ex.extract("out", out, 0), 0);
    ASSERT_EQ(out.w, 12);
    ASSERT_EQ(out.h, 12);
    ASSERT_EQ(out.c, 2);
    for (int n = 0; n < 2; n++)
      for (int y = 0; y < 12; y++)
        for (int x = 0; x < 12; x++) {
          const int wy = y / 2, wx = x / 2;                 // nearest 2x
          const int s = 4 * n + 2 * (wy % 2) + wx % 2;      // depth to space
          const int q = (s % 2) * 4 + s / 2;                // two groups of four
          const float want = static_cast<float>((q * 3 + wy / 2) * 3 + wx / 2);
          ASSERT_EQ(out.channel_ptr<const float>(n)[y * 12 + x], want) << n << " " << y << " " << x;
        }
  }
}

}  // namespace
}  // namespace qvex
