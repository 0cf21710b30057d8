// InstanceNorm, GroupNorm, LayerNorm and Normalize against a plain double
// reference, their edge cases, and short weight vectors.
#include "qvex/layer/normalization.h"

#include <math.h>

#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/model_bin.h"

namespace qvex {
namespace {

// The tensor is 1-D with 4-byte elements, the form in which these tests hand over weights as well
// as 1-D inputs.
Tensor NormFloats(const std::vector<float>& v) {
  Tensor t;
  t.create_1d(static_cast<int>(v.size()), 4u, nullptr);
  for (size_t i = 0; i < v.size(); i++)
    t.ptr<float>()[i] = v[i];
  return t;
}

// Values are written channel by channel through channel_ptr because a channel may start further on
// than w * h values after the one before. The fixed seed gives a test the same input on each run.
Tensor Random3d(int w, int h, int c, uint32_t seed) {
  Tensor t;
  t.create_3d(w, h, c, 4u, nullptr);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-4.f, 4.f);
  for (int q = 0; q < c; q++)
    for (int i = 0; i < w * h; i++)
      t.channel_ptr<float>(q)[i] = dist(rng);
  return t;
}

// A step of 0 gives a constant vector, which the 4-D test uses for gammas of 1 and betas of 0.
std::vector<float> Ramp(int n, float start, float step) {
  std::vector<float> v(n);
  for (int i = 0; i < n; i++)
    v[i] = start + step * i;
  return v;
}

// Runs the two load steps in the order a layer needs, since load_model depends on counts and flags
// that load_param sets. The weights are read in array order, so gamma must come before beta. The
// result is that of load_model alone.
template <typename L>
int NormLoad(L& layer, const ParamDict& pd, std::vector<Tensor> weights) {
  layer.load_param(pd);
  ModelBinFromTensorArray mb(weights.data(), weights.size());
  return layer.load_model(mb);
}

// Normalises |n| values of |p| (stride 1) in double with gamma/beta.
std::vector<double> Reference(const float* p, int n, double eps, double gamma, double beta) {
  // The variance is divided by n, not n - 1: {1, 3} has mean 2 and variance 1, so with eps 0,
  // gamma 2 and beta 1 the outputs are -1 and 3.
  double mean = 0, var = 0;
  for (int i = 0; i < n; i++)
    mean += p[i];
  mean /= n;
  for (int i = 0; i < n; i++)
    var += (p[i] - mean) * (p[i] - mean);
  var /= n;
  std::vector<double> out(n);
  // With eps under the root, a constant run divides 0 by sqrt(eps) and gives exactly beta, not
  // NaN.
  for (int i = 0; i < n; i++)
    out[i] = (p[i] - mean) / sqrt(var + eps) * gamma + beta;
  return out;
}

TEST(InstanceNormTest, MatchesTheReferencePerChannel) {
  for (int affine : {0, 1}) {
    SCOPED_TRACE(affine);
    ParamDict pd;
    pd.set_int(0, 3);
    pd.set_int(2, affine);
    InstanceNorm layer;
    // Without affine nothing is read, whatever channel_count says.
    std::vector<Tensor> w;
    // The values differ between channels, so applying the gamma or beta of the wrong channel would
    // show up in the comparison.
    if (affine)
      w = {NormFloats({1.f, 2.f, 0.5f}), NormFloats({0.f, -1.f, 3.f})};
    ASSERT_EQ(NormLoad(layer, pd, w), 0);
    Tensor t = Random3d(5, 3, 3, 1);
    // The layer overwrites t, so the reference needs a separate copy of the input taken
    // beforehand.
    const Tensor in = t.clone(nullptr);
    ASSERT_EQ(layer.forward_inplace(t, Option()), 0);
    for (int q = 0; q < 3; q++) {
      const double g = affine ? w[0].ptr<float>()[q] : 1.0;
      const double b = affine ? w[1].ptr<float>()[q] : 0.0;
      auto ref = Reference(in.channel_ptr<float>(q), 15, 0.001, g, b);
      for (int i = 0; i < 15; i++)
        EXPECT_NEAR(t.channel_ptr<float>(q)[i], ref[i], 1e-5) << q << " " << i;
    }
  }
}

// Every value equals the mean of 3, so gamma multiplies zero and beta alone is left: 7 in channel
// 1. Affine is not set here and takes its default of 1.
TEST(InstanceNormTest, ConstantChannelGivesBetaAndShortGammaIsRefused) {
  ParamDict pd;
  pd.set_int(0, 2);
  InstanceNorm layer;
  ASSERT_EQ(NormLoad(layer, pd, {NormFloats({1.f, 1.f}), NormFloats({0.5f, 7.f})}), 0);
  Tensor t;
  t.create_3d(4, 1, 2, 4u, nullptr);
  for (int q = 0; q < 2; q++)
    for (int i = 0; i < 4; i++)
      t.channel_ptr<float>(q)[i] = 3.f;
  ASSERT_EQ(layer.forward_inplace(t, Option()), 0);
  EXPECT_FLOAT_EQ(t.channel_ptr<float>(1)[2], 7.f);
  // Three channels need three gammas but only two were loaded. The refusal has to come before the
  // first write, which the unchanged first value confirms.
  Tensor three = Random3d(2, 2, 3, 2);
  const float before = three.channel_ptr<float>(0)[0];
  EXPECT_EQ(layer.forward_inplace(three, Option()), -1);
  EXPECT_EQ(three.channel_ptr<float>(0)[0], before);
}

TEST(GroupNormTest, GroupsShareStatisticsAndUnitsBeyondAreKept) {
  // channel_count 6, group_count 4: four groups of one channel, 4 and 5 kept.
  ParamDict pd;
  pd.set_int(0, 4);
  pd.set_int(1, 6);
  pd.set_int(3, 0);
  GroupNorm layer;
  // With affine 0 the load succeeds on an empty weight list.
  ASSERT_EQ(NormLoad(layer, pd, {}), 0);
  Tensor t = Random3d(3, 2, 6, 3);
  const Tensor in = t.clone(nullptr);
  ASSERT_EQ(layer.forward_inplace(t, Option()), 0);
  for (int q = 0; q < 4; q++) {
    auto ref = Reference(in.channel_ptr<float>(q), 6, 0.001, 1, 0);
    for (int i = 0; i < 6; i++)
      EXPECT_NEAR(t.channel_ptr<float>(q)[i], ref[i], 1e-5);
  }
  // The comparison is exact because these channels must not be written at all; normalising and
  // restoring them would leave rounding differences.
  for (int q = 4; q < 6; q++)
    for (int i = 0; i < 6; i++)
      EXPECT_EQ(t.channel_ptr<float>(q)[i], in.channel_ptr<float>(q)[i]);
}

TEST(GroupNormTest, TwoDimensionalGroupsOfRows) {
  ParamDict pd;
  pd.set_int(0, 2);
  pd.set_int(1, 4);
  GroupNorm layer;
  // There is one gamma and one beta per row, not per group. They are equal within a group here so
  // that a single Reference call can cover both of its rows.
  ASSERT_EQ(NormLoad(layer, pd, {NormFloats({1, 1, 2, 2}), NormFloats({0, 0, 1, 1})}), 0);
  Tensor t;
  t.create_2d(3, 4, 4u, nullptr);
  const std::vector<float> v = Ramp(12, -3.f, 0.7f);
  for (int i = 0; i < 12; i++)
    t.ptr<float>()[i] = v[i];
  ASSERT_EQ(layer.forward_inplace(t, Option()), 0);
  // Group 1 is rows 2 and 3 (six values), gamma 2, beta 1.
  auto ref = Reference(v.data() + 6, 6, 0.001, 2, 1);
  for (int i = 0; i < 6; i++)
    EXPECT_NEAR(t.ptr<float>()[6 + i], ref[i], 1e-5);
  // More groups than rows: refused, untouched.
  Tensor small;
  small.create_2d(3, 2, 4u, nullptr);
  small.ptr<float>()[0] = 9.f;
  // A channel_count of 4 describes four rows, and this tensor has only two.
  EXPECT_EQ(layer.forward_inplace(small, Option()), -1);
  EXPECT_EQ(small.ptr<float>()[0], 9.f);
}

// Each tensor has w = 8, h = 2 and c = 2. A count of 8 equals w and selects rows, with or without
// affine; 0 and 16 differ from w, so a whole channel of 16 values is one run.
TEST(LayerNormTest, RowsOrChannelsByAffineCount) {
  struct Case {
    int affine_count, affine;
    bool rows;
  } cases[] = {{8, 1, true}, {8, 0, true}, {0, 0, false}, {16, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "count " << c.affine_count << " affine " << c.affine);
    ParamDict pd;
    pd.set_int(0, c.affine_count);
    pd.set_int(2, c.affine);
    LayerNorm layer;
    std::vector<Tensor> w;
    if (c.affine)
      w = {NormFloats(Ramp(c.affine_count, 0.5f, 0.1f)), NormFloats(Ramp(c.affine_count, -1.f, 0.2f))};
    ASSERT_EQ(NormLoad(layer, pd, w), 0);
    Tensor t = Random3d(8, 2, 2, 4);
    const Tensor in = t.clone(nullptr);
    ASSERT_EQ(layer.forward_inplace(t, Option()), 0);
    // A run of 8 leaves 16 / 8 = 2 runs per channel, and a run of 16 leaves one.
    const int n = c.rows ? 8 : 16;
    for (int q = 0; q < 2; q++)
      for (int r = 0; r < 16 / n; r++) {
        const float* src = in.channel_ptr<float>(q) + r * n;
        // Gamma and beta vary with the position inside the run, whereas Reference takes one pair
        // for all values. It is therefore called with the neutral 1 and 0, and the affine step
        // follows by index.
        auto ref = Reference(src, n, 0.001, 1, 0);
        for (int i = 0; i < n; i++) {
          double e = ref[i];
          if (c.affine)
            e = e * w[0].ptr<float>()[i] + w[1].ptr<float>()[i];
          EXPECT_NEAR(t.channel_ptr<float>(q)[r * n + i], e, 1e-5);
        }
      }
  }
}

// The 4-D input returns 0, not an error, and keeps its values even though affine vectors are
// loaded.
TEST(LayerNormTest, FourDimensionalAndShortGamma) {
  ParamDict pd;
  pd.set_int(0, 4);
  LayerNorm layer;
  ASSERT_EQ(NormLoad(layer, pd, {NormFloats(Ramp(4, 1, 0)), NormFloats(Ramp(4, 0, 0))}), 0);
  Tensor t4;
  t4.create_4d(2, 2, 2, 1, 4u, nullptr);
  for (int i = 0; i < 8; i++)
    t4.ptr<float>()[i] = static_cast<float>(i);
  EXPECT_EQ(layer.forward_inplace(t4, Option()), 0);
  EXPECT_EQ(t4.ptr<float>()[5], 5.f);
  Tensor wide = NormFloats(Ramp(6, 0, 1));  // six values, four gammas
  // The width of 6 differs from affine_count 4, so all six values form one run, which would need
  // six gammas.
  EXPECT_EQ(layer.forward_inplace(wide, Option()), -1);
  EXPECT_EQ(wide.ptr<float>()[5], 5.f);
}

// Each case computes its expected values by brute force, summing the squares over the set of
// inputs that shares a norm with the output being checked.
TEST(NormalizeTest, ModesAgainstTheReference) {
  struct Case {
    const char* what;
    int spatial, channel, shared;
  } cases[] = {
      {"everything", 1, 1, 0}, {"everything shared", 1, 1, 1}, {"per channel", 1, 0, 0},
      {"per position", 0, 1, 0}, {"per position shared", 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParamDict pd;
    pd.set_int(0, c.spatial);
    pd.set_int(1, c.shared);
    pd.set_int(3, 3);
    pd.set_int(4, c.channel);
    Normalize layer;
    const std::vector<float> scales = {2.f, 0.5f, 3.f};
    ASSERT_EQ(NormLoad(layer, pd, {NormFloats(scales)}), 0);
    Tensor t = Random3d(2, 2, 3, 5);
    const Tensor in = t.clone(nullptr);
    ASSERT_EQ(layer.forward_inplace(t, Option()), 0);
    for (int q = 0; q < 3; q++)
      for (int i = 0; i < 4; i++) {
        double s = 0;
        for (int qq = 0; qq < 3; qq++)
          for (int ii = 0; ii < 4; ii++) {
            // For this 2 x 2 x 3 input the set holds 12 values with both flags, 4 with spatial
            // alone (one channel) and 3 with channel alone (one position). No case clears both
            // flags, so the last term need not test channel.
            const bool in_set = (c.spatial && c.channel) || (c.spatial && qq == q) ||
                                (!c.spatial && ii == i);
            const double x = in.channel_ptr<float>(qq)[ii];
            if (in_set)
              s += x * x;
          }
        // A shared scale means that scales[0] = 2 applies to all three channels.
        const double scale = scales[c.shared ? 0 : q];
        // Epsilon is added to the sum under the root, which is what the default epsilon_mode 0 is
        // checked against.
        const double e = in.channel_ptr<float>(q)[i] / sqrt(s + 0.0001) * scale;
        EXPECT_NEAR(t.channel_ptr<float>(q)[i], e, 1e-5) << q << " " << i;
      }
  }
}

TEST(NormalizeTest, EdgeCases) {
  // Both flags off: unchanged. Mode 1 on zeros: divided by epsilon, stays 0.
  ParamDict off;
  off.set_int(3, 1);
  // Parameter 4 defaults to 1, so it must be cleared explicitly, while parameter 0 is already 0 by
  // default.
  off.set_int(4, 0);
  Normalize none;
  ASSERT_EQ(NormLoad(none, off, {NormFloats({2.f})}), 0);
  Tensor t = Random3d(2, 1, 2, 6);
  const float before = t.ptr<float>()[1];
  // The loaded scale is 2, so an unchanged value shows that scaling is skipped along with the
  // norm.
  ASSERT_EQ(none.forward_inplace(t, Option()), 0);
  EXPECT_EQ(t.ptr<float>()[1], before);

  ParamDict zero;
  zero.set_int(0, 1);
  zero.set_int(1, 1);
  zero.set_int(3, 1);
  zero.set_int(9, 1);
  Normalize mode1;
  ASSERT_EQ(NormLoad(mode1, zero, {NormFloats({2.f})}), 0);
  Tensor z;
  z.create_3d(3, 1, 2, 4u, nullptr);
  for (int q = 0; q < 2; q++)
    for (int i = 0; i < 3; i++)
      z.channel_ptr<float>(q)[i] = 0.f;
  // The norm here is zero. Dividing by it would give NaN, which compares unequal to 0 and would
  // fail the check below.
  ASSERT_EQ(mode1.forward_inplace(z, Option()), 0);
  EXPECT_EQ(z.channel_ptr<float>(1)[2], 0.f);
  // Shared scale reads only scales[0]: one scale serves any channel count.
  Tensor many = Random3d(2, 1, 9, 7);
  EXPECT_EQ(mode1.forward_inplace(many, Option()), 0);
  // Per-channel scales shorter than the channels: refused.
  ParamDict per;
  per.set_int(0, 1);
  per.set_int(3, 2);
  Normalize short_scales;
  // Loading succeeds because both announced scales are present; the mismatch shows only when
  // forward meets three channels.
  ASSERT_EQ(NormLoad(short_scales, per, {NormFloats({1.f, 1.f})}), 0);
  Tensor three = Random3d(2, 1, 3, 8);
  const float first = three.ptr<float>()[0];
  EXPECT_EQ(short_scales.forward_inplace(three, Option()), -1);
  EXPECT_EQ(three.ptr<float>()[0], first);
  // No scales at all: the load fails.
  Normalize empty;
  // The parameters still ask for two scales, so the empty weight list has nothing to satisfy them.
  EXPECT_EQ(NormLoad(empty, per, {}), -100);
}

}  // namespace
}  // namespace qvex
