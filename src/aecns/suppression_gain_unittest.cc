/*
 * Checks the suppression gain calculator against an external Python model, against an equivalent
 * calculation assembled by hand from the Bark filter bank, and against plain properties such as
 * floors and argument limits. Inputs are seeded random powers, so a run repeats exactly. A
 * calculator carries state from frame to frame, so the comparisons build a new one per case and
 * feed both sides the same frames in the same order. Where the model is used, all commands are
 * queued before it runs, and the answers are then read back in command order.
 */
#include "src/aecns/suppression_gain.h"

#include <math.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/aecns/test/aecns_model.h"

namespace {

// Draws from an exponential distribution with mean |scale|. The generator is taken by reference
// and advances with every draw, so the order of calls decides which powers each input gets.
std::vector<float> Powers(std::mt19937& rng, int n, float scale) {
  std::vector<float> p(n);
  for (float& v : p)
    v = scale * std::exponential_distribution<float>(1.0f)(rng);
  return p;
}

TEST(SuppressionGainTest, GainTableIsTheExponentialIntegral) {
  if (!AecnsModel::Available())
    FAIL() << "/usr/bin/python3 with numpy is needed (scripts/install-deps.sh)";
  AecnsModel model;
  ASSERT_TRUE(model.ok());
  model.Command("table");
  ASSERT_TRUE(model.Run());
  const std::vector<double> want = model.Answer();
  // The model answers for indices 1 to 511 only, so want[i - 1] pairs with table[i]. Index 512 is
  // set apart in Create and checked separately below.
  ASSERT_EQ(511u, want.size());
  VekSuppressionGain* sg = VekSuppressionGain_Create(16000, 257, 0);
  ASSERT_NE(nullptr, sg);
  for (int i = 1; i <= 511; ++i)
    ASSERT_NEAR(want[i - 1], sg->table[i], 1e-5 * want[i - 1]) << i;
  // Worked values: E1(0.01) is about 4.038 and exp(2.019) is 7.53; E1(1) is about 0.2194 and
  // exp(0.1097) is 1.116.
  EXPECT_NEAR(7.5305, sg->table[1], 1e-4);
  EXPECT_NEAR(1.1159, sg->table[100], 1e-4);
  // The gain code caps u at 5.12, and 5.12 * 100 rounds to index 512, so this entry serves all
  // larger values and must be exactly 1 for strong signals to pass unattenuated.
  EXPECT_EQ(1.0f, sg->table[512]);
  VekSuppressionGain_Free(sg);
}

TEST(SuppressionGainTest, CreateChecksItsArguments) {
  // 1 and 514 lie just outside the accepted range of 2 to 513 bins.
  EXPECT_EQ(nullptr, VekSuppressionGain_Create(16000, 1, 0));
  EXPECT_EQ(nullptr, VekSuppressionGain_Create(16000, 514, 1));
  EXPECT_EQ(nullptr, VekSuppressionGain_Create(0, 257, 0));
  VekSuppressionGain* sg = VekSuppressionGain_Create(32000, 513, 1);
  ASSERT_NE(nullptr, sg);
  EXPECT_EQ(24, sg->bands);
  EXPECT_FLOAT_EQ(-1.0f, sg->echo_return_db);
  EXPECT_FLOAT_EQ(0.1f, sg->noise_floor);
  VekSuppressionGain_Free(sg);
  // These calls have no result to compare; returning without a crash is the check.
  VekSuppressionGain_Free(nullptr);
  VekSuppressionGain_Reset(nullptr);
  VekSuppressionGain_SetLevel(nullptr, 1);
}

TEST(SuppressionGainTest, LevelsSetTheNoiseFloor) {
  struct Row {
    int level;
    float floor;
  };
  const Row rows[] = {{0, 0.25118864f}, {1, 0.14125374f},     {2, 0.14125374f}, {3, 0.00031622776f},
                      {4, 0.00031622776f}, {7, 0.1f},        {-1, 0.1f}};
  std::vector<double> means;
  for (const Row& row : rows) {
    VekSuppressionGain* sg = VekSuppressionGain_Create(16000, 257, 0);
    ASSERT_NE(nullptr, sg);
    // Level 0 moves the floor off its initial 0.1 first. Otherwise the rows for levels 7 and -1
    // would pass even if SetLevel ignored them.
    VekSuppressionGain_SetLevel(sg, 0);
    VekSuppressionGain_SetLevel(sg, row.level);
    EXPECT_FLOAT_EQ(row.floor, sg->noise_floor) << row.level;
    VekSuppressionGain_SetLevel(sg, 5);
    VekSuppressionGain_SetLevel(sg, 6);
    EXPECT_FLOAT_EQ(row.floor, sg->noise_floor) << row.level;
    // Pure noise: the gains rest on the floor or a little above.
    std::mt19937 rng(1);
    // Reseeding for every row gives all levels identical noise, which is what allows equal floors
    // to be compared with exact equality below.
    std::vector<float> gain(257), echo(257, 0.0f);
    for (int f = 0; f < 50; ++f) {
      const std::vector<float> noise = Powers(rng, 257, 100.0f);
      // The same powers serve as signal and noise, so the posterior SNR stays at its minimum of 1.
      // With zero echo the echo pass is nearly open, and the noise pass decides the gain.
      VekSuppressionGain_Process(sg, noise.data(), echo.data(), noise.data(), gain.data(), nullptr);
    }
    double mean = 0.0;
    for (float g : gain) {
      ASSERT_GE(g, row.floor) << row.level;
      mean += g / 257.0;
    }
    means.push_back(mean);
    VekSuppressionGain_Free(sg);
  }
  // A higher floor lets more noise through; equal floors, equal gains.
  for (size_t i = 0; i < means.size(); ++i) {
    for (size_t j = 0; j < means.size(); ++j) {
      if (rows[i].floor > rows[j].floor) {
        EXPECT_GT(means[i], means[j]) << rows[i].level << " " << rows[j].level;
      } else if (rows[i].floor == rows[j].floor) {
        EXPECT_EQ(means[i], means[j]) << rows[i].level << " " << rows[j].level;
      }
    }
  }
}

// Random signal, echo and noise powers with changing levels, in every
// setting, against the model: per-bin calculators.
TEST(SuppressionGainTest, MatchesTheModel) {
  if (!AecnsModel::Available())
    FAIL() << "/usr/bin/python3 with numpy is needed (scripts/install-deps.sh)";
  struct Case {
    int bins, level, echo_mode;
    float echo_return;
  };
  // 24 bins is enough to reach the cap on bands 20 and up. A return of 12 dB scales that cap by
  // about 0.25, while -1 and -6 dB give factors above 1 that are limited to 1.
  const Case cases[] = {{257, 2, 0, -1.0f}, {257, 0, 1, -1.0f}, {24, 3, 1, 12.0f}, {24, 7, 1, -6.0f},
                        {513, 1, 0, 0.0f}};
  constexpr int kFrames = 60;
  AecnsModel model;
  ASSERT_TRUE(model.ok());
  std::mt19937 rng(2);
  std::vector<std::vector<std::vector<float>>> inputs;
  for (const Case& c : cases) {
    model.Command("gain " + std::to_string(c.bins) + " " + std::to_string(c.level) + " " +
                  std::to_string(c.echo_mode) + " " + std::to_string(c.echo_return));
    inputs.emplace_back();
    for (int f = 0; f < kFrames; ++f) {
      // Periods of 10 and 15 frames drift against each other, so all four pairings of loud and
      // quiet talk and echo occur within the 60 frames.
      const float talk = (f / 10) % 2 ? 1e5f : 10.0f;
      const float echo_level = (f / 15) % 2 ? 3e4f : 1.0f;
      std::vector<float> s = Powers(rng, c.bins, talk);
      const std::vector<float> r = Powers(rng, c.bins, echo_level);
      const std::vector<float> n = Powers(rng, c.bins, 50.0f);
      for (int k = 0; k < c.bins; ++k)
        s[k] += r[k] + n[k];
      // One line holds signal, echo and noise back to back. It is kept so that the calculator
      // later gets the very floats the model was sent, at offsets 0, bins and 2 * bins.
      std::vector<float> line = s;
      line.insert(line.end(), r.begin(), r.end());
      line.insert(line.end(), n.begin(), n.end());
      model.Command("gains", line);
      inputs.back().push_back(line);
    }
  }
  ASSERT_TRUE(model.Run());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message() << c.bins << " bins, level " << c.level << ", echo mode "
                                      << c.echo_mode);
    // Consumes the reply to the "gain" setup command; without this every later answer would be one
    // frame off.
    model.Answer();
    VekSuppressionGain* sg = VekSuppressionGain_Create(16000, c.bins, 0);
    ASSERT_NE(nullptr, sg);
    VekSuppressionGain_SetLevel(sg, c.level);
    VekSuppressionGain_SetEchoMode(sg, c.echo_mode);
    VekSuppressionGain_SetEchoReturn(sg, c.echo_return);
    std::vector<float> gain(c.bins), echo_gain(c.bins);
    int silenced = 0;
    for (int f = 0; f < kFrames; ++f) {
      const float* in = inputs[i][f].data();
      VekSuppressionGain_Process(sg, in, in + c.bins, in + 2 * c.bins, gain.data(), echo_gain.data());
      const std::vector<double> want = model.Answer();
      ASSERT_EQ(static_cast<size_t>(2 * c.bins), want.size());
      for (int k = 0; k < c.bins; ++k) {
        // The absolute term keeps the tolerance usable near the -70 dB floor, where the relative
        // term alone would be about 3e-8.
        ASSERT_NEAR(want[k], gain[k], 1e-4 * want[k] + 1e-6) << "frame " << f << " bin " << k;
        ASSERT_NEAR(want[c.bins + k], echo_gain[k], 1e-4 * want[c.bins + k] + 1e-6) << f << " " << k;
        ASSERT_LE(gain[k], echo_gain[k]);
        ASSERT_GE(gain[k], 0.0f);
        ASSERT_LE(gain[k], 1.0f);
      }
      // Exact comparison works because silencing fills all bands with this same constant.
      silenced += std::all_of(echo_gain.begin(), echo_gain.end(),
                              [](float g) { return g == 0.00031622776f; });
    }
    // Echo mode silences the frames where the echo covers nearly every band.
    if (c.echo_mode) {
      EXPECT_GT(silenced, 0);
    } else {
      EXPECT_EQ(0, silenced);
    }
    VekSuppressionGain_Free(sg);
  }
}

// A banded calculator is a 24-bin calculator on the Bark bands of its
// input, its gains spread back over the bins.
TEST(SuppressionGainTest, BandedWorksOnBarkBands) {
  for (int bins : {257, 513}) {
    const int rate = bins == 257 ? 16000 : 32000;
    VekSuppressionGain* banded = VekSuppressionGain_Create(rate, bins, 1);
    VekSuppressionGain* plain = VekSuppressionGain_Create(rate, kVekSuppressionBands, 0);
    VekBarkFilterBank* bank = VekBarkFilterBank_Create(kVekSuppressionBands, rate, bins);
    ASSERT_TRUE(banded && plain && bank);
    // Both need the same settings, since the filter bank should be the only difference between
    // them.
    for (VekSuppressionGain* sg : {banded, plain}) {
      VekSuppressionGain_SetLevel(sg, 1);
      VekSuppressionGain_SetEchoMode(sg, 1);
    }
    std::mt19937 rng(3);
    std::vector<float> gain(bins), echo_gain(bins), bands_s(24), bands_r(24), bands_n(24), g24(24),
        e24(24), want(bins), want_echo(bins);
    for (int f = 0; f < 40; ++f) {
      // Every seventh frame, the first included, has a signal weaker than the echo and noise,
      // which exercises the limit of interference to signal power.
      const std::vector<float> s = Powers(rng, bins, f % 7 ? 1e4f : 10.0f);
      const std::vector<float> r = Powers(rng, bins, 100.0f);
      const std::vector<float> n = Powers(rng, bins, 30.0f);
      VekSuppressionGain_Process(banded, s.data(), r.data(), n.data(), gain.data(), echo_gain.data());
      VekBarkFilterBank_BinsToBands(bank, s.data(), bands_s.data());
      VekBarkFilterBank_BinsToBands(bank, r.data(), bands_r.data());
      VekBarkFilterBank_BinsToBands(bank, n.data(), bands_n.data());
      VekSuppressionGain_Process(plain, bands_s.data(), bands_r.data(), bands_n.data(), g24.data(),
                                 e24.data());
      VekBarkFilterBank_BandsToBins(bank, g24.data(), want.data());
      VekBarkFilterBank_BandsToBins(bank, e24.data(), want_echo.data());
      // Exact equality is expected: both calculators run the same arithmetic on the same band
      // powers, and their states evolve alike.
      ASSERT_EQ(want, gain) << f;
      ASSERT_EQ(want_echo, echo_gain) << f;
    }
    VekBarkFilterBank_Free(bank);
    VekSuppressionGain_Free(plain);
    VekSuppressionGain_Free(banded);
  }
}

// A signal that starts after digital silence, with next to no interference,
// passes from its first frame: whatever the silence left in the
// speech-absence estimate, a posterior SNR this high means presence.
TEST(SuppressionGainTest, SignalAfterDigitalSilencePassesAtOnce) {
  struct Case {
    int banded;
    int silent_frames;
    float interference;  // relative to the signal
  };
  const Case kCases[] = {{1, 1, 0.0f},  {1, 25, 0.0f},  {1, 100, 1e-4f},
                         {0, 1, 0.0f},  {0, 25, 1e-4f}, {1, 1, 1e-3f}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "banded " << c.banded << ", " << c.silent_frames
                                      << " silent frames, interference " << c.interference);
    VekSuppressionGain* sg = VekSuppressionGain_Create(16000, 257, c.banded);
    ASSERT_TRUE(sg);
    VekSuppressionGain_SetLevel(sg, 2);
    std::vector<float> zeros(257, 0.0f), gain(257), echo_gain(257);
    // One silent frame brings the absence estimate to 0.95 * 0.99 = 0.94, and more frames take it
    // towards 0.99. The signal frame then keeps only a twentieth of that, about 0.05, well under
    // the 0.9 limit that forces presence down to 0.001.
    for (int f = 0; f < c.silent_frames; ++f)
      VekSuppressionGain_Process(sg, zeros.data(), zeros.data(), zeros.data(), gain.data(),
                                 echo_gain.data());
    std::mt19937 rng(5);
    const std::vector<float> s = Powers(rng, 257, 1e6f);
    std::vector<float> i(257);
    for (int k = 0; k < 257; ++k)
      i[k] = c.interference * s[k];
    VekSuppressionGain_Process(sg, s.data(), i.data(), i.data(), gain.data(), echo_gain.data());
    // At interference 1e-3 the posterior SNR is 1000 and the first prior 0.3 * 999 = 299.7, so the
    // gain is about 299.7 / 300.7 = 0.997.
    EXPECT_GT(*std::min_element(gain.begin(), gain.end()), 0.9f);
    EXPECT_GT(*std::min_element(echo_gain.begin(), echo_gain.end()), 0.9f);
    VekSuppressionGain_Free(sg);
  }
}

}  // namespace
