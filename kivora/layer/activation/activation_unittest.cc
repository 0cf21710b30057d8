/*
 * Checks DoActivationFunction through its public entry only, since the approximations are
 * file-local. One test sweeps a range at several counts against double-precision references, one
 * checks chosen points on both code paths, and one checks the refusal of unknown ids. Cases sit in
 * tables, and a scoped trace names the failing one.
 */
#include "kivora/layer/activation/activation.h"

#include <math.h>

#include <vector>

#include <gtest/gtest.h>

#include "kivora/kivora_types.h"

namespace kivora {
namespace {

std::vector<float> Sweep(int count, float from, float to) {
  std::vector<float> v(count);
  // Both ends are included: five values from -12 to 12 give -12, -6, 0, 6, 12. A count of 1
  // divides by 1 instead of 0 and yields just the start.
  for (int i = 0; i < count; ++i)
    v[i] = from + (to - from) * i / (count > 1 ? count - 1 : 1);
  return v;
}

// Counts that exercise the grouped path, the tail and both together.
TEST(ActivationTest, SigmoidAndTanhMatchTheLibraryAtEveryCount) {
  struct {
    int32_t id;
    double (*reference)(double);
    double tolerance;
  } const kCases[] = {
      {kActivationSigmoid, [](double x) { return 1.0 / (1.0 + exp(-x)); }, 3e-7},
      {kActivationTanh, [](double x) { return tanh(x); }, 3e-7},
  };
  for (const auto& c : kCases) {
    for (int count : {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 33, 257}) {
      SCOPED_TRACE(testing::Message() << ActivationTypeName(c.id) << " x"
                                      << count);
      const std::vector<float> in = Sweep(count, -12.0f, 12.0f);
      // The extra element holds 99 so that a write one past the count shows up below.
      std::vector<float> out(count + 1, 99.0f);
      ASSERT_TRUE(DoActivationFunction(out.data(), in.data(), count, c.id));
      for (int i = 0; i < count; ++i)
        ASSERT_NEAR(c.reference(in[i]), out[i], c.tolerance) << in[i];
      ASSERT_EQ(99.0f, out[count]);
    }
  }
}

// Covers saturation far from zero, the relu kinks at or around zero, and a tanh input below the
// 1e-4 cut-off where the approximation returns its argument.
TEST(ActivationTest, EdgeValues) {
  struct {
    int32_t id;
    float in, out;
  } const kCases[] = {
      {kActivationLeakyRelu, -2.0f, -0.02f}, {kActivationLeakyRelu, 0.0f, 0.0f},
      {kActivationLeakyRelu, 3.0f, 3.0f},    {kActivationRelu, -2.0f, 0.0f},
      {kActivationRelu, 2.5f, 2.5f},         {kActivationSigmoid, 100.0f, 1.0f},
      {kActivationSigmoid, -100.0f, 0.0f},   {kActivationSigmoid, 0.0f, 0.5f},
      {kActivationTanh, 50.0f, 1.0f},        {kActivationTanh, -50.0f, -1.0f},
      {kActivationTanh, 5e-5f, 5e-5f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << ActivationTypeName(c.id) << "(" << c.in
                                    << ")");
    // Four copies take the grouped path, one the scalar path.
    for (int count : {1, 4}) {
      std::vector<float> v(count, c.in);
      // Input and output are the same array, so this also covers in-place use.
      ASSERT_TRUE(DoActivationFunction(v.data(), v.data(), count, c.id));
      for (float y : v) {
        EXPECT_TRUE(isfinite(y));
        EXPECT_NEAR(c.out, y, 1e-6f);
      }
    }
  }
}

TEST(ActivationTest, UnknownIdFailsAndLeavesOutputAlone) {
  const float in[2] = {1.0f, 2.0f};
  float out[2] = {7.0f, 7.0f};
  // The ids lie just below the valid range, just above it, and negative.
  for (int32_t id : {0, 5, -1}) {
    SCOPED_TRACE(id);
    // Fetching the captured text ends the capture, so each id starts its own.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(DoActivationFunction(out, in, 2, id));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                     "Kivora Activation Not Support"));
    EXPECT_EQ(7.0f, out[0]);
  }
}

}  // namespace
}  // namespace kivora
