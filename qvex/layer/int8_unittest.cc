// Quantize, Dequantize and Requantize (generic classes), the int8 rounding
// and the quantization helpers that run them.
#include <math.h>
#include <stdint.h>

#include <limits>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/dequantize.h"
#include "qvex/layer/int8.h"
#include "qvex/layer/quantize.h"
#include "qvex/layer/requantize.h"
#include "qvex/model_bin.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Builds an unpacked 1-D tensor with one float per entry. An empty vector asks for width 0, and
// the loop then writes nothing.
Tensor Floats(const std::vector<float>& v) {
  Tensor t;
  t.create_1d(static_cast<int>(v.size()), 4u, nullptr);
  for (size_t i = 0; i < v.size(); i++)
    t.ptr<float>()[i] = v[i];
  return t;
}

// The elements are four bytes wide as in Floats, so only the type used to read them tells the two
// kinds of tensor apart.
Tensor Ints(const std::vector<int32_t>& v) {
  Tensor t;
  t.create_1d(static_cast<int>(v.size()), 4u, nullptr);
  for (size_t i = 0; i < v.size(); i++)
    t.ptr<int32_t>()[i] = v[i];
  return t;
}

// Loads |layer| with |pd| and the weight vectors |weights|.
template <typename L>
int Load(L& layer, const ParamDict& pd, std::vector<Tensor> weights) {
  // Parameters go first because they decide how many vectors load_model asks for. A nonzero result
  // is returned at once, leaving the weights unread.
  if (int r = layer.load_param(pd))
    return r;
  // The bin is given a bare pointer and a count; taking weights by value keeps that array alive
  // until load_model returns.
  ModelBinFromTensorArray mb(weights.data(), weights.size());
  return layer.load_model(mb);
}

TEST(RoundToInt8Test, TiesAwayFromZeroAndSaturation) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float v;
    int expect;
  } cases[] = {{2.5f, 3},     {-2.5f, -3},   {0.5f, 1},      {-0.5f, -1},
               {1.4999999f, 1}, {126.5f, 127}, {127.5f, 127},  {-127.5f, -127},
               {-128.f, -127}, {-300.f, -127}, {NAN, 0},       {inf, 127},
               {-inf, -127},   {3e9f, 127},   {-3e9f, -127},  {0.49999997f, 0},
               {-0.f, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(round_to_int8(c.v), c.expect);
  }
}

// A scale of 1 leaves the values as they are, so the results are those of the rounding itself. No
// count is set in pd, and the single loaded scale serves all nine values.
TEST(QuantizeTest, SharedScaleRoundsEveryValue) {
  Quantize layer;
  ParamDict pd;
  ASSERT_EQ(Load(layer, pd, {Floats({1.f})}), 0);
  const float inf = std::numeric_limits<float>::infinity();
  Tensor in = Floats({2.5f, -2.5f, 1.4999999f, 126.5f, 127.5f, -300.f, NAN, inf, -inf});
  Tensor out;
  ASSERT_EQ(layer.forward(in, out, Option()), 0);
  ASSERT_EQ(out.elemsize, 1u);
  const int expect[] = {3, -3, 1, 127, 127, -127, 0, 127, -127};
  for (int i = 0; i < 9; i++)
    EXPECT_EQ(out.ptr<int8_t>()[i], expect[i]) << i;
}

// Every input value is 10, so each output shows which scale was applied: 10, 20 and 30 for entries
// 0, 1 and 2.
TEST(QuantizeTest, EntriesAreRowsAndChannels) {
  // 2-D: row i uses scale i; 3-D: channel q uses scale q; count 1: shared.
  ParamDict pd;
  pd.set_int(0, 3);
  Quantize layer;
  ASSERT_EQ(Load(layer, pd, {Floats({1.f, 2.f, 3.f})}), 0);
  Tensor in2;
  in2.create_2d(2, 3, 4u, nullptr);
  Tensor in3;
  in3.create_3d(2, 1, 3, 4u, nullptr);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 2; j++) {
      in2.ptr<float>()[i * 2 + j] = 10.f;
      in3.channel_ptr<float>(i)[j] = 10.f;
    }
  for (const Tensor* in : {&in2, &in3}) {
    Tensor out;
    ASSERT_EQ(layer.forward(*in, out, Option()), 0);
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 2; j++) {
        // Rows of the 2-D output follow each other directly, two values apiece; channels are
        // reached through channel_ptr, so the test does not assume that they adjoin.
        const int8_t* row = in->dims == 2 ? out.ptr<int8_t>() + i * 2 : out.channel_ptr<int8_t>(i);
        EXPECT_EQ(row[j], 10 * (i + 1)) << in->dims << " " << i;
      }
  }
  Quantize shared;
  ASSERT_EQ(Load(shared, ParamDict(), {Floats({0.5f})}), 0);
  Tensor out;
  ASSERT_EQ(shared.forward(in3, out, Option()), 0);
  // The last value of the last channel also gets the one shared scale: 10 * 0.5 = 5.
  EXPECT_EQ(out.channel_ptr<int8_t>(2)[1], 5);
}

// A refusal with -1 must come before the output is created, so out still points at the data of
// keep. For -100 the test asks nothing of out, because creating the output may already have
// replaced it.
TEST(QuantizeTest, BadInputsAreRefusedAndTheOutputKept) {
  ParamDict pd;
  pd.set_int(0, 4);
  Quantize layer;
  ASSERT_EQ(Load(layer, pd, {Floats({1.f, 1.f, 1.f, 1.f})}), 0);
  Tensor keep = Floats({7.f});
  struct Case {
    const char* what;
    Tensor in;
    int expect;
  } cases[] = {
      {"4-D", Tensor(), -1},
      {"five entries, four scales", Floats({1, 2, 3, 4, 5}), -1},
      {"zero width", Tensor(), -100},
  };
  cases[0].in.create_4d(2, 2, 2, 2, 4u, nullptr);
  // Three rows are covered by four scales, so what fails here is the lack of data and not the
  // scale count.
  cases[2].in.create_2d(0, 3, 4u, nullptr);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tensor out = keep;
    EXPECT_EQ(layer.forward(c.in, out, Option()), c.expect);
    if (c.expect == -1) {
      EXPECT_EQ(out.data, keep.data);
    }
  }
}

// The three counts go into parameters 0 to 2 in order. Loading must fail with -100 when a count
// calls for a vector that the bin does not hold; a bias count of 0 calls for none, so Dequantize
// then loads from a single vector.
TEST(Int8LoadTest, EmptyOrShortWeightsFailLoading) {
  struct Case {
    const char* what;
    int layer;  // 0 Quantize, 1 Dequantize, 2 Requantize
    int counts[3];
    int weights;  // vectors the model bin holds
    int expect;
  } cases[] = {
      {"quantize count 0", 0, {0, 0, 0}, 1, -100},
      {"quantize no weights", 0, {1, 0, 0}, 0, -100},
      {"dequantize bias missing", 1, {1, 1, 0}, 1, -100},
      {"dequantize without bias reads one vector", 1, {1, 0, 0}, 1, 0},
      {"requantize out scales missing", 2, {1, 1, 0}, 1, -100},
      {"requantize bias missing", 2, {1, 1, 1}, 2, -100},
      {"requantize complete", 2, {1, 1, 1}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each vector holds one value, which fits the counts of 1 in the table; only the number of
    // vectors varies.
    std::vector<Tensor> w(c.weights, Floats({1.f}));
    ParamDict pd;
    for (int i = 0; i < 3; i++)
      pd.set_int(i, c.counts[i]);
    if (c.layer == 0) {
      Quantize l;
      EXPECT_EQ(Load(l, pd, w), c.expect);
    } else if (c.layer == 1) {
      Dequantize l;
      EXPECT_EQ(Load(l, pd, w), c.expect);
    } else {
      Requantize l;
      EXPECT_EQ(Load(l, pd, w), c.expect);
    }
  }
}

// Each result is the integer as a float, times its scale, plus its bias: with scales 1 and 2 and a
// shared bias of 0.25, two inputs of 1 give 1.25 and 2.25. 16777217 is 2^24 + 1, which a float
// cannot hold, so the conversion itself yields 16777216.
TEST(DequantizeTest, ScalesBiasesAndIntegerConversion) {
  struct Case {
    const char* what;
    std::vector<float> scales, biases;
    std::vector<int32_t> in;
    std::vector<float> expect;
  } cases[] = {
      {"shared scale", {0.5f}, {}, {7, -3}, {3.5f, -1.5f}},
      {"rounds above 2^24", {1.f}, {}, {16777217}, {16777216.f}},
      {"per-entry scale and shared bias", {1.f, 2.f}, {0.25f}, {1, 1}, {1.25f, 2.25f}},
      {"per-entry bias", {1.f}, {1.f, -1.f}, {4, 4}, {5.f, 3.f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParamDict pd;
    pd.set_int(0, static_cast<int>(c.scales.size()));
    pd.set_int(1, static_cast<int>(c.biases.size()));
    Dequantize layer;
    std::vector<Tensor> w = {Floats(c.scales)};
    // Parameter 1 is then 0, so no second vector is expected.
    if (!c.biases.empty())
      w.push_back(Floats(c.biases));
    ASSERT_EQ(Load(layer, pd, w), 0);
    Tensor out;
    ASSERT_EQ(layer.forward(Ints(c.in), out, Option()), 0);
    ASSERT_EQ(out.w, static_cast<int>(c.expect.size()));
    for (size_t i = 0; i < c.expect.size(); i++)
      EXPECT_EQ(out.ptr<float>()[i], c.expect[i]) << i;
  }
}

// Two biases load without complaint, since the number of entries is known only when a tensor
// arrives. Three entries then exceed them, and forward refuses before giving out any data.
TEST(DequantizeTest, ShortBiasVectorIsRefused) {
  ParamDict pd;
  pd.set_int(0, 1);
  pd.set_int(1, 2);
  Dequantize layer;
  ASSERT_EQ(Load(layer, pd, {Floats({1.f}), Floats({1.f, 2.f})}), 0);
  Tensor out;
  EXPECT_EQ(layer.forward(Ints({1, 2, 3}), out, Option()), -1);
  EXPECT_TRUE(out.empty());
  Tensor in4;
  in4.create_4d(1, 1, 1, 1, 4u, nullptr);
  EXPECT_EQ(layer.forward(in4, out, Option()), -1);
}

// The integer is multiplied by scale_in, activated, multiplied by scale_out and rounded, in that
// order. The clip case proves the order: 8 is cut to 6 and scaled to 60, while scaling first would
// give 80 and then 6. The leaky case gives -2000 * 0.1 = -200, which saturates at -127.
TEST(RequantizeTest, ActivationsAndRounding) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    int type;
    std::vector<float> params;
    float scale_in, scale_out;
    int32_t x;
    int expect;
  } cases[] = {
      {"none, tie up", 0, {}, 0.5f, 1.f, 5, 3},
      {"none, tie down", 0, {}, 0.5f, 1.f, -5, -3},
      {"relu negative", 1, {}, 1.f, 1.f, -5, 0},
      {"relu saturates", 1, {}, 1.f, 1.f, 300, 127},
      {"leaky clamps, never -128", 2, {0.1f}, 1.f, 1.f, -2000, -127},
      {"leaky slope 2", 2, {2.f}, 1.f, 1.f, -10, -20},
      {"clip before the output scale", 3, {0.f, 6.f}, 1.f, 10.f, 8, 60},
      {"sigmoid", 4, {}, 1.f, 100.f, 0, 50},
      {"sigmoid saturated", 4, {}, 1.f, 100.f, 1000, 100},
      {"mish large", 5, {}, 1.f, 1.f, 50, 50},
      {"hard swish below", 6, {0.2f, 0.5f}, 1.f, 1.f, -3, 0},
      {"hard swish above", 6, {0.2f, 0.5f}, 1.f, 1.f, 3, 3},
      {"type 7 is none", 7, {}, 1.f, 1.f, 9, 9},
      {"infinite scale", 0, {}, inf, 1.f, 1, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParamDict pd;
    pd.set_int(3, c.type);
    if (!c.params.empty())
      pd.set_array(4, Floats(c.params));
    Requantize layer;
    ASSERT_EQ(Load(layer, pd, {Floats({c.scale_in}), Floats({c.scale_out})}), 0);
    Tensor out;
    ASSERT_EQ(layer.forward(Ints({c.x}), out, Option()), 0);
    EXPECT_EQ(out.ptr<int8_t>()[0], c.expect);
  }
}

// Type 2 needs one value and types 3 and 6 need two, while types 1 and 4 need none. load_param is
// called directly, because the refusal must come before any weights are read.
TEST(RequantizeTest, ShortActivationParamsFailLoadParam) {
  struct Case {
    int type;
    int params;
    int expect;
  } cases[] = {{2, 0, -1}, {2, 1, 0}, {3, 1, -1}, {3, 2, 0}, {6, 1, -1}, {1, 0, 0}, {4, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " params " << c.params);
    ParamDict pd;
    pd.set_int(3, c.type);
    if (c.params)
      pd.set_array(4, Floats(std::vector<float>(c.params, 1.f)));
    Requantize layer;
    EXPECT_EQ(layer.load_param(pd), c.expect);
  }
}

TEST(QuantizationHelpersTest, RunTheLayersWithTheirWeights) {
  Tensor q;
  quantize_to_int8(Floats({1.f, -2.f, 2.5f}), q, Floats({2.f}), Option());
  ASSERT_EQ(q.w, 3);
  EXPECT_EQ(q.ptr<int8_t>()[0], 2);
  EXPECT_EQ(q.ptr<int8_t>()[1], -4);
  EXPECT_EQ(q.ptr<int8_t>()[2], 5);

  // The optimised class writes the storage the options ask for: float here.
  Option fp32;
  fp32.use_fp16_storage = false;
  Tensor d;
  // The empty tensor stands for no bias, so the first value is 4 * 0.25 = 1.
  dequantize_from_int32(Ints({4, -4}), d, Floats({0.25f}), Tensor(), fp32);
  ASSERT_EQ(d.w, 2);
  ASSERT_EQ(d.elemsize, 4u);
  EXPECT_EQ(d.ptr<float>()[0], 1.f);
  // The second entry takes the second bias: -4 * 0.25 + 2 = 1.
  dequantize_from_int32(Ints({4, -4}), d, Floats({0.25f}), Floats({1.f, 2.f}), fp32);
  EXPECT_EQ(d.ptr<float>()[1], 1.f);

  Tensor r;
  // The negative value shows every stage: -8 * 0.5 = -4, the slope of 0.5 makes it -2, and the
  // output scale of 2 brings it back to -4. The positive one skips the slope: 8 * 0.5 * 2 = 8.
  requantize_from_int32_to_int8(Ints({-8, 8}), r, Floats({0.5f}), Floats({2.f}), Tensor(), 2,
                                Floats({0.5f}), Option());
  ASSERT_EQ(r.w, 2);
  EXPECT_EQ(r.ptr<int8_t>()[0], -4);
  EXPECT_EQ(r.ptr<int8_t>()[1], 8);
  // A short scale vector leaves the destination empty.
  Tensor none;
  quantize_to_int8(Floats({1.f, 2.f, 3.f}), none, Floats({1.f, 2.f}), Option());
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace qvex
