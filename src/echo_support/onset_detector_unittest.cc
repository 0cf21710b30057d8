/*
 * Checks the detector against OnsetModel, a double version of its rules, and then its arming,
 * latch, count clearing and handling of odd samples one at a time. The random test compares the
 * two counters after each block as well as the result, so a difference shows in the block where it
 * arises and not only when the latch is late. Some tests set or read the struct's fields directly,
 * so they depend on the field names and reset values.
 */
#include "src/echo_support/onset_detector.h"

#include <math.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The detector's rules in double, written from their description.
struct OnsetModel {
  // Works in the detector's order: block statistics, arming, per-sample followers, counters,
  // latch. The order matters because an unarmed block must leave p, e and f alone.
  int Process(const std::vector<float>& x) {
    const int n = static_cast<int>(x.size());
    long peak = 0, sum = 0;
    for (float v : x) {
      peak = std::max(peak, static_cast<long>(v));
      // Truncated after each addition, as the detector does, since the mean is compared with a
      // hard limit of 200.
      sum = static_cast<long>(sum + fabs(v));
    }
    const long mean = n > 0 ? sum / n : 0;
    const bool weak = n < 1 || mean < 200;
    if (!armed) {
      if (!(peak >= 1000 && mean >= 200))
        return 0;
      armed = true;
    }
    int active_count = 0;
    for (float s : x) {
      const double v = fabs(s);
      p = v >= p ? v : 0.999 * (p - v) + v;
      e = v >= e ? v : 0.996101 * (e - v) + v;
      // Uses the e computed just above for the same sample; with the previous e, the floor would
      // lag by one sample.
      f = f > e ? e : 0.999908 * (f - e) + e;
      if (p > 2.0 * f + 104.8544)
        active = 1;
      else if (p < 1.414 * f + 104.8544)
        active = 0;
      active_count += active;
    }
    if (active_count > static_cast<int>(2 * n * 0.3333333333333333)) {
      if (peak < 450 || weak) {
        ++off_run;
      } else {
        ++on_count;
        off_run = 0;
      }
    } else {
      // An active but weak block raises off_run without clearing on_count; only a block below the
      // active share can clear it.
      if (off_run >= 2)
        on_count = 0;
      ++off_run;
    }
    if (on_count > 5)
      detected = 1;
    return detected;
  }

  bool armed = false;
  int detected = 0, on_count = 0, off_run = 0, active = 0;
  double p = 0, e = 3276.7, f = 3276.7;
};

// The phase is carried by the caller, so consecutive blocks join into one unbroken sine.
std::vector<float> Tone(double amplitude, int n, int* phase) {
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i, ++*phase)
    x[i] = static_cast<float>(amplitude * sin(0.2 * *phase));
  return x;
}

TEST(OnsetDetectorTest, FollowsTheModelOverRandomBlocks) {
  for (int seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    VekOnsetDetector* detector = VekOnsetDetector_Create();
    ASSERT_NE(nullptr, detector);
    OnsetModel model;
    int phase = 0;
    for (int block = 0; block < 200; ++block) {
      // Silence, bursts and steady stretches of random level and length.
      const int kind = rng() % 4;
      // Lengths of 40 to 239 vary the active limit, which is two thirds of n rounded down.
      const int n = 40 + rng() % 200;
      std::vector<float> x;
      if (kind == 0) {
        x.assign(n, 0.0f);
      } else if (kind == 1) {
        x = Tone(std::uniform_real_distribution<double>(100, 20000)(rng), n, &phase);
      } else if (kind == 2) {
        x = Tone(300, n, &phase);
        // The tone alone peaks at 300 and could neither arm the detector nor count as strong; the
        // single click lifts the block's peak past both limits.
        x[rng() % n] = 15000.0f;  // a click
      } else {
        std::normal_distribution<float> noise(0.0f, std::uniform_real_distribution<float>(10, 5000)(rng));
        x.resize(n);
        for (float& v : x)
          v = noise(rng);
      }
      const int want = model.Process(x);
      ASSERT_EQ(want, VekOnsetDetector_Process(detector, x.data(), n)) << "block " << block;
      ASSERT_EQ(model.on_count, detector->on_count) << "block " << block;
      ASSERT_EQ(model.off_run, detector->off_run) << "block " << block;
    }
    VekOnsetDetector_Free(detector);
  }
}

TEST(OnsetDetectorTest, QuietReferenceNeverArms) {
  VekOnsetDetector* detector = VekOnsetDetector_Create();
  ASSERT_NE(nullptr, detector);
  int phase = 0;
  for (int block = 0; block < 100; ++block) {
    // A 999 tone has a mean well over 200 but misses the peak limit of 1000 by one, so the peak
    // test alone keeps the detector unarmed.
    const std::vector<float> x = block % 2 ? Tone(999, 160, &phase) : std::vector<float>(160, 0.0f);
    EXPECT_EQ(0, VekOnsetDetector_Process(detector, x.data(), 160));
  }
  // The followers still hold their reset values after 100 blocks, since unarmed blocks return
  // before reaching them.
  EXPECT_EQ(0, detector->armed);
  EXPECT_EQ(0.0f, detector->peak);
  EXPECT_FLOAT_EQ(3276.7f, detector->envelope);
  EXPECT_FLOAT_EQ(3276.7f, detector->floor);
  VekOnsetDetector_Free(detector);
}

TEST(OnsetDetectorTest, SteadyLoudToneLatchesOnTheSixthStrongBlock) {
  VekOnsetDetector* detector = VekOnsetDetector_Create();
  ASSERT_NE(nullptr, detector);
  int phase = 0;
  int first = -1;
  for (int block = 0; block < 40; ++block) {
    const std::vector<float> x = Tone(20000, 160, &phase);
    if (VekOnsetDetector_Process(detector, x.data(), 160) && first < 0)
      first = block;
  }
  // Block 5 is the earliest possible, as the latch needs six counted blocks and numbering starts
  // at 0.
  ASSERT_GE(first, 5);
  // Counting goes on after the latch, one per block. If it latched in block 5, on_count ends at
  // 40, and taking off the 34 later blocks leaves 6.
  EXPECT_EQ(6, detector->on_count - (39 - first));  // sixth strong block latched
  // Latched: any input reports 1.
  std::vector<float> silence(160, 0.0f);
  EXPECT_EQ(1, VekOnsetDetector_Process(detector, silence.data(), 160));
  EXPECT_EQ(1, VekOnsetDetector_Process(detector, nullptr, 0));
  // Reset also disarms, so the silent block that follows returns 0 without being evaluated.
  VekOnsetDetector_Reset(detector);
  EXPECT_EQ(0, VekOnsetDetector_Process(detector, silence.data(), 160));
  VekOnsetDetector_Free(detector);
}

TEST(OnsetDetectorTest, ThirdBlockWithoutActivityClearsTheCount) {
  VekOnsetDetector* detector = VekOnsetDetector_Create();
  ASSERT_NE(nullptr, detector);
  // Set by hand, because silence would never arm it. The peak follower stays at 0, below the off
  // threshold, so all three blocks are inactive and off_run goes 0, 1, 2 before the third clears
  // the count.
  detector->armed = 1;
  detector->on_count = 4;
  detector->off_run = 0;
  std::vector<float> silence(160, 0.0f);
  VekOnsetDetector_Process(detector, silence.data(), 160);
  VekOnsetDetector_Process(detector, silence.data(), 160);
  EXPECT_EQ(4, detector->on_count);
  VekOnsetDetector_Process(detector, silence.data(), 160);
  EXPECT_EQ(0, detector->on_count);
  VekOnsetDetector_Free(detector);
}

TEST(OnsetDetectorTest, NonFiniteAndEmptyBlocksAreHarmless) {
  VekOnsetDetector* detector = VekOnsetDetector_Create();
  ASSERT_NE(nullptr, detector);
  // Each sample is replaced by 0, so peak and mean stay 0 and the block cannot arm.
  std::vector<float> x(160, NAN);
  x[3] = INFINITY;
  x[4] = -INFINITY;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(0, VekOnsetDetector_Process(detector, x.data(), 160));
    EXPECT_EQ(0, VekOnsetDetector_Process(detector, x.data(), 0));
    EXPECT_EQ(0, VekOnsetDetector_Process(detector, x.data(), -5));
  }
  EXPECT_EQ(0, VekOnsetDetector_Process(nullptr, x.data(), 160));
  EXPECT_EQ(0, detector->armed);
  // Values far beyond 16 bits count as very loud, without overflow.
  std::vector<float> huge(160, 1e30f);
  // Peak and sum are limited to 1e9, which gives a mean of 6250000 and arms the detector; the
  // followers take the full 1e30, still within float range.
  for (int i = 0; i < 10; ++i)
    VekOnsetDetector_Process(detector, huge.data(), 160);
  EXPECT_EQ(1, detector->armed);
  EXPECT_TRUE(std::isfinite(detector->peak));
  EXPECT_TRUE(std::isfinite(detector->floor));
  VekOnsetDetector_Free(detector);
  VekOnsetDetector_Free(nullptr);
}

}  // namespace
