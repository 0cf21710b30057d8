/*
 * Runs the tracker beside FloorModel, a plain double version of the same rules, and asserts that
 * results, presence and floor agree frame by frame over random spectra. The other tests feed
 * constant spectra whose outcome can be worked out by hand: the floor falling and restarting,
 * presence stepping up, one bin, rejected arguments and reset. They read the tracker's fields
 * directly, so a change of the struct's layout or start values shows up here. Each tracker is fed
 * through only one of the two updates, because these use different windows over the same counter.
 */
#include "src/echo_support/noise_floor.h"

#include <math.h>

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The tracker's rules in double, written from their description.
struct FloorModel {
  // T starts at 100 as well, so the first restart still takes a minimum of at most 100. With
  // louder input the floor can rise above 100 only at the second restart.
  explicit FloorModel(int bins)
      : s(bins, 100.0), m(bins, 100.0), t(bins, 100.0), presence(bins, 0.0) {}

  // Shared first half of both updates; the callers read s and m of the current frame, so it has to
  // run before anything else they do.
  void Common(const std::vector<float>& p, int n, int window) {
    // S moves halfway to the new power: from 100 with power 1 it goes to 50.5, then 25.75. The
    // cast rounds S to float in each frame, which keeps the model close enough for the
    // ASSERT_FLOAT_EQ on the floor.
    for (int i = 0; i < n; ++i)
      s[i] = static_cast<float>((s[i] + p[i]) * 0.5);
    ++counter;
    // The counter is raised first, so with a window of 200 the restarts fall on updates 200, 400
    // and so on, not on the first one.
    const bool restart = counter % window == 0;
    for (int i = 0; i < n; ++i) {
      if (restart) {
        // m must read t before t is overwritten: t holds the minimum since the last restart, and
        // from here on it collects the next window.
        m[i] = std::min(t[i], s[i]);
        t[i] = s[i];
      } else {
        m[i] = std::min(m[i], s[i]);
        t[i] = std::min(t[i], s[i]);
      }
    }
  }

  double Relative(const std::vector<float>& p, int n) {
    Common(p, n, 200);
    std::vector<double> sorted(m.begin(), m.begin() + n);
    std::sort(sorted.begin(), sorted.end());
    // Index n / 2 is the middle value for odd n (128 of 257) and the upper of the two middle ones
    // for even n (4 of 8). The level starts at 0 and takes in a tenth of the median per frame.
    noise = 0.9 * noise + 0.1 * sorted[n / 2];
    double sum = 0;
    for (int i = 0; i < n; ++i) {
      // The ratio S / M is scaled so that 100 times the floor counts as full presence, then
      // averaged with the old value. The 0.1 keeps a floor near zero from blowing up the ratio.
      presence[i] = (std::min(0.01 * s[i] / std::max(m[i], 0.1), 1.0) + presence[i]) * 0.5;
      sum += s[i];
    }
    // On the first frame with power 1 in each bin, S and the median are 50.5 and the noise is
    // 5.05, so the result is 0.01 * 50.5 / 5.05 = 0.1.
    return std::min(0.01 * sum / std::max(noise, 0.1) / n, 1.0);
  }

  double HighSnr(const std::vector<float>& p, int n) {
    Common(p, n, 50);
    double mean = 0;
    for (int i = 0; i < n; ++i)
      mean += p[i];
    // The frame's mean power in units of 512 scales the test below: at a mean of 512 a bin needs S
    // above 20 times its floor, at 1024 above 10 times.
    const double f = mean / n / 512.0;
    // Integer division gives 240 of 320 bins; the lower limit of 1 covers n = 1, where it gives 0.
    // Bins from c upwards keep the presence they had.
    const int c = std::max(n * 6000 / 8000, 1);
    double sum = 0;
    for (int i = 0; i < c; ++i) {
      presence[i] = 0.5 * presence[i] + (f * s[i] / std::max(m[i], 0.1) > 20 ? 0.5 : 0.0);
      sum += presence[i];
    }
    return sum / c;
  }

  std::vector<double> s, m, t, presence;
  double noise = 0;
  int counter = 0;
};

// Exponentially distributed values with mean scale, the distribution that the power of Gaussian
// noise has in a bin.
std::vector<float> RandomSpectrum(std::mt19937* rng, int n, double scale) {
  std::vector<float> p(n);
  std::exponential_distribution<float> power(1.0f);
  for (float& v : p)
    v = static_cast<float>(scale) * power(*rng);
  return p;
}

TEST(NoiseFloorTest, UpdatesFollowTheModelOverRandomSpectra) {
  struct Case {
    int bins;
    bool relative;
  };
  const Case cases[] = {{257, true}, {513, true}, {65, false}, {257, false}, {320, false}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bins=" << c.bins << " relative=" << c.relative);
    std::mt19937 rng(c.bins);
    VekNoiseFloor* tracker = VekNoiseFloor_Create(c.bins);
    ASSERT_NE(nullptr, tracker);
    FloorModel model(c.bins);
    std::vector<float> presence(c.bins);
    // 450 frames take in two restarts of the 200-frame window and nine of the 50-frame one.
    for (int frame = 0; frame < 450; ++frame) {
      // Noise with bursts of a louder signal, so floors restart and rise.
      const double scale = (frame / 60) % 2 ? 2000.0 : 30.0;
      const std::vector<float> p = RandomSpectrum(&rng, c.bins, scale);
      const float got = c.relative ? VekNoiseFloor_UpdateRelativeLevel(tracker, p.data(), c.bins)
                                   : VekNoiseFloor_UpdateHighSnrFraction(tracker, p.data(), c.bins);
      const double want = c.relative ? model.Relative(p, c.bins) : model.HighSnr(p, c.bins);
      ASSERT_TRUE(std::isfinite(got)) << "frame " << frame;
      ASSERT_NEAR(want, got, 1e-5 + 1e-5 * fabs(want)) << "frame " << frame;
      ASSERT_EQ(0, VekNoiseFloor_GetPresence(tracker, presence.data(), c.bins));
      for (int i = 0; i < c.bins; ++i) {
        ASSERT_NEAR(model.presence[i], presence[i], 1e-5) << "frame " << frame << " bin " << i;
        ASSERT_FLOAT_EQ(static_cast<float>(model.m[i]), tracker->floor[i]);
      }
    }
    VekNoiseFloor_Free(tracker);
  }
}

TEST(NoiseFloorTest, FloorFollowsSpectrumDownAndRestartsAtTheWindow) {
  VekNoiseFloor* tracker = VekNoiseFloor_Create(8);
  ASSERT_NE(nullptr, tracker);
  std::vector<float> ones(8, 1.0f), loud(8, 50.0f);
  float previous = 100.0f;
  // Inside a window the floor may only fall or stay, even when the input turns loud after frame
  // 150.
  for (int frame = 1; frame <= 199; ++frame) {
    VekNoiseFloor_UpdateRelativeLevel(tracker, frame > 150 ? loud.data() : ones.data(), 8);
    ASSERT_LE(tracker->floor[3], previous) << "frame " << frame;
    previous = tracker->floor[3];
  }
  EXPECT_NEAR(1.0f, tracker->floor[3], 1e-6);
  // Frame 200 restarts from the minimum since the last restart (still 1),
  // then frame 400 lets it rise to the loud level.
  VekNoiseFloor_UpdateRelativeLevel(tracker, loud.data(), 8);
  EXPECT_NEAR(1.0f, tracker->floor[3], 1e-6);
  // Frame 200 set T to about 50, so nothing of the quiet stretch is left when frame 400 takes its
  // minimum.
  for (int frame = 201; frame <= 400; ++frame)
    VekNoiseFloor_UpdateRelativeLevel(tracker, loud.data(), 8);
  EXPECT_NEAR(50.0f, tracker->floor[3], 1e-3);
  VekNoiseFloor_Free(tracker);
}

TEST(NoiseFloorTest, HighSnrPresenceStepsTowardsOneBelowSixKilohertz) {
  VekNoiseFloor* tracker = VekNoiseFloor_Create(320);
  ASSERT_NE(nullptr, tracker);
  // Settle S and M at 512, then a bin 30 times louder (mean still ~512).
  std::vector<float> flat(320, 512.0f);
  // S climbs from 100 to 512 while the floor stays at 100. The 44 updates of this test end before
  // the restart at 50.
  for (int i = 0; i < 40; ++i)
    VekNoiseFloor_UpdateHighSnrFraction(tracker, flat.data(), 320);
  std::vector<float> p = flat;
  // The two loud bins raise the mean to 704, a factor of 1.375. S of bin 10 is 15872 after one
  // step, far over the threshold, while a flat bin reaches only 1.375 * 512 / 100 = 7.04.
  p[10] = 512.0f * 61.0f;  // S goes to about 30 times the floor
  p[300] = 512.0f * 61.0f;  // above 6 kHz: never evaluated
  std::vector<float> presence(320);
  // Each step halves the distance to 1, giving 1 - 1/2^k after k frames.
  const float expected[] = {0.5f, 0.75f, 0.875f, 0.9375f};
  for (int step = 0; step < 4; ++step) {
    VekNoiseFloor_UpdateHighSnrFraction(tracker, p.data(), 320);
    VekNoiseFloor_GetPresence(tracker, presence.data(), 320);
    EXPECT_FLOAT_EQ(expected[step], presence[10]) << "step " << step;
    EXPECT_EQ(0.0f, presence[300]);
    EXPECT_EQ(0.0f, presence[9]);
  }
  VekNoiseFloor_Free(tracker);
}

// One bin covers no bin below 6 kHz by integer division; the fraction
// still counts that one bin rather than dividing by zero.
TEST(NoiseFloorTest, OneBinHighSnrFractionIsFinite) {
  VekNoiseFloor* tracker = VekNoiseFloor_Create(1);
  ASSERT_NE(nullptr, tracker);
  const float p = 1e6f;
  float share = 0.0f;
  // The bin passes the threshold in all five updates, so by the model's rules the share ends at 1
  // - 1/32 = 0.96875.
  for (int i = 0; i < 5; ++i)
    share = VekNoiseFloor_UpdateHighSnrFraction(tracker, &p, 1);
  EXPECT_TRUE(std::isfinite(share));
  EXPECT_GE(share, 0.0f);
  EXPECT_LE(share, 1.0f);
  VekNoiseFloor_Free(tracker);
}

TEST(NoiseFloorTest, BadArgumentsChangeNothing) {
  EXPECT_EQ(nullptr, VekNoiseFloor_Create(0));
  EXPECT_EQ(nullptr, VekNoiseFloor_Create(514));
  std::vector<float> p(600, 1.0f), presence(8, -1.0f);
  EXPECT_EQ(0.0f, VekNoiseFloor_UpdateRelativeLevel(nullptr, p.data(), 8));
  EXPECT_EQ(0.0f, VekNoiseFloor_UpdateHighSnrFraction(nullptr, p.data(), 8));
  EXPECT_EQ(-1, VekNoiseFloor_GetPresence(nullptr, presence.data(), 8));
  VekNoiseFloor* tracker = VekNoiseFloor_Create(8);
  ASSERT_NE(nullptr, tracker);
  // The limit is the tracker's own 8 bins, not the 600 values available in p.
  EXPECT_EQ(0.0f, VekNoiseFloor_UpdateRelativeLevel(tracker, p.data(), 9));
  EXPECT_EQ(0.0f, VekNoiseFloor_UpdateHighSnrFraction(tracker, p.data(), 0));
  EXPECT_EQ(0.0f, VekNoiseFloor_UpdateHighSnrFraction(tracker, nullptr, 8));
  // A counter still at 0 and S still at 100 show that the rejected calls returned before touching
  // any state.
  EXPECT_EQ(0, tracker->frame_counter);
  EXPECT_EQ(100.0f, tracker->smoothed[0]);
  VekNoiseFloor_Reset(nullptr);
  VekNoiseFloor_Free(nullptr);
  VekNoiseFloor_Free(tracker);
}

TEST(NoiseFloorTest, ResetKeepsTheNoiseLevel) {
  VekNoiseFloor* tracker = VekNoiseFloor_Create(16);
  ASSERT_NE(nullptr, tracker);
  std::vector<float> p(16, 7.0f);
  for (int i = 0; i < 30; ++i)
    VekNoiseFloor_UpdateRelativeLevel(tracker, p.data(), 16);
  // Already the first update makes the level positive: S and the floor are 53.5, and a tenth of
  // the median is 5.35.
  const float noise = tracker->noise_level;
  EXPECT_GT(noise, 0.0f);
  VekNoiseFloor_Reset(tracker);
  EXPECT_EQ(noise, tracker->noise_level);
  EXPECT_EQ(0, tracker->frame_counter);
  EXPECT_EQ(100.0f, tracker->floor[15]);
  EXPECT_EQ(0.0f, tracker->presence[15]);
  VekNoiseFloor_Free(tracker);
}

}  // namespace
