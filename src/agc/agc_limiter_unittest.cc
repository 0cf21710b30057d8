/*
 * Checks the limiter's static curve, its timing and its handling of unusual input. A
 * double-precision model with its own envelope and gain is fed the same blocks as the limiter, so
 * the state carried between calls is compared as well as the samples. Other tests read or
 * overwrite the state fields directly. Tests that process audio create their own limiter, so none
 * inherits state from another.
 */
#include "src/agc/agc_limiter.h"

#include <math.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/vek_math.h"

namespace {

// The limiter's rules in double, from their description (the curve's
// pieces with their own coefficients, exact logarithms and powers).
struct LimiterModel {
  double Curve(double e) const {
    if (e <= -6) return 0;
    if (e <= -3) return -0.525 * e - 3.1499996;
    if (e <= -1.5) return -0.78266686 * e - 3.923;
    if (e <= -0.5) return -0.829 * e - 3.9925;
    if (e <= 25.641003) return -0.84399986 * e - 4;
    return -e;
  }
  void Process(const std::vector<float>& x, int rate, std::vector<double>* out) {
    const double r = 320.0 / rate;
    const int k = rate / 1000;
    const double a = pow(2.0, -4.321928 / k), b = pow(2.0, -0.0332456 / k);
    out->resize(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      // Zero has no logarithm, so silence gets a fixed level, close to that of one 16-bit step: 20
      // * log10(1 / 32768) = -90.31.
      const double level = x[i] != 0 ? 20 * log10(fabs(x[i]) / 32768.0) : -90.3;
      envelope = std::max(level, envelope - r);
      const double g = pow(10.0, Curve(envelope) / 20);
      gain = (g <= gain ? a : b) * (gain - g) + g;
      (*out)[i] = x[i] * gain;
    }
  }
  double envelope = -150, gain = 1;
};

TEST(AgcLimiterTest, CurvePiecesJoin) {
  // Here out is the output peak, input plus gain: at -3 the gain is -1.575, which gives -4.575.
  struct Case {
    float e, out;
  };
  const Case cases[] = {{-60, -60}, {-6, -6}, {-3, -4.575f}, {0, -4},
                        {25.641003f, 0}, {40, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e);
    EXPECT_NEAR(c.out, c.e + VekAgcLimiter_CurveGainDb(c.e), 1e-4);
  }
  // Each boundary belongs to the piece below it, so the next float up is already computed by the
  // piece above. The two gains must agree or the gain would jump there.
  for (float e : {-6.0f, -3.0f, -1.5f, -0.5f, 25.641003f}) {
    SCOPED_TRACE(e);
    EXPECT_NEAR(VekAgcLimiter_CurveGainDb(e), VekAgcLimiter_CurveGainDb(nextafterf(e, 100.0f)), 2e-3);
  }
  // Output peaks never fall as input peaks rise.
  for (float e = -20.0f; e < 40.0f; e += 0.01f)
    ASSERT_LE(e + VekAgcLimiter_CurveGainDb(e), e + 0.01f + VekAgcLimiter_CurveGainDb(e + 0.01f) + 1e-5f);
}

TEST(AgcLimiterTest, QuietPeaksPassBitExact) {
  for (int rate : {8000, 16000, 44100, 48000}) {
    SCOPED_TRACE(rate);
    VekAgcLimiter* limiter = VekAgcLimiter_Create();
    ASSERT_NE(nullptr, limiter);
    std::mt19937 rng(rate);
    for (int block = 0; block < 50; ++block) {
      std::vector<int16_t> pcm(rate / 100);
      // The range is -15999 to 15999, and 15999 is about -6.23 dBFS, just under the knee. The
      // inner cast matters: rng() is unsigned, and subtracting from it directly would wrap.
      for (int16_t& s : pcm)
        s = static_cast<int16_t>(static_cast<int>(rng() % 31999) - 15999);
      std::vector<float> x(pcm.size()), y(pcm.size());
      VekMath_Int16ToFloat(x.data(), pcm.data(), static_cast<int>(pcm.size()), 1.0f);
      VekAgcLimiter_Process(limiter, x.data(), rate, static_cast<int>(x.size()), y.data());
      std::vector<int16_t> back(pcm.size());
      VekMath_FloatToInt16(back.data(), y.data(), static_cast<int>(y.size()), 1.0f);
      ASSERT_EQ(pcm, back) << "block " << block;
    }
    // Exact equality is intended: a gain merely close to 1 would mean that quiet input had moved
    // the state.
    EXPECT_EQ(1.0f, limiter->gain);
    VekAgcLimiter_Free(limiter);
  }
}

TEST(AgcLimiterTest, FollowsTheModelThroughStepsAndBursts) {
  // 1000 Hz is the lowest rate that is limited: k is 1, so a single sample covers the whole attack
  // of 19/20.
  for (int rate : {1000, 8000, 16000, 48000}) {
    SCOPED_TRACE(rate);
    VekAgcLimiter* limiter = VekAgcLimiter_Create();
    ASSERT_NE(nullptr, limiter);
    LimiterModel model;
    std::mt19937 rng(rate);
    for (int block = 0; block < 60; ++block) {
      const int n = rate / 100;
      // A cycle of seven blocks: three near full scale, one 20 dB lower, three that can reach
      // about 5 dBFS. The quiet block lasts 10 ms, in which the envelope can fall by at most 3.2
      // dB, so release and renewed attack are both exercised.
      const double amplitude = block % 7 < 3 ? 32767 : (block % 7 == 3 ? 3276 : 60000);
      std::vector<float> x(n);
      // The phase counts samples from the first block, so the sine runs on across block edges.
      for (int i = 0; i < n; ++i)
        x[i] = static_cast<float>(amplitude * sin(0.07 * (block * n + i)) * (0.5 + (rng() % 100) / 200.0));
      std::vector<float> y(n);
      std::vector<double> want;
      VekAgcLimiter_Process(limiter, x.data(), rate, n, y.data());
      model.Process(x, rate, &want);
      // The relative part allows about 0.009 dB of error; the absolute part covers samples near
      // zero.
      for (int i = 0; i < n; ++i)
        ASSERT_NEAR(want[i], y[i], 1e-3 * fabs(want[i]) + 1e-3) << "block " << block << " sample " << i;
      ASSERT_NEAR(model.envelope, limiter->envelope, 1e-2);
    }
    VekAgcLimiter_Free(limiter);
  }
}

TEST(AgcLimiterTest, AttacksInOneMillisecondAndReleasesAtItsSlope) {
  const int rate = 16000;
  VekAgcLimiter* limiter = VekAgcLimiter_Create();
  ASSERT_NE(nullptr, limiter);
  // Exactly 16 samples, the k of this rate, so the first call ends when the attack millisecond
  // does.
  std::vector<float> full(rate / 1000, 32767.0f), out(rate / 1000);
  VekAgcLimiter_Process(limiter, full.data(), rate, rate / 1000, out.data());
  // Target 10^(-4/20) at 0 dBFS; after 1 ms 1/20 of the distance is left.
  const double target = pow(10.0, (-0.84399986 * 20 * log10(32767 / 32768.0) - 4) / 20);
  // The target is about 0.631, so the gain should end near 0.631 + 0.369 / 20 = 0.649.
  EXPECT_NEAR((1 - target) / 20, limiter->gain - target, 1e-4);
  std::vector<float> more(rate / 10, 32767.0f), more_out(rate / 10);
  VekAgcLimiter_Process(limiter, more.data(), rate, rate / 10, more_out.data());
  EXPECT_NEAR(-4.0, 20 * log10(more_out.back() / 32768.0), 0.01);

  // At -20 dBFS the envelope falls 320 / rate dB per sample.
  const float start = limiter->envelope;
  std::vector<float> quiet(160, 3276.8f), quiet_out(160);
  VekAgcLimiter_Process(limiter, quiet.data(), rate, 160, quiet_out.data());
  // 160 samples at 0.02 dB each take off 3.2 dB. The envelope is then still far above -20, so the
  // slope decides it and not the input level.
  EXPECT_NEAR(start - 160 * 320.0f / rate, limiter->envelope, 1e-3);
  // The target has risen to at most about 0.844, but 10 ms of release covers only about a fifth of
  // the distance, which leaves the gain near 0.67.
  EXPECT_LT(limiter->gain, 0.7f);  // recovering slowly
  VekAgcLimiter_Free(limiter);
}

TEST(AgcLimiterTest, SilenceKeepsUnityAndLetsTheEnvelopeFall) {
  VekAgcLimiter* limiter = VekAgcLimiter_Create();
  ASSERT_NE(nullptr, limiter);
  // The output starts at 1 so that the zeros expected below must have been written by the call.
  std::vector<float> zeros(480, 0.0f), out(480, 1.0f);
  VekAgcLimiter_Process(limiter, zeros.data(), 48000, 480, out.data());
  EXPECT_EQ(std::vector<float>(480, 0.0f), out);
  EXPECT_EQ(1.0f, limiter->gain);
  // Silence measures -90.3, above the initial -150, so the first sample lifts the envelope to that
  // level and it stays there.
  EXPECT_NEAR(-90.3f, limiter->envelope, 1e-4);
  VekAgcLimiter_Free(limiter);
}

TEST(AgcLimiterTest, NonFiniteGainIsRepaired) {
  for (float bad : {NAN, INFINITY, -INFINITY}) {
    SCOPED_TRACE(bad);
    VekAgcLimiter* limiter = VekAgcLimiter_Create();
    ASSERT_NE(nullptr, limiter);
    limiter->gain = bad;
    // 20000 is about -4.3 dBFS, above the knee, so a working gain would reduce it. Unchanged
    // output therefore shows that the repair bypassed the block, and the second call shows
    // limiting resume from 1.
    std::vector<float> x(160, 20000.0f), y(160);
    VekAgcLimiter_Process(limiter, x.data(), 16000, 160, y.data());
    EXPECT_EQ(x, y);
    EXPECT_EQ(1.0f, limiter->gain);
    VekAgcLimiter_Process(limiter, x.data(), 16000, 160, y.data());
    EXPECT_TRUE(std::isfinite(y.back()));
    EXPECT_LT(y.back(), 20000.0f);
    VekAgcLimiter_Free(limiter);
  }
}

TEST(AgcLimiterTest, BadArgumentsLeaveSamplesAlone) {
  VekAgcLimiter* limiter = VekAgcLimiter_Create();
  ASSERT_NE(nullptr, limiter);
  std::vector<float> x(100, 32767.0f), y(100, 0.0f);
  // All three rates give k <= 0 after integer division, which selects the plain copy.
  for (int rate : {999, 0, -16000}) {
    VekAgcLimiter_Process(limiter, x.data(), rate, 100, y.data());
    EXPECT_EQ(x, y);
  }
  VekAgcLimiter_Process(limiter, x.data(), 16000, 0, y.data());
  VekAgcLimiter_Process(nullptr, x.data(), 16000, 100, y.data());
  VekAgcLimiter_Process(limiter, nullptr, 16000, 100, y.data());
  // Neither the copied nor the rejected calls may touch the state, so it still holds its creation
  // values.
  EXPECT_EQ(1.0f, limiter->gain);
  EXPECT_EQ(-150.0f, limiter->envelope);
  // Only the state is checked, because NaN times the gain stays NaN in the output. fmaxf returns
  // its other argument when one is NaN, which keeps such a level out of the envelope.
  std::vector<float> nan_in(100, NAN);
  VekAgcLimiter_Process(limiter, nan_in.data(), 16000, 100, y.data());
  EXPECT_TRUE(std::isfinite(limiter->gain));
  EXPECT_TRUE(std::isfinite(limiter->envelope));
  VekAgcLimiter_Reset(nullptr);
  VekAgcLimiter_Free(nullptr);
  VekAgcLimiter_Free(limiter);
}

}  // namespace
