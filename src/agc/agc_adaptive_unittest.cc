#include "src/agc/agc_adaptive.h"

#include <math.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/test/log_capture.h"
#include "src/common/vek_log.h"
#include "src/common/vek_math.h"

namespace {

constexpr int kRate = 16000;
constexpr int kBlock = 160;  // 10 ms

// A steady tone whose RMS sits at |rms_db| dBFS (peaks clipped to 16 bits).
std::vector<int16_t> Tone(double rms_db, int frames, int channels, int* phase) {
  const double amplitude = 32768 * pow(10.0, rms_db / 20) * sqrt(2.0);
  std::vector<int16_t> x(frames * channels);
  for (int i = 0; i < frames; ++i, ++*phase)
    for (int c = 0; c < channels; ++c)
      x[i * channels + c] = static_cast<int16_t>(
          std::max(-32768.0, std::min(32767.0, amplitude * sin(0.13 * *phase))));
  return x;
}

struct AgcDeleter {
  void operator()(VekAgcAdaptive* agc) const { VekAgcAdaptive_Free(agc); }
};
using AgcPtr = std::unique_ptr<VekAgcAdaptive, AgcDeleter>;

AgcPtr MakeAgc(int level) {
  AgcPtr agc(VekAgcAdaptive_Create());
  if (agc)
    VekAgcAdaptive_SetLevel(agc.get(), level);
  return agc;
}

double GainDb(const VekAgcAdaptive* agc) { return 20 * log10(agc->gain); }

TEST(AgcAdaptiveTest, PresetsLoadExactly) {
  struct Case {
    int level;
    float upper, lower, max_db, min_db, threshold, hold_off;
    int window;
  };
  const Case cases[] = {{0, -9, -12, 4, -6, 100, 60, 210},
                        {1, -5.5f, -9, 16, -8, 100, 60, 210},
                        {2, -4, -8, 10, 0, 30, 20, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    AgcPtr agc(VekAgcAdaptive_Create());
    ASSERT_TRUE(agc);
    EXPECT_EQ(-1, VekAgcAdaptive_GetLevel(agc.get()));
    ASSERT_EQ(0, VekAgcAdaptive_SetLevel(agc.get(), c.level));
    EXPECT_EQ(c.level, VekAgcAdaptive_GetLevel(agc.get()));
    EXPECT_EQ(c.upper, agc->upper_target);
    EXPECT_EQ(c.lower, agc->lower_target);
    EXPECT_NEAR(c.max_db, 20 * log10(agc->max_gain), 1e-5);
    EXPECT_NEAR(c.min_db, 20 * log10(agc->min_gain), 1e-5);
    EXPECT_EQ(c.threshold, agc->up_threshold);
    EXPECT_EQ(c.hold_off, agc->up_hold_off);
    EXPECT_EQ(0.0f, agc->down_hold_off);
    EXPECT_EQ(8.0f, agc->down_threshold);
    EXPECT_EQ(c.window, agc->tracker.capacity);
    EXPECT_EQ(0.53f, agc->up_factor);
    EXPECT_EQ(-0.45f, agc->down_factor);
  }
  // Other levels are stored but load nothing.
  AgcPtr agc = MakeAgc(1);
  ASSERT_TRUE(agc);
  EXPECT_EQ(0, VekAgcAdaptive_SetLevel(agc.get(), 7));
  EXPECT_EQ(7, VekAgcAdaptive_GetLevel(agc.get()));
  EXPECT_EQ(-5.5f, agc->upper_target);
}

// Quiet speech at -30 dBFS, preset 1: increases of 0.53 x 6.4 dB; the first
// two apply as soon as the credit is earned, later ones after more than 60
// calls since the last change; never past 16 dB.
TEST(AgcAdaptiveTest, QuietSpeechRisesInSteps) {
  AgcPtr agc = MakeAgc(1);
  ASSERT_TRUE(agc);
  int phase = 0;
  std::vector<int> change_calls;
  std::vector<double> steps;
  double last = 0;
  for (int call = 0; call < 1500; ++call) {
    VekAgcAdaptive_SetVoiceProbability(agc.get(), 0.9f);
    std::vector<int16_t> x = Tone(-30, kBlock, 1, &phase);
    ASSERT_EQ(0, update_gain(agc.get(), x.data(), kRate, 1, kBlock));
    const double now = GainDb(agc.get());
    if (fabs(now - last) > 1e-3) {
      change_calls.push_back(call);
      steps.push_back(now - last);
      last = now;
    }
  }
  ASSERT_GE(change_calls.size(), 4u);
  // Credit: 10 calls to speech, then +5 per call (the held level is far
  // below -18): 100 after call 29. The second increase needs 20 calls more.
  EXPECT_EQ(29, change_calls[0]);
  EXPECT_EQ(49, change_calls[1]);
  EXPECT_NEAR(0.53 * 6.4, steps[0], 1e-3);
  EXPECT_NEAR(0.53 * 6.4, steps[1], 1e-3);
  // Later steps shrink as the measured (gained) level nears the band.
  for (size_t i = 2; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(change_calls[i] - change_calls[i - 1], 60);
    EXPECT_LE(steps[i], steps[i - 1] + 1e-3);
    if (i + 1 < steps.size()) {
      const double c = steps[i] / 0.53;
      EXPECT_TRUE(fabs(c - 6.4) < 1e-3 || fabs(c - 4.8) < 1e-3 || fabs(c - 3.2) < 1e-3 ||
                  fabs(c - 1.6) < 1e-3) << steps[i];
    }
  }
  EXPECT_NEAR(16.0, GainDb(agc.get()), 1e-4);  // the last step stops at the limit
}

// Loud input at L = -3 dBFS, preset 0: the down credit grows by 3 per call
// (peaks above -2 dBFS) and every time it reaches 8 the gain drops by 2 dB,
// down to the preset's -6 dB.
TEST(AgcAdaptiveTest, LoudInputFallsFast) {
  AgcPtr agc = MakeAgc(0);
  ASSERT_TRUE(agc);
  VekAgcAdaptive_SetGain(agc.get(), 0.0f);
  int phase = 0;
  std::vector<double> gains;
  for (int call = 0; call < 40; ++call) {
    VekAgcAdaptive_SetVoiceProbability(agc.get(), 0.0f);
    std::vector<int16_t> x = Tone(-3, kBlock, 1, &phase);
    ASSERT_EQ(0, update_gain(agc.get(), x.data(), kRate, 1, kBlock));
    gains.push_back(GainDb(agc.get()));
  }
  EXPECT_NEAR(0.0, gains[1], 1e-4);
  EXPECT_NEAR(-2.0, gains[2], 1e-3);  // credit 3, 6, 9 >= 8
  int steps = 0;
  for (size_t i = 3; i < gains.size(); ++i) {
    if (fabs(gains[i] - gains[i - 1]) > 1e-4) {
      ++steps;
      EXPECT_NEAR(-2.0, gains[i] - gains[i - 1], 1e-3) << i;
    }
  }
  EXPECT_EQ(2, steps);
  EXPECT_NEAR(-6.0, gains.back(), 1e-3);
}

// A level just over the band steps down by the fixed -0.72 dB: the distance
// to the band's top plus 1.5 dB is smaller than that.
TEST(AgcAdaptiveTest, SlightlyLoudInputStepsDownByTheFixedStep) {
  AgcPtr agc = MakeAgc(0);
  ASSERT_TRUE(agc);
  int phase = 0;
  double first_step = 0;
  int first_call = -1;
  for (int call = 0; call < 40 && first_call < 0; ++call) {
    VekAgcAdaptive_SetVoiceProbability(agc.get(), 0.0f);
    std::vector<int16_t> x = Tone(-11, kBlock, 1, &phase);  // peaks near -8 dBFS
    ASSERT_EQ(0, update_gain(agc.get(), x.data(), kRate, 1, kBlock));
    if (fabs(GainDb(agc.get())) > 1e-4) {
      first_step = GainDb(agc.get());
      first_call = call;
    }
  }
  EXPECT_EQ(7, first_call);  // the down credit grows by 1 and reaches 8
  EXPECT_NEAR(-0.72, first_step, 1e-4);
}

TEST(AgcAdaptiveTest, InBandLevelChangesNothing) {
  AgcPtr agc = MakeAgc(1);
  ASSERT_TRUE(agc);
  int phase = 0;
  for (int call = 0; call < 400; ++call) {
    VekAgcAdaptive_SetVoiceProbability(agc.get(), 0.95f);
    std::vector<int16_t> x = Tone(-10, kBlock, 1, &phase);  // level near -7
    ASSERT_EQ(0, update_gain(agc.get(), x.data(), kRate, 1, kBlock));
    ASSERT_EQ(1.0f, agc->gain) << call;
    ASSERT_EQ(0.0f, agc->up_credit);
    ASSERT_EQ(0.0f, agc->down_credit);
  }
}

TEST(AgcAdaptiveTest, LongSilenceOfTheDetectorClearsTheUpCredit) {
  AgcPtr agc = MakeAgc(1);
  ASSERT_TRUE(agc);
  int phase = 0;
  // Credit earned during speech, short of an increase.
  for (int call = 0; call < 18; ++call) {
    VekAgcAdaptive_SetVoiceProbability(agc.get(), 0.9f);
    std::vector<int16_t> x = Tone(-30, kBlock, 1, &phase);
    update_gain(agc.get(), x.data(), kRate, 1, kBlock);
  }
  // Speech lasts 10 more calls after the detector stops.
  for (int call = 0; call < 11; ++call) {
    VekAgcAdaptive_SetVoiceProbability(agc.get(), 0.1f);
    std::vector<int16_t> x = Tone(-30, kBlock, 1, &phase);
    update_gain(agc.get(), x.data(), kRate, 1, kBlock);
  }
  EXPECT_EQ(0, agc->speech);
  EXPECT_EQ(90.0f, agc->up_credit);
  const float credit = agc->up_credit;
  // Without speech the credit neither grows nor shrinks (boost without
  // speech adds 0) until 501 calls have passed.
  int call = 0;
  for (; agc->calls_since_speech < 500; ++call) {
    VekAgcAdaptive_SetVoiceProbability(agc.get(), 0.1f);
    std::vector<int16_t> x = Tone(-30, kBlock, 1, &phase);
    update_gain(agc.get(), x.data(), kRate, 1, kBlock);
    ASSERT_EQ(credit, agc->up_credit) << call;
  }
  VekAgcAdaptive_SetVoiceProbability(agc.get(), 0.1f);
  std::vector<int16_t> x = Tone(-30, kBlock, 1, &phase);
  update_gain(agc.get(), x.data(), kRate, 1, kBlock);
  EXPECT_EQ(501, agc->calls_since_speech);
  EXPECT_EQ(0.0f, agc->up_credit);
}

TEST(AgcAdaptiveTest, SetGainActsOnlyBeforeTheFirstCall) {
  AgcPtr agc = MakeAgc(1);
  ASSERT_TRUE(agc);
  VekAgcAdaptive_SetGain(agc.get(), 6.0f);
  EXPECT_NEAR(6.0, VekAgcAdaptive_GetGainDb(agc.get()), 1e-3);
  VekAgcAdaptive_SetGain(agc.get(), NAN);
  VekAgcAdaptive_SetGain(agc.get(), 1e6f);
  EXPECT_NEAR(6.0, VekAgcAdaptive_GetGainDb(agc.get()), 1e-3);
  // The first block ramps from the previous gain (1) to 2 over its first
  // half; quiet input leaves the limiter at unity.
  std::vector<int16_t> x(kBlock, 1000);
  ASSERT_EQ(0, update_gain(agc.get(), x.data(), kRate, 1, kBlock));
  const double g = pow(10.0, 6.0 / 20);
  for (int i = 0; i < kBlock; ++i) {
    const double scale = i < kBlock / 2 ? 1 + (g - 1) * i / (kBlock / 2) : g;
    ASSERT_NEAR(1000 * scale, x[i], 1.0) << i;
  }
  VekAgcAdaptive_SetGain(agc.get(), -3.0f);
  EXPECT_NE(-3.0, round(VekAgcAdaptive_GetGainDb(agc.get())));
  VekAgcAdaptive_Reset(agc.get());
  EXPECT_NEAR(0.0f, VekAgcAdaptive_GetGainDb(agc.get()), 1e-5);
  VekAgcAdaptive_SetGain(agc.get(), -3.0f);
  EXPECT_NEAR(-3.0, VekAgcAdaptive_GetGainDb(agc.get()), 1e-3);
  EXPECT_EQ(0.0f, VekAgcAdaptive_GetGainDb(nullptr));
}

// Peaks over 32767 after the limiter are scaled from the first sign change
// on, so the waveform keeps no step inside a half wave.
TEST(AgcAdaptiveTest, OverflowIsRescaledFromTheFirstSignChange) {
  std::vector<int16_t> x(160);
  for (int i = 0; i < 160; ++i)
    x[i] = static_cast<int16_t>(30000 * sin(0.3 * i + 0.5));
  const float gain = 4.0f;
  // The expected samples, from the limiter the AGC runs.
  VekAgcLimiter* limiter = VekAgcLimiter_Create();
  ASSERT_NE(nullptr, limiter);
  std::vector<float> f(160);
  for (int i = 0; i < 160; ++i)
    f[i] = x[i] * gain;
  VekAgcLimiter_Process(limiter, f.data(), kRate, 160, f.data());
  double peak = 0;
  for (float v : f)
    peak = std::max(peak, fabs(static_cast<double>(v)));
  ASSERT_GT(peak, 32767);
  const double scale = 32767 / (peak + 1e-10);
  bool flipped = false;
  std::vector<int> expected(160);
  double last = 0;
  for (int i = 0; i < 160; ++i) {
    if ((last < 0 && f[i] > 0) || (last > 0 && f[i] < 0))
      flipped = true;
    const double v = flipped ? f[i] * scale : f[i];
    expected[i] = static_cast<int>(std::max(-32768.0, std::min(32767.0, v)));
    last = v;
  }
  VekAgcLimiter_Reset(limiter);
  VekAgcAdaptive_ApplyGain(limiter, x.data(), 160, kRate, gain, gain);
  for (int i = 0; i < 160; ++i)
    ASSERT_NEAR(expected[i], x[i], 1) << i;
  VekAgcLimiter_Free(limiter);
}

TEST(AgcAdaptiveTest, LargeChangesAreLoggedOnce) {
  VekLogCapture log;
  AgcPtr agc = MakeAgc(1);
  ASSERT_TRUE(agc);
  int phase = 0;
  for (int call = 0; call < 50; ++call) {
    VekAgcAdaptive_SetVoiceProbability(agc.get(), 0.9f);
    std::vector<int16_t> x = Tone(-30, kBlock, 1, &phase);
    update_gain(agc.get(), x.data(), kRate, 1, kBlock);
  }
  // Two steps of 3.392 dB: the second crosses 4 dB at call 49.
  const std::vector<VekLogLine> lines = log.Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(kVekLogGainChanged, lines[0].level);
  EXPECT_EQ("agc: pts 490 ms, gain changed to 6 db", lines[0].text);
}

TEST(AgcAdaptiveTest, StereoLimitsEachChannelOnItsOwn) {
  AgcPtr agc = MakeAgc(2);
  ASSERT_TRUE(agc);
  int phase = 0;
  for (int call = 0; call < 20; ++call) {
    std::vector<int16_t> x(2 * kBlock);
    for (int i = 0; i < kBlock; ++i, ++phase) {
      x[2 * i] = static_cast<int16_t>(32000 * sin(0.2 * phase));
      x[2 * i + 1] = static_cast<int16_t>(2000 * sin(0.05 * phase));
    }
    const std::vector<int16_t> in = x;
    const float gain = agc->gain, previous = agc->previous_gain;
    ASSERT_EQ(0, update_gain(agc.get(), x.data(), kRate, 2, kBlock));
    for (int i = 0; i < kBlock; ++i) {
      // The quiet right channel gets the plain gain, the loud left is limited.
      const int h = kBlock / 2;
      const float g = i < h && fabsf(gain - previous) > 1e-10f
                          ? previous + (gain - previous) * i / h : gain;
      ASSERT_NEAR(in[2 * i + 1] * g, x[2 * i + 1], 1.0) << "call " << call << " sample " << i;
    }
  }
  EXPECT_LT(agc->limiters[0]->gain, 0.95f);
  EXPECT_EQ(1.0f, agc->limiters[1]->gain);
}

TEST(AgcAdaptiveTest, BadInputIsRefusedOrOnlyAnalysed) {
  AgcPtr none(VekAgcAdaptive_Create());
  ASSERT_TRUE(none);
  std::vector<int16_t> x(1922, 20000);
  EXPECT_EQ(-1, update_gain(none.get(), x.data(), kRate, 1, kBlock));  // no preset
  AgcPtr agc = MakeAgc(0);
  ASSERT_TRUE(agc);
  EXPECT_EQ(-1, update_gain(agc.get(), x.data(), kRate, 1, 1921));
  EXPECT_EQ(-1, update_gain(agc.get(), x.data(), kRate, 2, 961));
  EXPECT_EQ(-1, update_gain(agc.get(), x.data(), kRate, 1, 0));
  EXPECT_EQ(-1, update_gain(agc.get(), x.data(), kRate, 0, 160));
  EXPECT_EQ(-1, update_gain(agc.get(), nullptr, kRate, 1, 160));
  EXPECT_EQ(-1, update_gain(nullptr, x.data(), kRate, 1, 160));
  EXPECT_EQ(std::vector<int16_t>(1922, 20000), x);
  EXPECT_EQ(0, agc->call_counter);
  // Three channels: analysed (the gain falls for loud input) but untouched.
  for (int call = 0; call < 10; ++call)
    EXPECT_EQ(0, update_gain(agc.get(), x.data(), kRate, 3, 160));
  EXPECT_EQ(std::vector<int16_t>(1922, 20000), x);
  EXPECT_LT(agc->gain, 1.0f);
  EXPECT_EQ(10, agc->call_counter);
  // NaN and out-of-range probabilities; silence, full scale, low rates.
  for (float p : {NAN, -INFINITY, INFINITY, 5.0f, -1.0f}) {
    VekAgcAdaptive_SetVoiceProbability(agc.get(), p);
    std::vector<int16_t> full(160, 32767), silent(160, 0);
    EXPECT_EQ(0, update_gain(agc.get(), full.data(), 500, 1, 160));
    EXPECT_EQ(0, update_gain(agc.get(), silent.data(), kRate, 1, 160));
    EXPECT_EQ(std::vector<int16_t>(160, 0), silent);
    EXPECT_TRUE(std::isfinite(agc->gain));
  }
  VekAgcAdaptive_SetVoiceProbability(nullptr, 1.0f);
  VekAgcAdaptive_SetGain(nullptr, 1.0f);
  VekAgcAdaptive_Reset(nullptr);
  EXPECT_EQ(-1, VekAgcAdaptive_SetLevel(nullptr, 1));
  VekAgcAdaptive_Free(nullptr);
}

TEST(AgcAdaptiveTest, LevelTrackerHoldsTheWindowPeak) {
  VekAgcLevelTracker tracker = {};
  ASSERT_EQ(0, VekAgcLevelTracker_SetCapacity(&tracker, 3));
  EXPECT_EQ(-90.0f, tracker.held);
  ASSERT_EQ(0, VekAgcLevelTracker_SetCapacity(&tracker, 2));
  EXPECT_EQ(3, tracker.allocated);  // never shrinks
  EXPECT_EQ(-1, VekAgcLevelTracker_SetCapacity(&tracker, -1));
  free(tracker.values);
}

}  // namespace
