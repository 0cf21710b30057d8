/*
 * Checks pitch analysis, the pitch pre-filter and the half-band split against values worked out in
 * the tests themselves. Random inputs come from fixed seeds, so a failure repeats. The decimator
 * and the correlation are compared with plain reference loops; the other tests pin start values,
 * output ranges, fallbacks and which calls change the state they are given. No test relies on
 * state left by another.
 */
#include "src/vad/vek_pitch.h"

#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(VekPitchFilterTest, LagPositionFollowsTheFractionRule) {
  struct Case {
    double lag;
    int offset, fraction;
  };
  const Case cases[] = {
      {40.0, 42, 3}, {40.375, 42, 0}, {40.2, 42, 2}, {40.9, 43, 4},
      {20.0, 22, 3}, {140.0, 142, 3}, {40.125, 42, 2},
      // Within 1e-12 of a half-integer the rule gives -1: index 0, same T.
      {40.5 - 1e-13, 42, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lag);
    // Both start at values that no case expects, so an output left unwritten fails the test.
    int offset = 0, fraction = -5;
    VekPitchFilter_LagPosition(c.lag, &offset, &fraction);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(fraction, c.fraction);
  }
}

TEST(VekPitchAnalysisTest, DecimateSumsTwoAllPassBranches) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1000.0, 1000.0);
  double in[240];
  for (double& v : in)
    v = u(rng);
  // Layout: two memories of the even-sample branch, two of the odd-sample branch, then the last
  // input of the previous block.
  double states[5] = {0.1, -0.2, 0.3, -0.4, 7.0};
  double out[120];
  VekPitchAnalysis_Decimate(in, states, 240, out);
  // Reference: the two branches run one after the other.
  double up0 = 0.1, up1 = -0.2, lo0 = 0.3, lo1 = -0.4;
  // First-order all-pass, y[n] = c x[n] + x[n-1] - c y[n-1], kept in a single memory s. Its gain
  // is one at every frequency, so only the phase differs between the branches.
  auto section = [](double x, double c, double* s) {
    const double y = *s + c * x;
    *s = x - c * y;
    return y;
  };
  for (int n = 0; n < 120; ++n) {
    const double upper = section(section(in[2 * n], 0.0347, &up0), 0.3826, &up1);
    // The odd branch runs one sample late: output n pairs in[2n] with in[2n - 1], and for n = 0
    // that sample is the 7.0 carried in states[4].
    const double lower_in = n == 0 ? 7.0 : in[2 * n - 1];
    const double lower = section(section(lower_in, 0.1544, &lo0), 0.744, &lo1);
    EXPECT_NEAR(out[n], upper + lower, 1e-9) << n;
  }
  EXPECT_EQ(states[4], in[239]);
}

TEST(VekPitchAnalysisTest, CorrelationIsNormalisedByTheEarlierSegment) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  double x[192];
  for (double& v : x)
    v = u(rng);
  double corr[65];
  VekPitchAnalysis_Correlate(x, corr);
  for (int j = 0; j < 65; ++j) {
    // Index j stands for lag j + 8. The earlier segment starts at x[64] for j = 0 and at x[0] for
    // j = 64, so it never reaches before the buffer.
    const double* earlier = x + 72 - (j + 8);
    // The small starting energy keeps the division defined when the earlier segment is all zeros.
    double dot = 0.0, energy = 1e-13;
    for (int n = 0; n < 60; ++n) {
      dot += x[72 + n] * earlier[n];
      energy += earlier[n] * earlier[n];
    }
    EXPECT_NEAR(corr[j], dot / sqrt(energy), 1e-9) << j;
  }
}

TEST(VekPitchAnalysisTest, SilentBlockFallsBackToTheSmallestLags) {
  VekPitchAnalysis state;
  VekPitchAnalysis_Init(&state);
  const double zeros[240] = {0};
  double lags[4];
  VekPitchAnalysis_InitialLags(zeros, 50.0, 0.0, &state, lags);
  for (double lag : lags)
    EXPECT_EQ(lag, 20.0);
}

TEST(VekPitchAnalysisTest, InitStartsFromLagFiftyAndBuildsTheWindow) {
  VekPitchAnalysis state;
  // The fill pattern makes any checked field that Init fails to write show up as a wrong value.
  memset(&state, 0x55, sizeof(state));
  VekPitchAnalysis_Init(&state);
  EXPECT_EQ(state.filter.lag, 50.0);
  EXPECT_EQ(state.filter.gain, 0.0);
  EXPECT_EQ(state.decimated[3], 0.0);
  // sin^2 of an argument rising from about 0 to about pi: small at both
  // ends, peaking past the middle, falling fast at the recent end.
  const double* w = state.weighting.window;
  // With u = 0.5 / 240, the middle of the first sample, this is sin^2(pi (0.3 u + 0.7 u^2)); 57600
  // is 240 squared.
  EXPECT_NEAR(w[0], pow(sin(3.14159265 * (0.3 * 0.5 / 240 + 0.7 * 0.25 / 57600)), 2), 1e-15);
  int top = 0;
  for (int k = 1; k < 240; ++k)
    if (w[k] > w[top])
      top = k;
  EXPECT_GT(top, 130);
  EXPECT_LT(w[239], 0.01);
}

TEST(VekPitchAnalysisTest, GainsAndLagsStayInRangeForAnyInput) {
  std::mt19937 rng(13);
  std::normal_distribution<double> normal(0.0, 3000.0);
  VekPitchAnalysis state;
  VekPitchAnalysis_Init(&state);
  // One state runs through all frames, so noise and pulse trains follow each other and each frame
  // starts from the lag and gain the last one left.
  for (int frame = 0; frame < 40; ++frame) {
    double in[240];
    for (int i = 0; i < 240; ++i) {
      // Noise, loud pulses, and an impulse per frame.
      in[i] = frame % 3 == 0 ? normal(rng) : (i % (20 + frame) == 0 ? 30000.0 : 0.0);
    }
    double lags[4], gains[4];
    VekPitchAnalysis_Analyze(&state, in, lags, gains);
    for (int k = 0; k < 4; ++k) {
      EXPECT_GE(lags[k], 20.0);
      EXPECT_LE(lags[k], 140.0);
      EXPECT_GE(gains[k], 0.0);
      EXPECT_LE(gains[k], 0.45);
    }
    // The next frame's interpolation starts from the last clamped values.
    EXPECT_EQ(state.filter.lag, lags[3]);
    EXPECT_EQ(state.filter.gain, gains[3]);
  }
}

TEST(VekPitchFilterTest, OnlyThePlainFilterAdvancesTheState) {
  VekPitchFilterState state;
  memset(&state, 0, sizeof(state));
  state.lag = 50.0;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // 240 samples of the frame plus 24 beyond it; PreGains filters all 264, Pre only the first 240.
  double in[264];
  for (double& v : in)
    v = u(rng);
  const double lags[4] = {48.0, 49.0, 50.5, 51.0};
  const double gains[4] = {0.2, 0.25, 0.3, 0.3};
  double out[264];
  double d[4][264];
  const VekPitchFilterState before = state;
  VekPitchFilter_PreGains(in, out, d, &state, lags, gains);
  EXPECT_EQ(memcmp(&before, &state, sizeof(state)), 0);
  // The derivative of the output with respect to gain 2, by differences.
  const double h = 1e-6;
  // Only gain 2 moves, so the difference quotient is compared with row 2 of the derivatives.
  double plus[4] = {0.2, 0.25, 0.3 + h, 0.3};
  double out_plus[264], d_plus[4][264];
  VekPitchFilter_PreGains(in, out_plus, d_plus, &state, lags, plus);
  for (int i = 0; i < 264; i += 7)
    EXPECT_NEAR((out_plus[i] - out[i]) / h, d[2][i], 1e-4) << i;

  double plain[240];
  // Must come after both PreGains calls, because this one advances the state and the outputs match
  // only when both modes start from the same state.
  VekPitchFilter_Pre(in, plain, &state, lags, gains);
  for (int i = 0; i < 240; ++i)
    EXPECT_NEAR(plain[i], out[i], 1e-12) << "same filter, plain mode";
  // The state keeps the lag and gain of the last of the four segments.
  EXPECT_EQ(state.lag, 51.0);
  EXPECT_EQ(state.gain, 0.3);
  EXPECT_NE(memcmp(&before.buffer, &state.buffer, sizeof(state.buffer)), 0);
}

TEST(VekHalfBandSplitTest, ConstantInputSettles) {
  VekHalfBandSplit split;
  VekHalfBandSplit_Init(&split);
  float in[480];
  for (float& v : in)
    v = 1000.0f;
  double low[240];
  for (int frame = 0; frame < 40; ++frame)
    VekHalfBandSplit_Split(&split, in, low);
  // Settled to a constant: the pre-filter's zeros sit near DC, and with its
  // rounded coefficients it passes DC at (1 - 1.99997786 + 0.99999994) /
  // (1 - 1.9489596 + 0.9498451), about -32 dB; both all-pass branches
  // pass it unchanged.
  const double dc_gain = (1.0 - (1.9489596 + 0.05101826) + (0.9498451 + 0.05015484)) /
                         (1.0 - 1.9489596 + 0.9498451);
  // Flat across the frame as well as at the right level, which is about 24.9 for an input of 1000.
  EXPECT_NEAR(low[239], low[0], 0.05);
  EXPECT_NEAR(low[239], 1000.0 * dc_gain, 0.1);
  EXPECT_LT(fabs(low[239]), 30.0);
}

TEST(VekHalfBandSplitTest, KeepsTheLowBandAndDropsTheHighOne) {
  VekHalfBandSplit split;
  VekHalfBandSplit_Init(&split);
  // Peak output for a tone of amplitude 1000. Init runs on every call so that one tone's tail
  // can't leak into the next, and the phase counts on over the frames to avoid a jump at their
  // edges.
  auto level = [&split](double hz) {
    VekHalfBandSplit_Init(&split);
    float in[480];
    double low[240];
    double peak = 0.0;
    for (int frame = 0; frame < 10; ++frame) {
      for (int i = 0; i < 480; ++i)
        in[i] = static_cast<float>(1000.0 * sin(2 * M_PI * hz * (480 * frame + i) / 16000.0));
      VekHalfBandSplit_Split(&split, in, low);
      // The first five frames are left out, as they hold the filters' start-up transient.
      if (frame >= 5)
        for (double v : low)
          peak = fmax(peak, fabs(v));
    }
    return peak;
  };
  EXPECT_NEAR(level(500.0), 1000.0, 60.0);
  // The output runs at 8 kHz, so a 6000 Hz tone that was not removed would fold down to 2000 Hz.
  EXPECT_LT(level(6000.0), 50.0);
}

}  // namespace
