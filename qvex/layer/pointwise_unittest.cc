// The pointwise layers' own rules, as tables of edge cases; every case runs
// on the generic class and, where the registry has one, the optimised class
// (their agreement over many shapes is the differential harness's job).
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/arm/half_kernels.h"
#include "qvex/layer/lrn.h"
#include "qvex/layer/mvn.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/cpu.h"
#include "qvex/half.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/log_capture.h"

namespace qvex {
namespace {

// The value is held as float for both kinds; the small integers used in these tests survive the
// round trip exactly.
struct Param {
  int id;
  bool is_float;
  float value;
};

Param I(int id, int v) { return {id, false, static_cast<float>(v)}; }
Param F(int id, float v) { return {id, true, v}; }

Tensor Vec(const std::vector<float>& v) {
  Tensor t;
  t.create_1d(static_cast<int>(v.size()), 4u, nullptr);
  for (size_t i = 0; i < v.size(); i++)
    t.ptr<float>()[i] = v[i];
  return t;
}

// w x h x c from values channel by channel.
Tensor Make3d(int w, int h, int c, const std::vector<float>& v) {
  Tensor t;
  t.create_3d(w, h, c, 4u, nullptr);
  // Written channel by channel through channel_ptr, because channels may be padded apart in
  // memory; one flat copy could put channel 1 in the wrong place.
  for (int q = 0; q < c; q++)
    for (int i = 0; i < w * h; i++)
      t.channel_ptr<float>(q)[i] = v[static_cast<size_t>(q) * w * h + i];
  return t;
}

// Reads unpacked single precision only: elempack is not part of the count, so a packed tensor has
// to be converted back first.
std::vector<float> Values(const Tensor& t) {
  std::vector<float> out;
  const size_t n = static_cast<size_t>(t.w) * t.h * t.d;
  for (int q = 0; q < t.c; q++)
    for (size_t i = 0; i < n; i++)
      out.push_back(t.channel_ptr<float>(q)[i]);
  return out;
}

// A configured layer of |type|; |optimised| picks the registry's optimised
// creator (null when the type has none).
Layer* Configure(const char* type, bool optimised, std::initializer_list<Param> params,
                 const std::vector<Tensor>& weights = {}, int* load_result = nullptr) {
  // Returns a layer that the caller must delete, or null when the requested creator is missing.
  // Weights are handed over in vector order, which must match the order in which the layer loads
  // them.
  const LayerRegistryEntry& e = layer_registry()[layer_to_index(type)];
  LayerCreatorFunc creator = optimised ? e.optimised_creator : e.creator;
  if (!creator)
    return nullptr;
  Layer* layer = creator(nullptr);
  ParamDict pd;
  for (const Param& p : params) {
    if (p.is_float)
      pd.set_float(p.id, p.value);
    else
      pd.set_int(p.id, static_cast<int>(p.value));
  }
  int r = layer->load_param(pd);
  // load_model runs only after load_param succeeded, so r holds the first failure.
  if (r == 0) {
    ModelBinFromTensorArray mb(weights.data(), weights.size());
    r = layer->load_model(mb);
  }
  // A caller that passes no load_result gets the layer even if loading failed, without any notice.
  if (load_result)
    *load_result = r;
  return layer;
}

// The initializer_list member only refers to its values. Their lifetime is tied to the
// brace-initialised table, so a Case must not be copied out to outlive it.
struct Case {
  const char* what;
  const char* type;
  std::initializer_list<Param> params;
  float x;
  double expect;
};

TEST(PointwiseTest, SimpleFunctionsPerValue) {
  // Feeds the natural Log row: with scale 2 and shift 1, x = (e - 1) / 2 makes the argument e and
  // the result 1.
  const float e = static_cast<float>(M_E);
  const Case cases[] = {
      {"AbsVal negative", "AbsVal", {}, -3.5f, 3.5},
      {"AbsVal positive", "AbsVal", {}, 2.f, 2},
      {"BNLL 0", "BNLL", {}, 0.f, log(2.0)},
      {"BNLL large", "BNLL", {}, 100.f, 100},
      {"BNLL negative", "BNLL", {}, -2.f, log1p(exp(-2.0))},
      {"Dropout", "Dropout", {F(0, 0.5f)}, 3.f, 1.5},
      {"ELU negative", "ELU", {}, -1.f, 0.1 * (exp(-1.0) - 1)},
      {"ELU alpha", "ELU", {F(0, 2.f)}, -2.f, 2 * (exp(-2.0) - 1)},
      {"ELU positive", "ELU", {}, 4.f, 4},
      {"Exp natural", "Exp", {F(1, 2.f), F(2, 1.f)}, 0.5f, exp(2.0)},
      {"Exp base 2", "Exp", {F(0, 2.f), F(1, 3.f)}, 1.f, 8},
      {"Exp base -1.0001 uses pow", "Exp", {F(0, -1.0001f)}, 2.f, 1.0001 * 1.0001},
      {"Log natural", "Log", {F(1, 2.f), F(2, 1.f)}, (e - 1.f) / 2.f, 1},
      {"Log base 10", "Log", {F(0, 10.f)}, 1000.f, 3},
      {"Power", "Power", {F(0, 2.f), F(1, 1.f), F(2, 1.f)}, 2.f, 9},
      {"Power scale", "Power", {F(0, 0.5f), F(1, 4.f)}, 4.f, 4},
      {"ReLU", "ReLU", {}, -3.f, 0},
      {"ReLU positive", "ReLU", {}, 3.f, 3},
      {"ReLU leaky", "ReLU", {F(0, 0.25f)}, -4.f, -1},
      {"Sigmoid 0", "Sigmoid", {}, 0.f, 0.5},
      {"Sigmoid 100", "Sigmoid", {}, 100.f, 1},
      {"Sigmoid 2", "Sigmoid", {}, 2.f, 1 / (1 + exp(-2.0))},
  };
  for (const Case& c : cases) {
    for (bool optimised : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.what << (optimised ? " optimised" : " generic"));
      Layer* layer = Configure(c.type, optimised, c.params);
      // A type without an optimised class is simply skipped in the second round.
      if (!layer)
        continue;
      // 4-D, depth 3: every value of each channel, the remainder included.
      Tensor t;
      // Each channel holds 3 * 2 * 3 = 18 values, which leaves 2 over after vectors of 4 or of 8,
      // so vector loops and their tails both run.
      t.create_4d(3, 2, 3, 2, 4u, nullptr);
      for (int q = 0; q < 2; q++)
        for (int i = 0; i < 18; i++)
          t.channel_ptr<float>(q)[i] = c.x;
      ASSERT_EQ(layer->forward_inplace(t, Option()), 0);
      // The optimised Sigmoid refines a reciprocal estimate once.
      const double rel = optimised && strcmp(c.type, "Sigmoid") == 0 ? 6.2e-5 : 1e-6;
      // The bound is relative for expected values above 1 and absolute below that, so expected
      // zeros still have a usable tolerance.
      for (float v : Values(t))
        ASSERT_NEAR(v, c.expect, rel * fmax(1.0, fabs(c.expect)));
      delete layer;
    }
  }
}

TEST(PointwiseTest, ExceptionalValuesAreNotTrapped) {
  struct Special {
    const char* what;
    const char* type;
    std::initializer_list<Param> params;
    float x;
    bool expect_nan;
    float expect;
  } cases[] = {
      {"Log base 1 divides by 0", "Log", {F(0, 1.f)}, 2.f, false, INFINITY},
      {"Log of 0", "Log", {}, 0.f, false, -INFINITY},
      {"Log of negative", "Log", {}, -1.f, true, 0},
      {"Power fractional of negative", "Power", {F(0, 0.5f)}, -4.f, true, 0},
      {"Sigmoid -100 stays above 0", "Sigmoid", {}, -100.f, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Layer* layer = Configure(c.type, false, c.params);
    Tensor t = Vec({c.x});
    ASSERT_EQ(layer->forward_inplace(t, Option()), 0);
    const float v = t.ptr<float>()[0];
    // NaN compares unequal to everything and needs its own check. An expected 0 stands for a tiny
    // positive result: exp(-100) is about 3.7e-44, which a float can hold only as a subnormal. The
    // remaining rows are infinities and compare exactly.
    if (c.expect_nan)
      EXPECT_TRUE(isnan(v)) << v;
    else if (c.expect == 0)
      EXPECT_TRUE(v > 0.f && v < 1e-38f) << v;
    else
      EXPECT_EQ(v, c.expect);
    delete layer;
  }
}

TEST(PointwiseTest, DropoutOfOneTouchesNothing) {
  for (bool optimised : {false, true}) {
    Layer* layer = Configure("Dropout", optimised, {F(0, 1.f)});
    Tensor t = Vec({1.f, 2.f, 3.f, 4.f, 5.f});
    // The bits are moved and compared as an integer, since a NaN is not equal even to itself.
    // Index 2 falls within the first vector of four, and the fifth value forms a tail.
    const uint32_t payload = 0x7FC01234u;  // a NaN with a payload
    memcpy(t.ptr<float>() + 2, &payload, 4);
    ASSERT_EQ(layer->forward_inplace(t, Option()), 0);
    uint32_t back;
    memcpy(&back, t.ptr<float>() + 2, 4);
    EXPECT_EQ(back, payload);
    delete layer;
  }
}

TEST(PointwiseTest, Int8ReLUZeroesExactlyTheNegativeBytes) {
  for (float slope : {0.f, 0.5f}) {
    SCOPED_TRACE(slope);
    Layer* layer = Configure("ReLU", true, {F(0, slope)});
    Tensor t;
    // An element of 8 bytes with elempack 8 leaves one byte per lane, which marks the data as
    // int8.
    t.create_3d_packed(37, 1, 1, 8u, 8, nullptr);  // 8 channels of int8
    int8_t* p = t.ptr<int8_t>();
    // 37 is odd, so stepping by it modulo 256 visits each byte value once in 256 steps; the 296
    // bytes therefore cover the whole int8 range.
    const size_t n = 37 * 8;
    std::vector<int8_t> before(n);
    for (size_t i = 0; i < n; i++)
      before[i] = p[i] = static_cast<int8_t>(static_cast<int>(i * 37) - 128);
    ASSERT_EQ(layer->forward_inplace(t, Option()), 0);
    for (size_t i = 0; i < n; i++) {
      // Only slope 0 changes anything here; with slope 0.5 the bytes are expected back as they
      // were.
      const int8_t expect = slope == 0.f && before[i] < 0 ? 0 : before[i];
      ASSERT_EQ(p[i], expect) << i;
    }
    delete layer;
  }
}

TEST(PointwiseTest, TensorsWithoutValuesAreLeftAlone) {
  const char* const types[] = {"AbsVal", "BNLL", "Dropout", "ELU", "Exp",    "Log",
                               "Power",  "ReLU", "Sigmoid", "Softmax", "LRN"};
  for (const char* type : types) {
    for (bool optimised : {false, true}) {
      for (int axis : {0, 2}) {
        SCOPED_TRACE(::testing::Message() << type << (optimised ? " optimised" : "")
                                        << " axis " << axis);
        // Softmax reads these two as its axis and its format flag. The other types get the same
        // ids, whatever they mean there.
        Layer* layer = Configure(type, optimised, {I(0, axis), I(1, 1)});
        if (!layer)
          continue;
        for (int zero : {0, 1}) {
          Tensor t;
          // The first shape has no channels, the second has three channels of width 0, so both an
          // empty outer loop and empty runs are covered.
          t.create_3d(zero ? 0 : 4, 2, zero ? 3 : 0, 4u, nullptr);
          // LRN alone is expected to report an empty tensor as a failure.
          const int expect = strcmp(type, "LRN") == 0 ? -100 : 0;
          EXPECT_EQ(layer->forward_inplace(t, Option()), expect) << "w " << t.w;
        }
        delete layer;
      }
    }
  }
}

TEST(AffineTest, BatchNormRefusesWeightsShorterThanItsCount) {
  int r = 0;
  // The count asks for 4 entries while each vector holds 2, and the mismatch has to surface while
  // loading, before any forward call.
  Layer* layer = Configure("BatchNorm", false, {I(0, 4)},
                           {Vec({1, 1}), Vec({0, 0}), Vec({1, 1}), Vec({0, 0})}, &r);
  EXPECT_EQ(r, -100);
  delete layer;
}

TEST(SoftmaxTest, RunsFollowTheAxis) {
  // 3-D 2 x 2 x 2: channel 0 {0,1,2,3}, channel 1 {4,5,6,7}.
  const std::vector<float> v = {0, 1, 2, 3, 4, 5, 6, 7};
  // Each is the share of the smaller of two values that differ by 1, 2 or 4. Neighbours along the
  // width differ by 1, rows by 2 and channels by 4, so the constant in the result shows which axis
  // was normalised. Axis -1 counts from the end and equals axis 2.
  const double s1 = 1 / (1 + exp(1.0)), s2 = 1 / (1 + exp(2.0)), s4 = 1 / (1 + exp(4.0));
  struct AxisCase {
    int axis;
    std::vector<double> expect;
  } cases[] = {
      {0, {s4, s4, s4, s4, 1 - s4, 1 - s4, 1 - s4, 1 - s4}},
      {1, {s2, s2, 1 - s2, 1 - s2, s2, s2, 1 - s2, 1 - s2}},
      {2, {s1, 1 - s1, s1, 1 - s1, s1, 1 - s1, s1, 1 - s1}},
      {-1, {s1, 1 - s1, s1, 1 - s1, s1, 1 - s1, s1, 1 - s1}},
      {3, {0, 1, 2, 3, 4, 5, 6, 7}},  // outside the tensor: unchanged
  };
  for (const AxisCase& c : cases) {
    for (bool optimised : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "axis " << c.axis << (optimised ? " optimised" : ""));
      // Parameter 1 has to be 1 here, as a non-zero axis without it is refused at load.
      Layer* layer = Configure("Softmax", optimised, {I(0, c.axis), I(1, 1)});
      Tensor t = Make3d(2, 2, 2, v);
      ASSERT_EQ(layer->forward_inplace(t, Option()), 0);
      const std::vector<float> got = Values(t);
      for (size_t i = 0; i < got.size(); i++)
        EXPECT_NEAR(got[i], c.expect[i], 1e-6) << i;
      delete layer;
    }
  }
}

TEST(SoftmaxTest, EdgeCases) {
  for (bool optimised : {false, true}) {
    SCOPED_TRACE(optimised ? "optimised" : "generic");
    // Large values: the maximum is subtracted first.
    Layer* layer = Configure("Softmax", optimised, {I(0, 1), I(1, 1)});
    // exp(1000) overflows a float. After the subtraction the values are 0 and -1, and the first
    // share is 1 / (1 + exp(-1)) = 0.7310586.
    Tensor big = Vec({1000.f, 999.f});
    ASSERT_EQ(layer->forward_inplace(big, Option()), 0);
    EXPECT_NEAR(big.ptr<float>()[0], 0.7310586, 1e-6);
    EXPECT_NEAR(big.ptr<float>()[1], 0.2689414, 1e-6);
    delete layer;

    // Columns of a 2-D tensor with three "threads": chunks of 4, 4 and 2.
    layer = Configure("Softmax", optimised, {});
    Tensor t;
    t.create_2d(10, 3, 4u, nullptr);
    for (int i = 0; i < 30; i++)
      t.ptr<float>()[i] = static_cast<float>(i % 7) - 3.f;
    Option opt;
    opt.num_threads = 3;
    ASSERT_EQ(layer->forward_inplace(t, opt), 0);
    // A column missed at a chunk border would keep its raw sum, which for column 0 is -3 + 0 + 3 =
    // 0.
    for (int j = 0; j < 10; j++) {
      double sum = 0;
      for (int i = 0; i < 3; i++)
        sum += t.ptr<float>()[i * 10 + j];
      EXPECT_NEAR(sum, 1.0, 1e-6) << "column " << j;
    }
    delete layer;
  }
}

TEST(SoftmaxTest, OptimisedRefusesZeroThreadsBeforeWriting) {
  Layer* layer = Configure("Softmax", true, {});
  Tensor t = Make3d(3, 1, 2, {1, 2, 3, 4, 5, 6});
  Option opt;
  opt.num_threads = 0;
  EXPECT_EQ(layer->forward_inplace(t, opt), -100);
  // The return code alone would not show a partial write, so the values are compared too.
  EXPECT_EQ(Values(t), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  delete layer;
}

TEST(SoftmaxTest, OldParameterFilesAreRefused) {
  struct LoadCase {
    std::initializer_list<Param> params;
    // Only a non-zero axis without parameter 1 is refused; the default axis 0 loads without the
    // flag.
    int expect;
  } cases[] = {{{I(0, 1)}, -1}, {{I(0, -1)}, -1}, {{}, 0}, {{I(0, 1), I(1, 1)}, 0}};
  for (const LoadCase& c : cases) {
    testing::LogCapture log;
    int r = 0;
    Layer* layer = Configure("Softmax", false, c.params, {}, &r);
    EXPECT_EQ(r, c.expect);
    // The message must appear exactly when loading fails, so a spurious warning on a good
    // parameter set fails the test too.
    EXPECT_EQ(log.Contains("param is too old, please regenerate!"), c.expect != 0);
    delete layer;
  }
}

TEST(AffineTest, BatchNormBiasScaleAndPReLU) {
  struct AffineCase {
    const char* what;
    const char* type;
    std::initializer_list<Param> params;
    // One inner vector per weight, in load order; for BatchNorm that is gamma, mean, variance,
    // beta. In the folding row channel 0 computes 1 + 2 * (3 - 1) / 2 = 3 for input 3, and channel
    // 1 computes 3 + 1 * (2 - 0) / 1 = 5 for input 2.
    std::vector<std::vector<float>> weights;
    int dims;  // 1: Vec of 2 values; 2: 2 x 2 rows; 3: 2 x 1 x 2 channels
    std::vector<float> in, expect;
  } cases[] = {
      {"BatchNorm identity", "BatchNorm", {I(0, 2)},
       {{1, 1}, {0, 0}, {1, 1}, {0, 0}}, 3, {1, -2, 3, 4}, {1, -2, 3, 4}},
      {"BatchNorm folds", "BatchNorm", {I(0, 2), F(1, 0.f)},
       {{2, 1}, {1, 0}, {4, 1}, {1, 3}}, 3, {1, 3, 1, 2}, {1, 3, 4, 5}},
      // variance + epsilon exactly 0: divided by 0.0001 instead.
      {"BatchNorm zero deviation", "BatchNorm", {I(0, 2)},
       {{1, 1}, {0, 0}, {0, 0}, {0, 0}}, 1, {0.5f, -1}, {5000, -10000}},
      {"Bias 2-D takes entry 0", "Bias", {I(0, 2)}, {{10, 20}}, 2, {1, 2, 3, 4}, {11, 12, 13, 14}},
      {"Bias per channel", "Bias", {I(0, 2)}, {{10, 20}}, 3, {1, 2, 3, 4}, {11, 12, 23, 24}},
      {"Scale per element", "Scale", {I(0, 2)}, {{2, 3}}, 1, {1, 1}, {2, 3}},
      {"Scale rows with bias", "Scale", {I(0, 2), I(1, 1)}, {{2, 3}, {1, -1}}, 2,
       {1, 2, 3, 4}, {3, 5, 8, 11}},
      {"PReLU shared", "PReLU", {I(0, 1)}, {{0.5f}}, 3, {-2, 2, -4, 4}, {-1, 2, -2, 4}},
      {"PReLU per row", "PReLU", {I(0, 2)}, {{0.5f, 0.25f}}, 2, {-2, 2, -4, 4}, {-1, 2, -1, 4}},
      {"PReLU slope 1", "PReLU", {I(0, 1)}, {{1}}, 1, {-2, 3}, {-2, 3}},
      {"PReLU slope 0", "PReLU", {I(0, 1)}, {{0}}, 1, {-2, 3}, {0, 3}},
  };
  for (const AffineCase& c : cases) {
    for (bool optimised : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.what << (optimised ? " optimised" : ""));
      std::vector<Tensor> weights;
      for (const auto& w : c.weights)
        weights.push_back(Vec(w));
      int r = -1;
      Layer* layer = Configure(c.type, optimised, c.params, weights, &r);
      // Loading has to succeed first: a layer with missing weights would make the comparison below
      // meaningless.
      ASSERT_EQ(r, 0);
      Tensor t;
      if (c.dims == 1) {
        t = Vec(c.in);
      } else if (c.dims == 2) {
        t.create_2d(2, 2, 4u, nullptr);
        // A 2-D tensor is one unbroken run of rows, so its 4 floats can be copied in one go; the
        // 3-D case goes through Make3d because of possible gaps between channels.
        memcpy(t.data, c.in.data(), 16);
      } else {
        t = Make3d(2, 1, 2, c.in);
      }
      ASSERT_EQ(layer->forward_inplace(t, Option()), 0);
      const std::vector<float> got = Values(t);
      // The bound is absolute. Near -10000, where floats lie about 0.001 apart, 1e-4 accepts only
      // the exact value.
      for (size_t i = 0; i < got.size(); i++)
        EXPECT_NEAR(got[i], c.expect[i], 1e-4) << i;
      delete layer;
    }
  }
}

// Packed tensors, as the extractor may hand them on (single precision that
// was half precision packed by 8): lane k of packed entry q takes entry
// q * elempack + k, in both classes, exactly as unpacked.
TEST(AffineTest, ScaleTakesEntriesByLaneInEveryPacking) {
  // The packed axis holds 16, 8 and 16 entries, all divisible by 8, so both pack sizes can be
  // reached without a remainder.
  struct PackCase {
    int dims, w, h, c;
  } shapes[] = {{1, 16, 1, 1}, {2, 3, 8, 1}, {3, 3, 2, 16}};
  for (const PackCase& s : shapes)
    for (bool bias : {false, true})
      for (bool optimised : {false, true})
        for (int pack : {4, 8}) {
          SCOPED_TRACE(::testing::Message() << "dims " << s.dims << (bias ? " bias" : "")
                                            << (optimised ? " optimised" : "") << " pack "
                                            << pack);
          // One entry per element of a 1-D tensor, per row of a 2-D one, per channel otherwise.
          const int entries = s.dims == 1 ? s.w : s.dims == 2 ? s.h : s.c;
          std::vector<float> scales, biases;
          for (int i = 0; i < entries; i++) {
            // No two scales are equal, so a lane that takes a neighbour's entry changes its result
            // unless the input is 0.
            scales.push_back(0.5f + 0.25f * static_cast<float>(i));
            biases.push_back(static_cast<float>(i % 3) - 1.f);
          }
          std::vector<Tensor> weights = {Vec(scales)};
          if (bias)
            weights.push_back(Vec(biases));
          Layer* layer = Configure("Scale", optimised, {I(0, entries), I(1, bias ? 1 : 0)},
                                   weights);
          Tensor in;
          in.create_nd_packed(s.dims, s.w, s.h, 1, s.c, 4u, 1, nullptr);
          const size_t run = static_cast<size_t>(s.w) * (s.dims == 1 ? 1 : s.h);
          for (int q = 0; q < in.c; q++)
            for (size_t i = 0; i < run; i++)
              in.channel_ptr<float>(q)[i] =
                  static_cast<float>((q * 7 + static_cast<int>(i) * 3) % 11) - 5.f;
          // A deep copy, so that computing the expectation leaves |in| intact for the conversion
          // below.
          Tensor expect = in.clone(nullptr);
          for (int q = 0; q < expect.c; q++)
            for (size_t i = 0; i < run; i++) {
              // The unpacked index of the entry: the position itself, the row (i / w), or the
              // channel. In 2-D with w 3, i 7 belongs to row 2.
              const int e = s.dims == 1 ? static_cast<int>(i)
                            : s.dims == 2 ? static_cast<int>(i) / s.w
                                          : q;
              float& x = expect.channel_ptr<float>(q)[i];
              x = bias ? x * scales[e] + biases[e] : x * scales[e];
            }
          Tensor t;
          convert_packing(in, t, pack, Option());
          // The test means something only if the conversion really produced the requested pack
          // size.
          ASSERT_EQ(t.elempack, pack);
          ASSERT_EQ(layer->forward_inplace(t, Option()), 0);
          Tensor back;
          convert_packing(t, back, 1, Option());
          // Exact equality is justified: scales are multiples of 0.25, inputs and biases are small
          // integers, so no product or sum is rounded, fused or not.
          EXPECT_EQ(Values(back), Values(expect));
          delete layer;
        }
}

TEST(AffineTest, ShortVectorsFailWithoutWriting) {
  struct ShortCase {
    const char* type;
    std::initializer_list<Param> params;
    // Each vector matches the count of 2 given at load, so loading works; the shortage shows only
    // in forward, against a tensor with 8 channels.
    std::vector<std::vector<float>> weights;
  } cases[] = {
      {"BatchNorm", {I(0, 2)}, {{1, 1}, {0, 0}, {1, 1}, {0, 0}}},
      {"Bias", {I(0, 2)}, {{1, 1}}},
      {"Scale", {I(0, 2)}, {{2, 2}}},
      {"Scale", {I(0, 2), I(1, 1)}, {{2, 2}, {1, 1}}},
      {"PReLU", {I(0, 2)}, {{0.5f, 0.5f}}},
  };
  for (const ShortCase& c : cases) {
    for (bool optimised : {false, true}) {
      for (int pack : {1, 4}) {
        SCOPED_TRACE(::testing::Message() << c.type << (optimised ? " optimised" : "")
                                        << " pack " << pack);
        std::vector<Tensor> weights;
        for (const auto& w : c.weights)
          weights.push_back(Vec(w));
        Layer* layer = Configure(c.type, optimised, c.params, weights);
        // A layer without packing support would not be handed packed data, so that combination is
        // dropped, and the layer is deleted before moving on.
        if (pack == 4 && !layer->support_packing) {
          delete layer;
          continue;
        }
        // Eight channels, two-entry vectors.
        Tensor in = Make3d(3, 1, 8, std::vector<float>(24, -1.f));
        Tensor t;
        convert_packing(in, t, pack, Option());
        // The length check must come before the first write. On inputs of -1 a scale alone would
        // leave -2, a bias alone 0 and a slope of 0.5 would leave -0.5.
        ASSERT_EQ(layer->forward_inplace(t, Option()), -1);
        Tensor back;
        // Unpacked again because Values reads elempack 1 only.
        convert_packing(t, back, 1, Option());
        EXPECT_EQ(Values(back), std::vector<float>(24, -1.f));
        delete layer;
      }
    }
  }
}

TEST(AffineTest, EmptyWeightsFailLoading) {
  for (const char* type : {"BatchNorm", "Bias", "Scale", "PReLU"}) {
    SCOPED_TRACE(type);
    int r = 0;
    // A count of 0 with no weight tensors: load_param may accept it, but the result of the whole
    // load must be -100.
    Layer* layer = Configure(type, false, {I(0, 0)}, {}, &r);
    EXPECT_EQ(r, -100);
    delete layer;
  }
}

TEST(AffineTest, ScaleFromASecondInput) {
  for (bool optimised : {false, true}) {
    SCOPED_TRACE(optimised ? "optimised" : "generic");
    int r = -1;
    // The value -233 in place of a count makes Scale take its factors from a second input, so
    // loading succeeds with no weights at all.
    Layer* layer = Configure("Scale", optimised, {I(0, -233)}, {}, &r);
    ASSERT_EQ(r, 0);
    // The flag has to drop to false, because the layer is now called with a vector of blobs
    // instead of a single one.
    EXPECT_FALSE(layer->one_blob_only);
    std::vector<Tensor> blobs = {Make3d(2, 1, 2, {1, 2, 3, 4}), Vec({10, 100})};
    ASSERT_EQ(layer->forward_inplace(blobs, Option()), 0);
    // The factors apply per channel: 10 to {1, 2} and 100 to {3, 4}. The result replaces the first
    // blob.
    EXPECT_EQ(Values(blobs[0]), (std::vector<float>{10, 20, 300, 400}));
    // A scale input shorter than the channels is refused.
    std::vector<Tensor> short_blobs = {Make3d(2, 1, 2, {1, 2, 3, 4}), Vec({10})};
    EXPECT_EQ(layer->forward_inplace(short_blobs, Option()), -1);
    EXPECT_EQ(Values(short_blobs[0]), (std::vector<float>{1, 2, 3, 4}));
    delete layer;
  }
}

TEST(LRNTest, Windows) {
  // Five channels of one value each: 1, 2, 3, 4, 5.
  auto across = [](int local_size, int q) {
    // Halving rounds down, so sizes 5 and 4 cover the same five channels and differ only in the
    // divisor of alpha; size 1 covers the channel alone.
    const int half = local_size / 2;
    double ss = 0;
    // The window is clipped at the first and last channel while the divisor stays local_size. For
    // size 5 and q 0 the sum is 1 + 4 + 9 = 14, and the factor is (1 + 14 / 5)^-0.75.
    for (int p = q - half; p <= q + half; p++)
      if (p >= 0 && p < 5)
        ss += (p + 1.0) * (p + 1.0);
    return (q + 1.0) * pow(1.0 + 1.0 / local_size * ss, -0.75);
  };
  for (int local_size : {5, 4, 1}) {
    for (bool optimised : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "across, local_size " << local_size
                                      << (optimised ? " optimised" : ""));
      Layer* layer = Configure("LRN", optimised, {I(1, local_size)});
      Tensor t = Make3d(1, 1, 5, {1, 2, 3, 4, 5});
      // The layer works in place, yet the sums must use the original values: an already scaled
      // channel 0 would falsify the window of channel 1.
      ASSERT_EQ(layer->forward_inplace(t, Option()), 0);
      for (int q = 0; q < 5; q++)
        EXPECT_NEAR(t.channel_ptr<float>(q)[0], across(local_size, q), 1e-5) << q;
      delete layer;
    }
  }
  // Within the channel, 3 x 3 image 1..9, local_size 3: the corner's window
  // holds 1, 2, 4, 5 (the rest outside); alpha / 9.
  Layer* layer = Configure("LRN", true, {I(0, 1), I(1, 3), F(2, 9.f), F(3, 1.f)});
  Tensor t = Make3d(3, 3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  ASSERT_EQ(layer->forward_inplace(t, Option()), 0);
  EXPECT_NEAR(t.ptr<float>()[0], 1.0 / (1 + 1 + 4 + 16 + 25), 1e-6);
  // The centre window covers the whole image, and the squares of 1 to 9 add up to 285.
  EXPECT_NEAR(t.ptr<float>()[4], 5.0 / (1 + 285), 1e-6);
  delete layer;
  // local_size 1: the pixel's own square.
  layer = Configure("LRN", false, {I(0, 1), I(1, 1), F(3, 1.f)});
  t = Make3d(2, 1, 1, {2, 3});
  ASSERT_EQ(layer->forward_inplace(t, Option()), 0);
  // With beta 1 the divisor is 1 plus the square itself: 2 / (1 + 4) and 3 / (1 + 9).
  EXPECT_NEAR(t.ptr<float>()[0], 2.0 / 5, 1e-6);
  EXPECT_NEAR(t.ptr<float>()[1], 3.0 / 10, 1e-6);
  delete layer;
}

TEST(LRNTest, BetaZeroAndBadWindows) {
  for (int region : {0, 1}) {
    Layer* layer = Configure("LRN", true, {I(0, region), F(3, 0.f)});
    Tensor t = Make3d(2, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    ASSERT_EQ(layer->forward_inplace(t, Option()), 0);
    // Any sum raised to the power 0 is 1, so the values must come back exactly, for windows across
    // channels and within one.
    EXPECT_EQ(Values(t), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    delete layer;
  }
  // local_size divides alpha and sets the window width, so zero and negative sizes are refused
  // when the parameters are loaded.
  for (int local_size : {0, -3}) {
    int r = 0;
    Layer* layer = Configure("LRN", false, {I(1, local_size)}, {}, &r);
    EXPECT_EQ(r, -1) << local_size;
    delete layer;
  }
}

TEST(MVNTest, MeansAndDeviations) {
  struct MvnCase {
    const char* what;
    int norm_variance, across;
    // The input has channels {1, 3} and {4, 4}, with means 2 and 4, or 3 across both. With
    // variance, 0.0001 is added to the deviation itself, giving 1 / 1.0001. Adding it under the
    // root would give about 1 / 1.00005, which the 1e-5 tolerance tells apart.
    std::vector<float> expect;
  } cases[] = {
      {"mean per channel", 0, 0, {-1, 1, 0, 0}},
      {"mean across", 0, 1, {-2, 0, 1, 1}},
      // Channel 1 is constant: zeros, not NaN.
      {"variance per channel", 1, 0, {-1 / 1.0001f, 1 / 1.0001f, 0, 0}},
  };
  for (const MvnCase& c : cases) {
    SCOPED_TRACE(c.what);
    Layer* layer = Configure("MVN", false, {I(0, c.norm_variance), I(1, c.across)});
    EXPECT_FALSE(layer->support_inplace);
    Tensor in = Make3d(2, 1, 2, {1, 3, 4, 4});
    Tensor out;
    ASSERT_EQ(layer->forward(in, out, Option()), 0);
    const std::vector<float> got = Values(out);
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_NEAR(got[i], c.expect[i], 1e-5) << i;
    // MVN writes to a separate output, so the input has to survive unchanged.
    EXPECT_EQ(Values(in), (std::vector<float>{1, 3, 4, 4}));
    delete layer;
  }
  // Without parameters only the mean is removed. A 1-D input comes back as a 3-D tensor with one
  // row and one channel.
  Layer* layer = Configure("MVN", false, {});
  Tensor out;
  ASSERT_EQ(layer->forward(Vec({1, 2, 3}), out, Option()), 0);
  EXPECT_EQ(out.dims, 3);
  EXPECT_EQ(out.w, 3);
  EXPECT_EQ(out.h, 1);
  EXPECT_EQ(out.c, 1);
  EXPECT_EQ(Values(out), (std::vector<float>{-1, 0, 1}));
  Tensor empty;
  empty.create_3d(0, 1, 1, 4u, nullptr);
  EXPECT_EQ(layer->forward(empty, out, Option()), -100);
  delete layer;
}

// Half-arithmetic paths: only where the processor has them.
TEST(HalfPathTest, SigmoidSaturatesAndReLURoundsItsSlope) {
  // Both conditions are needed: the kernels must be present and the processor must be able to run
  // them.
  if (!half_arithmetic_kernels() || !cpu_support_arm_fp16())
    GTEST_SKIP() << "no half-precision arithmetic";
  Layer* sigmoid = Configure("Sigmoid", true, {});
  Layer* relu = Configure("ReLU", true, {F(0, 0.1f)});
  // Nine values fill one vector of eight half lanes and leave one for the tail.
  Tensor in = Vec({-20.f, 20.f, 0.f, -10.f, 10.f, -100.f, 1.f, -1.f, -3.f});
  Option opt;
  opt.use_fp16_storage = true;
  opt.use_fp16_arithmetic = true;
  Tensor h;
  cast_float32_to_float16(in, h, opt);
  // Both layers overwrite their input, so each gets its own copy of the converted values.
  Tensor s = h.clone(nullptr), r = h.clone(nullptr);
  ASSERT_EQ(sigmoid->forward_inplace(s, opt), 0);
  ASSERT_EQ(relu->forward_inplace(r, opt), 0);
  const uint16_t* sp = s.ptr<uint16_t>();
  // An approximation may stray just past 0 or 1 at large inputs; the result must stay within the
  // closed range.
  for (int i = 0; i < 9; i++) {
    const float v = float16_to_float32(sp[i]);
    EXPECT_TRUE(v >= 0.f && v <= 1.f) << i << " " << v;
  }
  // The true value, about 2.1e-9, lies below the smallest positive half, 2^-24, so only a small
  // upper bound is asked for.
  EXPECT_LE(float16_to_float32(sp[0]), 2.2e-5f);
  EXPECT_EQ(float16_to_float32(sp[2]), 0.5f);
  // 0.1 is not a half: the slope is 0.0999755859375.
  EXPECT_EQ(float16_to_float32(r.ptr<uint16_t>()[7]), -0.0999755859375f);
  delete sigmoid;
  delete relu;
}

}  // namespace
}  // namespace qvex
