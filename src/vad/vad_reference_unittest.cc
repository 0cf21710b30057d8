// The real FFT, the features (with the pitch analysis and initial lag
// search under them) and the mixture densities against a float64 numpy
// model written from their description (test/vad_reference.py).
#include <math.h>
#include <stdint.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "src/vad/test/vad_test_support.h"
#include "src/vad/vek_rdft.h"
#include "src/vad/vek_vad.h"
#include "src/vad/vek_vad_features.h"

namespace {

using vad_test::Reference;

// The model runs once for all sizes, so every command is queued first and the inputs are kept, to
// be transformed in the same order as the answers arrive.
TEST(VadReferenceTest, RealFftMatchesNumpyForEverySize) {
  if (!Reference::Available())
    FAIL() << "/usr/bin/python3 with numpy is needed (scripts/install-deps.sh)";
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<std::vector<float>> inputs;
  Reference reference;
  for (int n = 4; n <= 512; n *= 2) {
    std::vector<float> a(n);
    for (float& v : a)
      v = uniform(rng);
    std::vector<double> command = {static_cast<double>(n)};
    // Widening float to double is exact, so numpy transforms the very same signal.
    command.insert(command.end(), a.begin(), a.end());
    reference.Command("rfft", command);
    inputs.push_back(a);
  }
  ASSERT_TRUE(reference.Run());
  for (std::vector<float>& a : inputs) {
    const int n = static_cast<int>(a.size());
    SCOPED_TRACE(n);
    intptr_t ip[64] = {0};
    std::vector<float> w(n / 2);
    std::vector<float> data = a;
    VekRdft_Transform(n, 1, data.data(), ip, w.data());
    const std::vector<double> expected = reference.Answer();
    ASSERT_EQ(expected.size(), a.size());
    // Each output sums n terms in single precision, so the tolerance grows with n: 8e-6 for 4
    // points, about 1e-3 for 512.
    for (int k = 0; k < n; ++k)
      EXPECT_NEAR(data[k], expected[k], 2e-6 * n) << "entry " << k;
    // The inverse of the same packing gives n / 2 times the signal.
    VekRdft_Transform(n, -1, data.data(), ip, w.data());
    // Scaling by 2 / n brings the values back to the input's range, so one fixed tolerance fits
    // every size.
    for (int k = 0; k < n; ++k)
      EXPECT_NEAR(data[k] * 2.0f / n, a[k], 1e-5f) << "entry " << k;
  }
}

TEST(VadReferenceTest, MixtureDensitiesMatchNumpy) {
  if (!Reference::Available())
    FAIL() << "/usr/bin/python3 with numpy is needed (scripts/install-deps.sh)";
  // Points near the means of both models and between them.
  const double points[][3] = {
      {-2.0, 170.0, 74.0},   {-1.9, 142.0, 164.0}, {-0.9, 592.0, 181.0},
      {-0.7, 593.0, 192.0},  {-1.0, 500.0, 106.0}, {-2.2, 4800.0, 150.0},
      {-1.3, 415.0, 113.0},  {-0.5, 1000.0, 250.0}, {-3.2, 1086.0, 233.0},
      {-1.5, 450.0, 120.0}};
  Reference reference;
  for (const auto& x : points)
    reference.Command("gmm", {x[0], x[1], x[2]});
  ASSERT_TRUE(reference.Run());
  for (const auto& x : points) {
    SCOPED_TRACE(testing::Message() << x[0] << " " << x[1] << " " << x[2]);
    const std::vector<double> expected = reference.Answer();
    ASSERT_EQ(expected.size(), 2u);
    const double voice = VekGmm_Density(VekGmm_VoiceModel(), x);
    const double noise = VekGmm_Density(VekGmm_NoiseModel(), x);
    // The relative part governs ordinary densities, while the 1e-12 floor keeps tiny ones from
    // needing nine matching digits.
    EXPECT_NEAR(voice, expected[0], 1e-12 + 1e-9 * expected[0]);
    EXPECT_NEAR(noise, expected[1], 1e-12 + 1e-9 * expected[1]);
    // Fails for a point so far from both models that the two densities vanish and would agree
    // merely as zeros.
    EXPECT_GT(voice + noise, 0.0);
  }
}

// One 30 ms frame with three subframes; the arrays are read only when |silent| is 0.
struct FrameFeatures {
  int silent;
  double log_gains[3], pitch_hz[3], peaks[3];
};

// Runs |signal| frame by frame through a fresh extractor and the model.
void CompareFeatures(const std::vector<int16_t>& signal, int* voiced_frames,
                     std::vector<FrameFeatures>* out = nullptr) {
  // Frames are three chunks of 160 samples. A failed ASSERT returns from this function only, so
  // the calling test carries on and must have set its own counter beforehand.
  VekVadFeatures* features = VekVadFeatures_Create(16000, 160, 3);
  ASSERT_NE(features, nullptr);
  Reference reference;
  std::vector<FrameFeatures> ours;
  // One extractor takes the frames in order because its state carries over; a tail shorter than
  // 480 samples is ignored.
  for (size_t at = 0; at + 480 <= signal.size(); at += 480) {
    FrameFeatures f;
    f.silent = VekVadFeatures_Extract(features, signal.data() + at, f.log_gains,
                                      f.pitch_hz, f.peaks);
    ours.push_back(f);
    reference.Command("frame", std::vector<double>(signal.begin() + at,
                                                   signal.begin() + at + 480));
  }
  VekVadFeatures_Free(features);
  // Copied before the checks that can return early, so the caller has the frames even if a
  // comparison fails.
  if (out)
    *out = ours;
  ASSERT_TRUE(reference.Run());
  *voiced_frames = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    // Read for silent frames too, or the answers would fall out of step with the frames.
    const std::vector<double> e = reference.Answer();
    ASSERT_FALSE(e.empty());
    ASSERT_EQ(ours[i].silent, static_cast<int>(e[0]));
    if (ours[i].silent)
      continue;
    ASSERT_EQ(e.size(), 18u);
    // e: flag, lags[4], gains[4], log gains[3], pitch Hz[3], peaks[3]
    for (int k = 0; k < 3; ++k) {
      // Compared as lags at 8 kHz, so the tolerance is a hundredth of a sample at any pitch: 100
      // Hz is a lag of 80, and 100.0125 Hz one of 79.99.
      EXPECT_NEAR(8000.0 / ours[i].pitch_hz[k], 8000.0 / e[12 + k], 0.01)
          << "lag of subframe " << k;
      // Compared as gains, not logs, because near zero gain a tiny difference would become a large
      // one in the log.
      EXPECT_NEAR(exp(ours[i].log_gains[k]), exp(e[9 + k]), 1e-4)
          << "gain of subframe " << k;
      EXPECT_NEAR(ours[i].peaks[k], e[15 + k], 1.0) << "peak of subframe " << k;
    }
    // Counts a frame as voiced when the model's four gains average above 0.1.
    if (e[5] + e[6] + e[7] + e[8] > 0.4)
      ++*voiced_frames;
  }
}

TEST(VadReferenceTest, FeaturesOfVoicedPulseTrainsMatchNumpy) {
  if (!Reference::Available())
    FAIL() << "/usr/bin/python3 with numpy is needed (scripts/install-deps.sh)";
  // 50 frames: five periods (25 to 135 samples at 8 kHz) of 10 frames each.
  std::vector<int16_t> signal;
  // Periods are doubled for the 16 kHz signal: 25 becomes 50 samples, or 320 Hz. All lie inside
  // the 20 to 140 range to which the initial lag search clamps.
  for (double period8k : {25.0, 52.5, 80.0, 107.0, 135.0}) {
    const std::vector<int16_t> part =
        vad_test::VoicedPulses(2.0 * period8k, 16000, 4800, 8000.0);
    signal.insert(signal.end(), part.begin(), part.end());
  }
  int voiced = 0;
  std::vector<FrameFeatures> frames;
  CompareFeatures(signal, &voiced, &frames);
  // More than half of the 50 frames must be voiced, so that the comparison really exercises the
  // pitch path.
  EXPECT_GT(voiced, 25) << "pulse trains should give pitch gains";
  // Once settled, the third subframe's lag is the train's period.
  const double periods[] = {25.0, 52.5, 80.0, 107.0, 135.0};
  for (size_t i = 0; i < frames.size(); ++i) {
    // The first three frames after each change of period are skipped, as the histories still hold
    // the previous train.
    if (i % 10 < 3 || frames[i].silent)
      continue;
    SCOPED_TRACE(testing::Message() << "frame " << i);
    // Frame 23 belongs to train 2, so its lag must be 80 within 1.6 samples.
    EXPECT_NEAR(8000.0 / frames[i].pitch_hz[2], periods[i / 10],
                0.02 * periods[i / 10]);
  }
}

TEST(VadReferenceTest, FeaturesOfNoiseMatchNumpy) {
  if (!Reference::Available())
    FAIL() << "/usr/bin/python3 with numpy is needed (scripts/install-deps.sh)";
  // A standard deviation of 1000 leaves ample room in 16 bits, so the cast below needs no clamp.
  // The voiced count is required by CompareFeatures but not checked here.
  const std::vector<double> noise = vad_test::WhiteNoise(480 * 50, 11);
  std::vector<int16_t> signal(noise.size());
  for (size_t i = 0; i < noise.size(); ++i)
    signal[i] = static_cast<int16_t>(noise[i]);
  int voiced = 0;
  CompareFeatures(signal, &voiced);
}

TEST(VadReferenceTest, SilentFramesAdvanceNoPitchOrLpcState) {
  if (!Reference::Available())
    FAIL() << "/usr/bin/python3 with numpy is needed (scripts/install-deps.sh)";
  // Voiced frames around two silent ones and one whose first 10 ms is
  // quiet: the model skips the analysis of all three, keeping the previous
  // gain, lag and pitch histories, while the filter and buffer move on.
  std::vector<int16_t> signal = vad_test::VoicedPulses(90.0, 16000, 4800, 9000.0);
  // Frames 0 to 9 are voiced, 10 and 11 are these zeros, 12 has the quiet start and 13 to 22 are
  // voiced again, 23 in all.
  signal.insert(signal.end(), 960, 0);
  std::vector<int16_t> quiet_start = vad_test::VoicedPulses(70.0, 16000, 480, 9000.0);
  for (int i = 0; i < 160; ++i)
    quiet_start[i] = 0;
  signal.insert(signal.end(), quiet_start.begin(), quiet_start.end());
  const std::vector<int16_t> after = vad_test::VoicedPulses(70.0, 16000, 4800, 9000.0);
  signal.insert(signal.end(), after.begin(), after.end());
  int voiced = 0;
  std::vector<FrameFeatures> frames;
  // The comparison of the frames from 13 on is what tests the kept state: a history that moved
  // during the silent frames would change their lags and gains.
  CompareFeatures(signal, &voiced, &frames);
  // Stops the test here on a wrong count, since the lines below index up to 13.
  ASSERT_EQ(frames.size(), 23u);
  EXPECT_EQ(frames[10].silent, 1);
  EXPECT_EQ(frames[11].silent, 1);
  // One quiet 10 ms chunk is enough to make the whole frame silent, though its other 320 samples
  // are voiced.
  EXPECT_EQ(frames[12].silent, 1);
  EXPECT_EQ(frames[13].silent, 0);
}

}  // namespace
