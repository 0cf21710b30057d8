// The element-wise activation layers: the exact values at the edges of every
// piece, NaN and infinities, parameters, and the walk over 4-D tensors.
#include "qvex/layer/activations.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <limits>
#include <memory>

#include "gtest/gtest.h"
#include "qvex/layer_registry.h"

namespace qvex {
namespace {

const float kInf = std::numeric_limits<float>::infinity();

// Declared early because MakeLayer needs it before its definition.
void Parse(const char* text, ParamDict& pd);

// Creates the generic class of |type| from the registry, with |params|.
std::unique_ptr<Layer> MakeLayer(const char* type, const char* params) {
  ParamDict pd;
  Parse(params, pd);
  const int index = layer_to_index(type);
  EXPECT_GE(index, 0) << type;
  // The caller owns the layer. Deleting it through the base pointer runs Layer's virtual
  // destructor and its operator delete, which matches the qvex_malloc allocation.
  std::unique_ptr<Layer> layer(layer_registry()[index].creator(nullptr));
  EXPECT_EQ(layer->load_param(pd), 0);
  return layer;
}

// Runs |layer| on one value.
float RunOne(const Layer& layer, float x) {
  Tensor t;
  t.create_1d(1, 4u, nullptr);
  t.ptr<float>()[0] = x;
  // Calls the in-place form directly, so the result is read back from the same tensor.
  EXPECT_EQ(layer.forward_inplace(t, Option()), 0);
  return t.ptr<float>()[0];
}

// Bit equality, NaN equal to NaN.
::testing::AssertionResult Same(float a, float b) {
  // Comparing bytes tells -0 from +0, which == would not: a threshold that returned -0 for -0
  // would fail. NaN is matched by kind because its payload may differ.
  if ((isnan(a) && isnan(b)) || memcmp(&a, &b, 4) == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a << " vs " << b;
}

struct Case {
  const char* type;
  const char* params;  // "id=value ..." floats or ints, as the parameter text
  float x;
  float expect;
};

// Fills |pd| from "id=value ..." (a value with '.' or 'e' is a float).
void Parse(const char* text, ParamDict& pd) {
  const char* p = text;
  while (*p) {
    int id = 0;
    char value[32] = {0};
    int used = 0;
    // %n is not counted in sscanf's result, so 2 means that both the id and the value were read.
    // Text that does not fit the pattern ends the parse quietly, keeping the pairs set so far.
    if (sscanf(p, "%d=%31s%n", &id, value, &used) != 2)
      break;
    if (strchr(value, '.') || strchr(value, 'e'))
      pd.set_float(id, strtof(value, nullptr));
    else
      pd.set_int(id, atoi(value));
    // In "0=1.0 1=-1.0" the first pair uses 5 characters; skipping the space puts the next read at
    // offset 6.
    p += used;
    while (*p == ' ')
      p++;
  }
}

TEST(ActivationTest, EdgeValues) {
  // Because results are compared bit for bit, computed expectations repeat the layers' own
  // expressions and grouping. Rows that sit exactly on a bound, such as 2.5 for the hard sigmoid
  // and 0.5 for shrink, pin which piece owns the bound.
  const Case cases[] = {
      {"Threshold", "", 0.f, 0.f},
      {"Threshold", "", -0.f, 0.f},
      {"Threshold", "", 1e-30f, 1.f},
      {"Threshold", "", NAN, 0.f},
      {"Threshold", "0=2.0", 2.f, 0.f},
      {"Clip", "", 5e37f, 5e37f},
      {"Clip", "", kInf, 3.40282347e38f},
      {"Clip", "", -kInf, -3.40282347e38f},
      {"Clip", "", NAN, NAN},
      {"Clip", "0=1.0 1=-1.0", -5.f, -1.f},  // min above max: max wins
      {"Clip", "0=1.0 1=-1.0", 5.f, -1.f},
      {"HardSigmoid", "", -2.6f, 0.f},
      {"HardSigmoid", "", -2.5f, 0.f},
      {"HardSigmoid", "", 0.f, 0.5f},
      {"HardSigmoid", "", 2.5f, 1.f},
      {"HardSigmoid", "", 3.f, 1.f},
      {"HardSwish", "", 3.f, 3.f},
      {"HardSwish", "", -3.f, 0.f},
      {"HardSwish", "", 1.f, 1.f * (1.f * 0.2f + 0.5f)},
      {"SELU", "", 0.f, 0.f},
      {"SELU", "", 2.f, 2.f * 1.05070102f},
      {"SELU", "", -1.f, 1.67326319f * 1.05070102f * (expf(-1.f) - 1.f)},
      {"CELU", "", 0.f, 0.f},
      {"CELU", "0=2.0", -2.f, 2.f * (expf(-1.f) - 1.f)},
      {"CELU", "", NAN, NAN},
      {"Mish", "", 25.f, 25.f * tanhf(25.f)},
      {"Mish", "", -25.f, -25.f * tanhf(expf(-25.f))},
      {"Mish", "", 1.f, 1.f * tanhf(logf(expf(1.f) + 1.f))},
      {"Swish", "", 0.f, 0.f},
      {"Swish", "", -100.f, -100.f / (expf(100.f) + 1.f)},
      {"Softplus", "", 0.f, logf(2.f)},
      {"Softplus", "", 100.f, kInf},  // no threshold: expf overflows
      {"GELU", "", 0.f, 0.f},
      {"GELU", "0=1", 0.f, 0.f},
      {"GELU", "", 1.f, 0.5f * erfcf(-0.707106769f)},
      {"Erf", "", 0.5f, erff(0.5f)},
      {"TanH", "", 0.5f, tanhf(0.5f)},
      {"Shrink", "", 0.3f, 0.3f},
      {"Shrink", "", 0.5f, 0.5f},
      {"Shrink", "", -0.5f, -0.5f},
      {"Shrink", "0=0.1", 0.7f, 0.7f - 0.1f},
      {"Shrink", "0=0.1", -0.7f, -0.7f + 0.1f},
      {"Shrink", "", NAN, NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " [" << c.params << "] x=" << c.x);
    auto layer = MakeLayer(c.type, c.params);
    EXPECT_TRUE(Same(RunOne(*layer, c.x), c.expect));
  }
}

TEST(ActivationTest, GeluTanhFormIsTheSameForEveryNonZeroFlag) {
  auto one = MakeLayer("GELU", "0=1");
  auto seven = MakeLayer("GELU", "0=7");
  // The step gives 33 points on both sides of zero, from -6 to about 5.84.
  for (float x = -6.f; x <= 6.f; x += 0.37f) {
    SCOPED_TRACE(x);
    const float h = 0.5f * x;
    const float t = (x + x * (x * (x * 0.0447149985f))) * 0.797884524f;
    EXPECT_TRUE(Same(RunOne(*one, x), h * (tanhf(t) + 1.f)));
    EXPECT_TRUE(Same(RunOne(*seven, x), RunOne(*one, x)));
  }
}

TEST(ActivationTest, DerivedBoundsFollowTheParameters) {
  // Built directly instead of through the registry, since the derived fields are members of the
  // concrete class and not of Layer.
  HardSigmoid hs;
  ParamDict pd;
  // Powers of two keep the arithmetic exact, so EXPECT_EQ fits: -0.25 / 0.5 = -0.5 and 1 / 0.5 -
  // 0.5 = 1.5.
  Parse("0=0.5 1=0.25", pd);
  ASSERT_EQ(hs.load_param(pd), 0);
  EXPECT_EQ(hs.lower, -0.5f);
  EXPECT_EQ(hs.upper, 1.5f);
  HardSwish sw;
  ASSERT_EQ(sw.load_param(ParamDict()), 0);
  EXPECT_EQ(sw.lower, -2.5f);
  EXPECT_EQ(sw.upper, 2.5f);
}

TEST(ActivationTest, EveryTypeWalksEveryValueOfA4dTensorAndSkipsPadding) {
  const char* types[] = {"TanH", "Threshold", "Clip",  "HardSigmoid", "SELU",
                         "HardSwish", "Mish", "Swish", "Softplus", "GELU",
                         "Erf", "CELU", "Shrink"};
  for (const char* type : types) {
    SCOPED_TRACE(type);
    // With their defaults these two would leave -0.75 as it is and fail the last check on the
    // values. With these parameters they give -0.25 and -0.65.
    const char* params = strcmp(type, "Clip") == 0     ? "0=-0.25 1=0.25"
                         : strcmp(type, "Shrink") == 0 ? "0=0.1"
                                                       : "";
    auto layer = MakeLayer(type, params);
    EXPECT_TRUE(layer->one_blob_only);
    EXPECT_TRUE(layer->support_inplace);
    // Must stay false while the shared walker refuses elempack other than 1.
    EXPECT_FALSE(layer->support_packing);
    Tensor t;
    t.create_4d(3, 1, 2, 3, 4u, nullptr);  // 6 values per channel, cstep 8
    ASSERT_EQ(t.cstep, 8u);
    for (size_t i = 0; i < t.total(); i++)
      t.ptr<float>()[i] = -0.75f;
    // Each channel holds 3 * 1 * 2 = 6 values in a step of 8, so index 6 is the first padding
    // slot. It must come through unchanged, which shows that the walk ends with the channel's
    // values.
    t.channel_ptr<float>(0)[6] = 12345.f;  // padding
    ASSERT_EQ(layer->forward_inplace(t, Option()), 0);
    // The inputs are equal, so the outputs must be too. Together with the check that the first
    // value moved, this catches a depth slice or channel that the walk skipped.
    const float first = t.ptr<float>()[0];
    for (int q = 0; q < 3; q++)
      for (int i = 0; i < 6; i++)
        EXPECT_TRUE(Same(t.channel_ptr<float>(q)[i], first)) << q << " " << i;
    EXPECT_EQ(t.channel_ptr<float>(0)[6], 12345.f);
    // Every type (with these parameters) moves -0.75.
    EXPECT_NE(first, -0.75f);
    // A width of zero leaves nothing to visit, and that must count as success rather than as an
    // unsupported layout.
    Tensor empty;
    empty.create_3d(0, 1, 2, 4u, nullptr);
    EXPECT_EQ(layer->forward_inplace(empty, Option()), 0);
  }
}

}  // namespace
}  // namespace qvex
