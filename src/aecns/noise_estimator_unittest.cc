/*
 * Checks the noise estimator through its C functions: argument checks, the constants of each
 * level, start-up, the gate, the reported level and reset. A small wrapper owns one estimator and
 * feeds it one frame of power values at a time, setting the voice probability first, so a test
 * reads as a sequence of frames. Many checks read the estimator's own fields, so renaming or
 * re-timing those breaks tests here. One test replays random scenes through a Python model and
 * compares bin by bin. The random generators have fixed seeds, so a failure repeats.
 */
#include "src/aecns/noise_estimator.h"

#include <math.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/aecns/test/aecns_model.h"
#include "src/common/test/log_capture.h"
#include "src/common/vek_fft.h"
#include "src/common/vek_log.h"

namespace {

// Has to match the logged text, spelling included, because the tests count log lines by it.
constexpr char kStableNoiseLine[] = "big stable noise detected. enbale denoise.";

struct Rate {
  int rate, bins, hop;
};
// Both rates use a 20 ms hop (320 / 16000 and 640 / 32000). The bin counts are half the transform
// size plus one: 512 / 2 + 1 = 257 and 1024 / 2 + 1 = 513.
constexpr Rate kRates[] = {{16000, 257, 320}, {32000, 513, 640}};

// Owns one estimator until destruction; copying is deleted because two owners would free the same
// pointer twice. A level of -1 leaves out the SetLevel call, so the creation defaults stay
// visible.
class Estimator {
 public:
  Estimator(const Rate& r, int level) : ne_(VekNoiseEstimator_Create(r.rate, r.bins, r.hop)) {
    if (level != -1)
      VekNoiseEstimator_SetLevel(ne_, level);
  }
  Estimator(const Estimator&) = delete;
  Estimator& operator=(const Estimator&) = delete;
  ~Estimator() { VekNoiseEstimator_Free(ne_); }
  VekNoiseEstimator* get() const { return ne_; }
  VekNoiseEstimator* operator->() const { return ne_; }

  // Runs one frame and returns the noise. The output starts at -1, which AllZero rejects, so an
  // estimator that writes nothing cannot pass for one that writes zeros. The voice probability is
  // set on each call; the music probability and heard level stay as last set.
  std::vector<float> Frame(const std::vector<float>& power, float voice = 0.0f) {
    VekNoiseEstimator_SetVoiceProbability(ne_, voice);
    std::vector<float> noise(power.size(), -1.0f);
    should_clear_noise_f(ne_, power.data(), noise.data());
    return noise;
  }

 private:
  VekNoiseEstimator* ne_;
};

// The power of one bin of Gaussian noise follows an exponential distribution, so these draws act
// like a noise spectrum with a mean power of |scale| in each bin.
std::vector<float> Exponential(std::mt19937& rng, int bins, float scale) {
  std::vector<float> p(bins);
  for (float& v : p)
    v = scale * std::exponential_distribution<float>(1.0f)(rng);
  return p;
}

bool AllZero(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

TEST(NoiseEstimatorTest, CreateChecksItsArguments) {
  EXPECT_EQ(nullptr, VekNoiseEstimator_Create(0, 257, 320));
  EXPECT_EQ(nullptr, VekNoiseEstimator_Create(16000, 1, 320));
  EXPECT_EQ(nullptr, VekNoiseEstimator_Create(16000, 514, 320));
  EXPECT_EQ(nullptr, VekNoiseEstimator_Create(16000, 257, 0));
  for (const Rate& r : kRates) {
    Estimator ne(r, -1);
    ASSERT_NE(nullptr, ne.get());
    EXPECT_EQ(3, ne->bin_200hz);
    int level = 9;
    VekNoiseEstimator_GetLevel(ne.get(), &level);
    EXPECT_EQ(-1, level);
    EXPECT_EQ(50, ne->sub_window_length);
    EXPECT_FLOAT_EQ(0.98f, ne->alpha_control);
  }
}

// The marker values 7 and 5 show that a null estimator leaves the caller's variables alone, while
// the level getter that returns by value gives 0.
TEST(NoiseEstimatorTest, NullEstimatorIsIgnored) {
  float power[4] = {1, 2, 3, 4};
  float noise[4] = {5, 5, 5, 5};
  int level = 7;
  VekNoiseEstimator_Free(nullptr);
  VekNoiseEstimator_Reset(nullptr);
  VekNoiseEstimator_SetLevel(nullptr, 2);
  VekNoiseEstimator_GetLevel(nullptr, &level);
  VekNoiseEstimator_SetVoiceProbability(nullptr, 1);
  VekNoiseEstimator_SetMusicProbability(nullptr, 1);
  VekNoiseEstimator_SetHeardNoiseLevel(nullptr, -10);
  should_clear_noise_f(nullptr, power, noise);
  EXPECT_EQ(7, level);
  EXPECT_EQ(0.0f, VekNoiseEstimator_GetNoiseLevel(nullptr));
  EXPECT_EQ(5.0f, noise[0]);
}

TEST(NoiseEstimatorTest, LevelTable) {
  struct Row {
    int level, gating;
    float c2, c3, threshold;
    std::vector<int> ladder;
  };
  const Row rows[] = {
      {0, 0, 1.6f, 0.8f, -90.3f, {30, 35, 50}}, {1, 1, 2.0f, 1.0f, -40.0f, {15}},
      {2, 1, 2.0f, 1.0f, -90.3f, {15}},         {3, 0, 2.4f, 1.4f, -90.3f, {10, 12, 15, 20}},
      {4, 0, 2.4f, 1.4f, -90.3f, {10}},         {7, 0, 1.6f, 0.0f, -90.3f, {50}},
      {-1, 0, 1.6f, 0.0f, -90.3f, {50}},
  };
  for (const Row& row : rows) {
    // From another level, so every field changes.
    Estimator ne(kRates[0], row.level == 1 ? 3 : 1);
    // Spoiled on purpose: c1 is 0.8 at each level in the table, so a missing write would otherwise
    // go unseen.
    ne->c1 = 0.5f;
    VekNoiseEstimator_SetLevel(ne.get(), row.level);
    SCOPED_TRACE(row.level);
    int level = 99;
    VekNoiseEstimator_GetLevel(ne.get(), &level);
    EXPECT_EQ(row.level, level);
    EXPECT_EQ(row.gating, ne->gating);
    EXPECT_FLOAT_EQ(0.8f, ne->c1);
    EXPECT_FLOAT_EQ(row.c2, ne->c2);
    EXPECT_FLOAT_EQ(row.c3, ne->c3);
    EXPECT_FLOAT_EQ(row.threshold, ne->stable_threshold_db);
    for (int i = 0; i < kVekNoiseEstimatorLadder; ++i)
      EXPECT_EQ(i < static_cast<int>(row.ladder.size()) ? row.ladder[i] : 0, ne->ladder[i]) << i;
    EXPECT_EQ(row.ladder[0], ne->sub_window_length);
  }
  // Levels 5 and 6 keep the constants, drop the ladder and the threshold.
  for (int level : {5, 6}) {
    // Level 3 comes first so that there are constants to keep, its 2.4 and 1.4. The threshold is
    // changed by hand because level 3 already has -90.3, and the check would then pass without any
    // write.
    Estimator ne(kRates[0], 3);
    ne.Frame(std::vector<float>(257, 1.0f));
    ne->stable_threshold_db = -40.0f;
    VekNoiseEstimator_SetLevel(ne.get(), level);
    EXPECT_EQ(0, ne->gating);
    EXPECT_FLOAT_EQ(2.4f, ne->c2);
    EXPECT_FLOAT_EQ(1.4f, ne->c3);
    EXPECT_FLOAT_EQ(-90.3f, ne->stable_threshold_db);
    for (int i = 0; i < kVekNoiseEstimatorLadder; ++i)
      EXPECT_EQ(0, ne->ladder[i]);
    EXPECT_EQ(0, ne->sub_window_length);
  }
}

// Random noise whose level steps up and down, with speech and music
// probabilities that open and close the gate, against the model.
TEST(NoiseEstimatorTest, MatchesTheModel) {
  if (!AecnsModel::Available())
    FAIL() << "/usr/bin/python3 with numpy is needed (scripts/install-deps.sh)";
  constexpr int kFrames = 320;
  // The levels set in turn after creation; the last is in force.
  struct Case {
    Rate rate;
    std::vector<int> levels;
  };
  std::vector<Case> cases;
  for (const std::vector<int>& levels : std::vector<std::vector<int>>{
           {}, {0}, {1}, {2}, {3}, {4}, {3, 6}, {0, 5}, {2, 7}})
    cases.push_back({kRates[0], levels});
  for (const std::vector<int>& levels : std::vector<std::vector<int>>{{0}, {2}, {3, 6}})
    cases.push_back({kRates[1], levels});
  struct Input {
    float voice, music, heard;
    std::vector<float> power;
  };
  std::vector<std::vector<Input>> inputs;
  // The model works in one batch: the commands of all cases are queued, Run executes them, and the
  // answers are read back in the same order. A command whose answer is not read would shift the
  // comparisons after it.
  AecnsModel model;
  ASSERT_TRUE(model.ok());
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    std::string command = "noise " + std::to_string(c.rate.rate) + " " + std::to_string(c.rate.bins) +
                          " " + std::to_string(c.rate.hop);
    for (int level : c.levels)
      command += " " + std::to_string(level);
    model.Command(command);
    inputs.emplace_back();
    // Noise power is 1e-9 for the first 20 frames, then 0.05, with 4.0 in frames 60 to 119 and 240
    // to 299, so the level both rises and falls within a run.
    for (int f = 0; f < kFrames; ++f) {
      // Quiet at first (the start-up), then noise steps, with bins of
      // their own colour.
      const float scale = f < 20 ? 1e-9f : (f / 60) % 3 == 1 ? 4.0f : 0.05f;
      Input in;
      in.power = Exponential(rng, c.rate.bins, scale);
      for (int k = 0; k < c.rate.bins; ++k)
        in.power[k] *= 1.0f + static_cast<float>(k % 11);
      // Speech fills frames 81 to 96, 178 to 193 and 275 to 290, and one frame of music comes at
      // 150. At 270 the heard level leaves the (-40, 0) dB range that level 1 waits for.
      in.voice = (f % 97) > 80 ? 0.5f : 0.001f;
      in.music = f == 150 ? 1.0f : 0.0f;
      in.heard = f == 270 ? 3.0f : -30.0f;
      std::vector<float> line = {in.voice, in.music, in.heard};
      line.insert(line.end(), in.power.begin(), in.power.end());
      model.Command("frame", line);
      inputs.back().push_back(in);
    }
  }
  ASSERT_TRUE(model.Run());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const int level = c.levels.empty() ? -1 : c.levels.back();
    SCOPED_TRACE(::testing::Message() << c.rate.rate << " Hz level " << level);
    model.Answer();
    Estimator ne(c.rate, -1);
    for (int l : c.levels)
      VekNoiseEstimator_SetLevel(ne.get(), l);
    int nonzero_frames = 0;
    for (int f = 0; f < kFrames; ++f) {
      const Input& in = inputs[i][f];
      VekNoiseEstimator_SetMusicProbability(ne.get(), in.music);
      VekNoiseEstimator_SetHeardNoiseLevel(ne.get(), in.heard);
      const std::vector<float> got = ne.Frame(in.power, in.voice);
      const std::vector<double> want = model.Answer();
      ASSERT_EQ(static_cast<size_t>(c.rate.bins) + 1, want.size()) << f;
      ASSERT_NEAR(want[0], VekNoiseEstimator_GetNoiseLevel(ne.get()), 1e-3) << f;
      // The tolerance is relative, 1e-4 of the model's value; the tiny absolute part is all that
      // remains where the model gives zero.
      for (int k = 0; k < c.rate.bins; ++k)
        ASSERT_NEAR(want[k + 1], got[k], 1e-4 * fabs(want[k + 1]) + 1e-30) << "frame " << f << " bin " << k;
      nonzero_frames += !AllZero(got);
    }
    // The cases exercise the output, not only its silencing.
    if (level >= 0 && level != 1 && level != 7) {
      // Left out are the settings that stay mostly silent: level 7 and the defaults have a c3 of
      // 0, and level 1 needs 250 frames before it opens, which leaves at most 71 of 320.
      EXPECT_GT(nonzero_frames, kFrames / 2);
    }
  }
}

TEST(NoiseEstimatorTest, CreationDefaultsGiveZeros) {
  for (const Rate& r : kRates) {
    Estimator ne(r, -1);
    std::mt19937 rng(1);
    for (int f = 0; f < 200; ++f)
      ASSERT_TRUE(AllZero(ne.Frame(Exponential(rng, r.bins, 1000.0f)))) << f;
    EXPECT_FLOAT_EQ(-90.3f, VekNoiseEstimator_GetNoiseLevel(ne.get()));
  }
}

// The start-up: the first five frames' mean starts the smoothing, and for
// 0.4 s (20 frames) no noise is claimed while the minimum gathers a past;
// then the learning rate rises (taking a steady noise whole at once ducked
// music there). Regression: the start-up took the running maximum as its
// floor, so music or a talker from the first sample counted as noise as
// soon as normal updates began.
TEST(NoiseEstimatorTest, StartupAveragesClaimsNoNoiseThenRampsIn) {
  for (const Rate& r : kRates) {
    SCOPED_TRACE(r.rate);
    Estimator ne(r, 0);
    // The smoothed values are kept in a scale N squared larger than the input, with N = 2 * (bins
    // - 1): 512 * 512 = 262144 at 16 kHz.
    const float n2 = static_cast<float>(4 * (r.bins - 1) * (r.bins - 1));
    std::mt19937 rng(2);
    std::vector<double> mean(r.bins, 0.0);
    for (int f = 0; f < 20; ++f) {
      const std::vector<float> p = Exponential(rng, r.bins, 1.0f);
      // The expected start is the mean of five frames, each smoothed over neighbouring bins with
      // weights 1/4, 1/2 and 1/4. The first and last bin lack a neighbour and are left out.
      if (f < 5) {
        for (int k = 1; k + 1 < r.bins; ++k)
          mean[k] += (0.5 * p[k] + 0.25 * (p[k - 1] + p[k + 1])) * n2 / 5;
      }
      const std::vector<float> got = ne.Frame(p);
      ASSERT_TRUE(AllZero(got)) << "frame " << f;
      if (f == 4) {
        for (int k = 1; k + 1 < r.bins; ++k)
          ASSERT_NEAR(mean[k], ne->smoothed[k], 1e-3 * mean[k]) << "bin " << k;
      }
    }
    // Then the learning rate rises over 0.4 s: the first learning frame
    // takes a small share of a steady noise, and by 1.5 s the estimate is
    // about its mean power (c3 = 0.8).
    auto total = [](const std::vector<float>& v) {
      double sum = 0;
      for (float x : v)
        sum += x;
      return sum;
    };
    // For 257 bins the settled total is about 0.8 * 257 = 206, and the first learning frame has to
    // stay below a hundredth of that, about 2.06.
    EXPECT_LT(total(ne.Frame(Exponential(rng, r.bins, 1.0f))), 0.01 * 0.8 * r.bins);
    EXPECT_EQ(21, ne->frames);
    double previous = 0;
    for (int f = 21; f < 40; ++f) {
      const double sum = total(ne.Frame(Exponential(rng, r.bins, 1.0f)));
      EXPECT_GT(sum, previous) << "frame " << f;
      previous = sum;
    }
    for (int f = 40; f < 75; ++f)
      ne.Frame(Exponential(rng, r.bins, 1.0f));
    EXPECT_NEAR(0.8 * r.bins, total(ne.Frame(Exponential(rng, r.bins, 1.0f))),
                0.3 * 0.8 * r.bins);
  }
  // A silent lead-in does not start it: the minimum would sit at the
  // silence for a whole round of sub-windows.
  Estimator ne(kRates[0], 0);
  std::mt19937 rng(9);
  for (int f = 0; f < 30; ++f)
    ASSERT_TRUE(AllZero(ne.Frame(Exponential(rng, 257, 1e-9f))));
  EXPECT_EQ(0, ne->frames);
  ne.Frame(Exponential(rng, 257, 1.0f));
  EXPECT_EQ(1, ne->frames);
}

TEST(NoiseEstimatorTest, GateOpensOnTheEleventhQuietFrame) {
  struct Case {
    float voice, music;
    bool quiet;
  };
  // The pairs close in on each limit from both sides: voice passes at 0.01998 and fails at
  // 0.019995, music passes at 0.99998 and fails at 0.999995. One failing value is enough to keep
  // the gate shut.
  const Case cases[] = {
      {0.0f, 0.0f, true},     {0.01998f, 0.99998f, true}, {0.019995f, 0.0f, false},
      {0.02f, 0.0f, false},   {0.0f, 0.999995f, false},   {0.0f, 1.0f, false},
      {0.9f, 0.9f, false},
  };
  std::mt19937 rng(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "voice " << c.voice << " music " << c.music);
    Estimator ne(kRates[0], 2);
    VekNoiseEstimator_SetMusicProbability(ne.get(), c.music);
    for (int f = 0; f < 10; ++f)
      ne.Frame(Exponential(rng, 257, 1.0f), c.voice);
    // |frames| counts the frames the tracker has learned from. Ten quiet ones only satisfy the
    // gate; the eleventh is the first to count.
    EXPECT_EQ(0, ne->frames);
    ne.Frame(Exponential(rng, 257, 1.0f), c.voice);
    EXPECT_EQ(c.quiet ? 1 : 0, ne->frames);
  }
  // One speech frame restarts the count.
  Estimator ne(kRates[0], 2);
  // Ten waiting frames and five learned ones. After the speech frame ten more have to pass, during
  // which the count holds at 5 and does not start over.
  for (int f = 0; f < 15; ++f)
    ne.Frame(Exponential(rng, 257, 1.0f));
  EXPECT_EQ(5, ne->frames);
  ne.Frame(Exponential(rng, 257, 1.0f), 0.3f);
  for (int f = 0; f < 10; ++f)
    ne.Frame(Exponential(rng, 257, 1.0f));
  EXPECT_EQ(5, ne->frames);
  ne.Frame(Exponential(rng, 257, 1.0f));
  EXPECT_EQ(6, ne->frames);
}

TEST(NoiseEstimatorTest, LevelOneWaitsForAStableLoudNoise) {
  VekLogCapture log;
  Estimator ne(kRates[0], 1);
  std::mt19937 rng(6);
  auto frame = [&](float heard) {
    VekNoiseEstimator_SetHeardNoiseLevel(ne.get(), heard);
    return ne.Frame(Exponential(rng, 257, 10.0f));
  };
  // Outside (-40, 0) dB: the count starts again.
  for (float heard : {-40.0f, 0.0f, -50.0f}) {
    // Two runs of 200 exceed the 250 frames needed, so if a heard value failed to restart the
    // count, the next run would turn non-zero and fail.
    for (int f = 0; f < 200; ++f)
      ASSERT_TRUE(AllZero(frame(-30.0f))) << f;
    ASSERT_TRUE(AllZero(frame(heard)));
  }
  for (int f = 0; f < 249; ++f)
    ASSERT_TRUE(AllZero(frame(-39.0f))) << f;
  EXPECT_EQ(0u, log.Count(kStableNoiseLine));
  // The 250th frame in a row gives noise at once, with no new start-up, so tracking went on while
  // the output was held at zero.
  EXPECT_FALSE(AllZero(frame(-1.0f)));
  ASSERT_EQ(1u, log.Count(kStableNoiseLine));
  EXPECT_EQ(kVekLogStationaryNoise, log.Lines().back().level);
  // For good: neither quiet frames nor a reset silence it again.
  EXPECT_FALSE(AllZero(frame(-80.0f)));
  VekNoiseEstimator_Reset(ne.get());
  for (int f = 0; f < 30; ++f)
    frame(-80.0f);
  EXPECT_FALSE(AllZero(frame(-80.0f)));
  EXPECT_EQ(1u, log.Count(kStableNoiseLine));
}

// Windowed white noise of variance s^2 has E|X_k|^2 = s^2 sum(w^2) / N^2 in
// the FFT wrapper's scale.
TEST(NoiseEstimatorTest, EstimatesStationaryWhiteNoiseWithinTwoDecibels) {
  for (float sigma : {30.0f, 1000.0f}) {
    SCOPED_TRACE(sigma);
    constexpr int kN = 512, kHop = 320, kBins = 257;
    VekFft* fft = VekFft_Create(kN, kHop, 1);
    ASSERT_NE(nullptr, fft);
    double window_energy = 0.0;
    for (int i = 0; i < kN; ++i)
      window_energy += static_cast<double>(VekFft_Window(fft)[i]) * VekFft_Window(fft)[i];
    const double expected = sigma * sigma * window_energy / (static_cast<double>(kN) * kN);
    // Level 2 has a c3 of 1, so the estimate can be compared with the expected power directly.
    Estimator ne(kRates[0], 2);
    std::mt19937 rng(7);
    std::normal_distribution<float> white(0.0f, sigma);
    std::vector<float> frame(kN, 0.0f), re(kBins), im(kBins), power(kBins), noise;
    for (int f = 0; f < 150; ++f) {
      std::copy(frame.begin() + kHop, frame.end(), frame.begin());
      for (int i = kN - kHop; i < kN; ++i)
        frame[i] = white(rng);
      VekFft_ForwardSplit(fft, frame.data(), re.data(), im.data(), kN);
      for (int k = 0; k < kBins; ++k)
        power[k] = re[k] * re[k] + im[k] * im[k];
      noise = ne.Frame(power);
    }
    double mean = 0.0;
    for (int k = 8; k < kBins - 8; ++k)
      mean += noise[k];
    mean /= kBins - 16;
    EXPECT_NEAR(0.0, 10.0 * log10(mean / expected), 2.0);
    // The reported level: the estimate's total as a 16-bit level.
    double total = 0.0;
    for (float v : noise)
      total += v;
    EXPECT_NEAR(20.0 * log10(sqrt(2048.0 * total / kHop) / 32768.0),
                VekNoiseEstimator_GetNoiseLevel(ne.get()), 0.01);
    VekFft_Free(fft);
  }
}

TEST(NoiseEstimatorTest, SameLevelKeepsTheSubWindowLadder) {
  Estimator ne(kRates[0], 0);
  std::mt19937 rng(8);
  // A full round of eight sub-windows of 31 frames moves 30 to 35.
  int frames = 0;
  while (ne->sub_window_length == 30 && frames < 400) {
    ne.Frame(Exponential(rng, 257, 1.0f));
    ++frames;
  }
  EXPECT_EQ(35, ne->sub_window_length);
  EXPECT_EQ(5 + 8 * 31, frames);  // after the start-up's five averaged frames
  // Setting the level already in force changes nothing, a reset goes back to the first rung, and a
  // different level starts on its own first rung.
  VekNoiseEstimator_SetLevel(ne.get(), 0);
  EXPECT_EQ(35, ne->sub_window_length);
  VekNoiseEstimator_Reset(ne.get());
  EXPECT_EQ(30, ne->sub_window_length);
  VekNoiseEstimator_SetLevel(ne.get(), 3);
  EXPECT_EQ(10, ne->sub_window_length);
}

TEST(NoiseEstimatorTest, ResetRestartsTrackingAndKeepsTheRest) {
  Estimator ne(kRates[1], 2);
  std::mt19937 rng(9);
  std::vector<std::vector<float>> scene;
  for (int f = 0; f < 80; ++f)
    scene.push_back(Exponential(rng, 513, 3.0f));
  std::vector<std::vector<float>> first;
  for (const std::vector<float>& p : scene)
    first.push_back(ne.Frame(p));
  EXPECT_EQ(80, ne->no_speech_frames);
  VekNoiseEstimator_Reset(ne.get());
  // Reset keeps the quiet count and the level but puts the reported noise level at exactly 0.
  EXPECT_EQ(80, ne->no_speech_frames);
  int level = -5;
  VekNoiseEstimator_GetLevel(ne.get(), &level);
  EXPECT_EQ(2, level);
  EXPECT_EQ(0.0f, VekNoiseEstimator_GetNoiseLevel(ne.get()));
  // The gate stays open: fed from the first run's eleventh frame on, the
  // estimator repeats that run.
  for (size_t f = 10; f < scene.size(); ++f)
    ASSERT_EQ(first[f], ne.Frame(scene[f])) << f;
}

}  // namespace
