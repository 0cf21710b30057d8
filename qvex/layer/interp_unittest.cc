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
#include "qvex/cpu.h"
#include "qvex/cpu_testing.h"
#include "qvex/half.h"
#include "qvex/layer/arm/interp_arm.h"
#include "qvex/layer/arm/interp_half_kernels.h"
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

// Half arithmetic written out one IEEE operation at a time: the operands
// are halves, their products exact in double and sums of a half and such a
// product exact too, so each result is rounded once, as the instructions
// round.
uint16_t RefMul(uint16_t a, uint16_t b) {
  return NearestHalf(static_cast<double>(HalfValue(a)) * HalfValue(b));
}
uint16_t RefFma(uint16_t acc, uint16_t a, uint16_t b) {
  return NearestHalf(static_cast<double>(HalfValue(acc)) +
                     static_cast<double>(HalfValue(a)) * HalfValue(b));
}

// The portable twin of the half-arithmetic kernels (interp_half_kernels.h).
void RefResizeRow(const uint16_t* in, int w, int pack, int taps, const int* xofs,
                  const uint16_t* alpha, uint16_t* out, int outw) {
  const int base = taps == 4 ? -1 : 0;
  for (int x = 0; x < outw; x++) {
    const int s = xofs[x] + base;
    const uint16_t* a = alpha + taps * x;
    for (int k = 0; k < pack; k++) {
      auto get = [&](int i) -> uint16_t { return i >= 0 && i < w ? in[i * pack + k] : 0; };
      if (pack == 1) {
        float acc = HalfValue(get(s)) * HalfValue(a[0]);
        for (int t = 1; t < taps; t++)
          acc = acc + HalfValue(get(s + t)) * HalfValue(a[t]);
        out[x] = NearestHalf(acc);
      } else {
        uint16_t acc = RefMul(get(s), a[0]);
        for (int t = 1; t < taps; t++)
          acc = RefFma(acc, get(s + t), a[t]);
        out[x * pack + k] = acc;
      }
    }
  }
}

void RefBlendRows(const uint16_t* const* r, int taps, int pack, const uint16_t* b,
                  uint16_t* out, int outw) {
  const int n = outw * pack;
  for (int i = 0; i < n; i++) {
    // Unpacked rows: bilinear groups of eight columns in half precision,
    // the rest (and all of bicubic) in single precision, rounded once.
    if (pack == 1 && (taps == 4 || i >= n - n % 8)) {
      float acc = HalfValue(r[0][i]) * HalfValue(b[0]);
      for (int t = 1; t < taps; t++)
        acc = acc + HalfValue(r[t][i]) * HalfValue(b[t]);
      out[i] = NearestHalf(acc);
      continue;
    }
    uint16_t acc = RefMul(r[0][i], b[0]);
    for (int t = 1; t < taps; t++)
      acc = RefFma(acc, r[t][i], b[t]);
    out[i] = acc;
  }
}

const InterpHalfKernels kReferenceKernels = {RefResizeRow, RefBlendRows};

// The half-arithmetic path of a whole resize from |k|'s kernels, every row
// a blend needs resized afresh (no row cache). |in| holds 16-bit data of 2
// or 3 dims packed by 1, 4 or 8.
Tensor HalfArithmeticResize(const InterpHalfKernels& k, const Tensor& in, int type,
                            int outw, int outh, int align) {
  const int pack = in.elempack, taps = type == 3 ? 4 : 2;
  const int w = in.w, h = in.h;
  std::vector<int> xofs(outw), yofs(outh);
  std::vector<uint16_t> alpha(taps * outw), beta(taps * outh);
  auto build = type == 3 ? build_cubic_weights_half : build_linear_weights_half;
  build(w, outw, xofs.data(), alpha.data(), align);
  Tensor out;
  if (in.dims == 2) {
    out.create_2d_packed(outw, h, in.elemsize, pack, nullptr);
    for (int y = 0; y < h; y++)
      k.resize_row(in.ptr<const uint16_t>() + size_t(y) * w * pack, w, pack, taps,
                   xofs.data(), alpha.data(),
                   out.ptr<uint16_t>() + size_t(y) * outw * pack, outw);
    return out;
  }
  build(h, outh, yofs.data(), beta.data(), align);
  out.create_3d_packed(outw, outh, in.c, in.elemsize, pack, nullptr);
  std::vector<std::vector<uint16_t>> rows(taps, std::vector<uint16_t>(size_t(outw) * pack));
  for (int q = 0; q < in.c; q++)
    for (int y = 0; y < outh; y++) {
      const uint16_t* r[4];
      for (int t = 0; t < taps; t++) {
        const int row = yofs[y] + (taps == 4 ? t - 1 : t);
        std::fill(rows[t].begin(), rows[t].end(), 0);
        if (row >= 0 && row < h)
          k.resize_row(in.channel_ptr<const uint16_t>(q) + size_t(row) * w * pack, w,
                       pack, taps, xofs.data(), alpha.data(), rows[t].data(), outw);
        r[t] = rows[t].data();
      }
      k.blend_rows(r, taps, pack, beta.data() + taps * y,
                   out.channel_ptr<uint16_t>(q) + size_t(y) * outw * pack, outw);
    }
  return out;
}

// Half-precision arithmetic (the processor made to report it). The kernels
// exist in arm64 builds only and must not run where the real processor
// lacks the instructions (qemu's cortex-a53).
class InterpHalfArithmeticTest : public ForcedFp16Test {
 protected:
  void SetUp() override {
    native_ = interp_half_kernels() != nullptr && cpu_support_arm_fp16() != 0;
    const bool would_trap = interp_half_kernels() != nullptr && !native_;
    ForcedFp16Test::SetUp();
    if (would_trap)
      GTEST_SKIP() << "half-arithmetic kernels on a processor without them";
  }
  bool native_ = false;
};

// Packs of 4 and 8 round the first product and add the second by one fused
// step, in the horizontal pass and in the vertical blend. 4 -> 8 half-pixel
// weights are exact in half: offsets 0, 0, 0, 1, 1, 2, 2, 2. The portable
// twin follows this everywhere; the layer where it has the kernels.
TEST_F(InterpHalfArithmeticTest, PackedBilinearRoundsOnceThenFuses) {
  const int offsets[8] = {0, 0, 0, 1, 1, 2, 2, 2};
  const float weights[8][2] = {{1, 0},    {.75f, .25f}, {.25f, .75f}, {.75f, .25f},
                               {.25f, .75f}, {.75f, .25f}, {.25f, .75f}, {0, 1}};
  auto step = [](float w0, uint16_t a, float w1, uint16_t b) {
    const uint16_t first = NearestHalf(static_cast<double>(w0) * HalfValue(a));
    return NearestHalf(static_cast<double>(HalfValue(first)) +
                       static_cast<double>(w1) * HalfValue(b));
  };
  for (int pack : {8, 4})
    for (bool layer : {false, true}) {
      if (layer && !native_)
        continue;
      SCOPED_TRACE(::testing::Message() << "pack " << pack << (layer ? " layer" : " twin"));
      Option opt;
      opt.use_fp16_storage = true;
      opt.use_fp16_arithmetic = true;
      Tensor in32 = Noise(3, 4, 4, 8, 21);
      Tensor in16;
      cast_float32_to_float16(in32, in16, opt);
      Tensor out;
      if (layer) {
        InterpArm arm;
        ASSERT_TRUE(arm.support_fp16_storage);
        ASSERT_EQ(arm.load_param(InterpParams(2, 2, 2, 0, 0)), 0);
        ASSERT_EQ(arm.forward(Packed(in16, pack), out, opt), 0);
      } else {
        out = HalfArithmeticResize(kReferenceKernels, Packed(in16, pack), 2, 8, 8, 0);
      }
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

// The kernels against their portable twin over rows shorter than, equal to
// and longer than the supports and the vector widths; sentinels after each
// output catch stores past its end.
TEST_F(InterpHalfArithmeticTest, KernelsEqualThePortableTwinBitForBit) {
  if (!native_)
    GTEST_SKIP() << "no half-arithmetic kernels in this build";
  const InterpHalfKernels& k = *interp_half_kernels();
  const uint16_t kSentinel = 0x7E5A;
  unsigned seed = 5;
  auto random_half = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return float32_to_float16(static_cast<float>(seed >> 8) / 4194304.f - 2.f);
  };
  for (int pack : {1, 4, 8})
    for (int taps : {2, 4})
      for (int align : {0, 1})
        for (int w : {1, 2, 3, 4, 5, 9, 17})
          for (int outw : {1, 3, 7, 8, 9, 16, 17, 33}) {
            SCOPED_TRACE(::testing::Message() << "pack " << pack << " taps " << taps
                                              << " align " << align << " " << w
                                              << " -> " << outw);
            std::vector<uint16_t> in(size_t(w) * pack);
            for (uint16_t& v : in)
              v = random_half();
            std::vector<int> xofs(outw);
            std::vector<uint16_t> alpha(taps * outw);
            (taps == 4 ? build_cubic_weights_half : build_linear_weights_half)(
                w, outw, xofs.data(), alpha.data(), align);
            const size_t n = size_t(outw) * pack;
            std::vector<uint16_t> got(n + 8, kSentinel), want(n + 8, kSentinel);
            k.resize_row(in.data(), w, pack, taps, xofs.data(), alpha.data(), got.data(), outw);
            RefResizeRow(in.data(), w, pack, taps, xofs.data(), alpha.data(), want.data(), outw);
            for (size_t i = 0; i < got.size(); i++)
              ASSERT_EQ(got[i], want[i]) << "resize_row at " << i;

            // Blend rows of outw elements with this axis's first weights.
            std::vector<std::vector<uint16_t>> rows(taps, std::vector<uint16_t>(n));
            const uint16_t* r[4];
            for (int t = 0; t < taps; t++) {
              for (uint16_t& v : rows[t])
                v = random_half();
              r[t] = rows[t].data();
            }
            std::fill(got.begin(), got.end(), kSentinel);
            std::fill(want.begin(), want.end(), kSentinel);
            k.blend_rows(r, taps, pack, alpha.data() + taps * (outw / 2), got.data(), outw);
            RefBlendRows(r, taps, pack, alpha.data() + taps * (outw / 2), want.data(), outw);
            for (size_t i = 0; i < got.size(); i++)
              ASSERT_EQ(got[i], want[i]) << "blend_rows at " << i;
          }
}

// The layer's half-arithmetic path, row cache included, against the twin
// resizing every row afresh.
TEST_F(InterpHalfArithmeticTest, LayerEqualsThePortableTwinBitForBit) {
  if (!native_)
    GTEST_SKIP() << "no half-arithmetic kernels in this build";
  for (const ResizeCase& rc : kResizeCases)
    for (int type : {2, 3})
      for (int pack : {1, 4, 8})
        for (int align : {0, 1}) {
          SCOPED_TRACE(::testing::Message() << rc.dims << "-D " << rc.w << "x" << rc.h
                                            << " type " << type << " pack " << pack
                                            << " align " << align);
          Option opt;
          opt.use_fp16_storage = true;
          opt.use_fp16_arithmetic = true;
          Tensor in32 = rc.dims == 3 ? Noise(3, rc.w, rc.h, 8, 9) : Noise(2, rc.w, 8, 1, 9);
          Tensor in16;
          cast_float32_to_float16(in32, in16, opt);
          const Tensor packed = Packed(in16, pack);
          InterpArm arm;
          ASSERT_EQ(arm.load_param(InterpParams(type, 1, 1, rc.outh ? rc.outh : 1, rc.outw, align)), 0);
          Tensor got;
          ASSERT_EQ(arm.forward(packed, got, opt), 0);
          ASSERT_EQ(got.elempack, pack);
          const Tensor want = HalfArithmeticResize(kReferenceKernels, packed, type, rc.outw,
                                                   rc.dims == 3 ? rc.outh : 1, align);
          ASSERT_EQ(got.total(), want.total());
          const Tensor g = Unpacked(got), wnt = Unpacked(want);
          for (int q = 0; q < g.c; q++)
            for (int i = 0; i < g.w * g.h; i++)
              ASSERT_EQ(g.channel_ptr<const uint16_t>(q)[i], wnt.channel_ptr<const uint16_t>(q)[i])
                  << "channel " << q << " at " << i;
        }
}

// Without the kernels (builds for other processors) the arithmetic switch
// computes as the half-storage path does, in the input's packing.
TEST_F(InterpHalfArithmeticTest, WithoutKernelsComputesAsHalfStorage) {
  if (interp_half_kernels())
    GTEST_SKIP() << "this build has half-arithmetic kernels";
  Tensor in32 = Noise(3, 5, 5, 8, 13), in16;
  cast_float32_to_float16(in32, in16, Option());
  for (int type : {2, 3})
    for (int pack : {1, 4, 8}) {
      SCOPED_TRACE(::testing::Message() << "type " << type << " pack " << pack);
      InterpArm arm;
      ASSERT_EQ(arm.load_param(InterpParams(type, 1, 1, 7, 9)), 0);
      Option opt;
      opt.use_fp16_storage = true;
      opt.use_fp16_arithmetic = true;
      Tensor got, want;
      ASSERT_EQ(arm.forward(Packed(in16, pack), got, opt), 0);
      EXPECT_EQ(got.elempack, pack);
      opt.use_fp16_arithmetic = false;
      ASSERT_EQ(arm.forward(Packed(in16, pack), want, opt), 0);
      const Tensor g = Unpacked(got), wnt = Unpacked(want);
      ASSERT_EQ(g.total(), wnt.total());
      for (int q = 0; q < g.c; q++)
        EXPECT_EQ(memcmp(g.channel_ptr<const uint16_t>(q), wnt.channel_ptr<const uint16_t>(q),
                         size_t(g.w) * g.h * 2),
                  0)
            << "channel " << q;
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

// The row cache: an upsampling resize runs the horizontal pass once per
// input row and channel (stored channels: a packed element's lanes share
// it), however many output rows blend that row; a 2-D resize once per row.
// Downsampling skips rows it never blends.
TEST(InterpArm, HorizontalPassRunsOncePerInputRowAndChannel) {
  struct Path {
    const char* name;
    bool generic;
    int pack;
    int bits;            // 32, or 16 with the switch below
    bool bf16, half_arithmetic;
  } paths[] = {
      {"generic", true, 1, 32, false, false},
      {"fp32", false, 1, 32, false, false},
      {"fp32 packed", false, 4, 32, false, false},
      {"bf16 packed", false, 4, 16, true, false},
      {"half storage", false, 1, 16, false, false},
      {"half arithmetic", false, 8, 16, false, true},
      {"half arithmetic", false, 1, 16, false, true},
  };
  struct Case {
    int dims, w, h, outw, outh;
    bool exact;  // upsampling: every row once; else at most once
  } cases[] = {
      {3, 5, 8, 9, 13, true}, {3, 4, 8, 8, 16, true}, {3, 9, 16, 3, 5, false},
      {2, 5, 8, 11, 0, true},
  };
  const bool half_kernels = interp_half_kernels() && cpu_support_arm_fp16();
  for (const Path& path : paths)
    for (const Case& c : cases)
      for (int type : {2, 3}) {
        if (path.half_arithmetic && !half_kernels)
          continue;
        SCOPED_TRACE(::testing::Message() << path.name << " pack " << path.pack << " "
                                          << c.dims << "-D " << c.w << "x" << c.h << " type "
                                          << type);
        const int channels = 8;
        Tensor in = c.dims == 3 ? Noise(3, c.w, c.h, channels, 17) : Noise(2, c.w, c.h, 1, 17);
        Option opt;
        opt.use_fp16_storage = path.bits == 16 && !path.bf16;
        opt.use_bf16_storage = path.bf16;
        opt.use_fp16_arithmetic = path.half_arithmetic;
        if (path.bits == 16) {
          Tensor narrow;
          if (path.bf16)
            cast_float32_to_bfloat16(in, narrow, opt);
          else
            cast_float32_to_float16(in, narrow, opt);
          in = narrow;
        }
        in = Packed(in, path.pack);
        Interp generic;
        InterpArm arm;
        if (path.bits == 16 && !path.bf16 && !path.half_arithmetic)
          arm.support_fp16_storage = true;
        Interp& layer = path.generic ? generic : arm;
        ASSERT_EQ(layer.load_param(InterpParams(type, 1, 1, c.outh ? c.outh : 1, c.outw)), 0);
        const uint64_t before = internal::horizontal_pass_count();
        Tensor out;
        ASSERT_EQ(layer.forward(in, out, opt), 0);
        const uint64_t passes = internal::horizontal_pass_count() - before;
        // Rows of a 2-D tensor are its stored height; planes have h rows.
        const uint64_t rows = c.dims == 2 ? static_cast<uint64_t>(in.h)
                                          : static_cast<uint64_t>(c.h) * in.c;
        if (c.exact)
          EXPECT_EQ(passes, rows);
        else
          EXPECT_LE(passes, rows);
        EXPECT_GT(passes, 0u);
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
