/*
 * Drives the downmixer with a 700 Hz tone whose right channel is the left one times 1 or -1, and
 * checks the mode, the samples and the log lines. The fixture gives each test a fresh mixer, and
 * Run feeds it one 20 ms frame. Four frames with alternating signs bring it to the
 * frequency-domain mode, so the tests of that mode begin with them. A VekLogCapture must be alive
 * before the first frame whose lines a test counts.
 */
#include "src/common/stereo_downmixer.h"

#include <math.h>

#include <vector>

#include <gtest/gtest.h>

#include "src/common/test/log_capture.h"

namespace {

constexpr int kFrames = 960;  // 20 ms at 48 kHz

// Interleaved stereo of a tone on the left and |sign| times it on the right.
std::vector<int16_t> StereoTone(int sign, int frame_index, double amplitude = 8000) {
  std::vector<int16_t> v(2 * kFrames);
  for (int i = 0; i < kFrames; ++i) {
    // 700 Hz makes exactly 14 cycles in 960 samples, so every frame starts at phase zero and the
    // left channel runs on unbroken from frame to frame. A change of |sign| alters nothing but the
    // phase relation.
    const int t = frame_index * kFrames + i;
    const int16_t x = static_cast<int16_t>(
        lrint(amplitude * sin(2 * M_PI * 700 * t / 48000.0)));
    v[2 * i] = x;
    v[2 * i + 1] = static_cast<int16_t>(sign * x);
  }
  return v;
}

// Covers [begin, end), which must not be empty because the mean divides by its length.
double Rms(const std::vector<int16_t>& x, size_t begin, size_t end) {
  double e = 0;
  for (size_t i = begin; i < end; ++i)
    e += static_cast<double>(x[i]) * x[i];
  return sqrt(e / (end - begin));
}

class StereoDownmixerTest : public testing::Test {
 protected:
  void SetUp() override {
    mixer_ = StereoDownmixer_Create();
    // A fatal failure here skips the test body, but TearDown still runs and passes null to
    // StereoDownmixer_Free.
    ASSERT_NE(nullptr, mixer_);
  }
  void TearDown() override { StereoDownmixer_Free(mixer_); }

  std::vector<int16_t> Run(const std::vector<int16_t>& stereo) {
    // 12345 lies outside the tone's range of -8000 to 8000, so a sample left unwritten cannot pass
    // the exact comparisons.
    std::vector<int16_t> mono(kFrames, 12345);
    EXPECT_EQ(kFrames,
              StereoDownmixer_Process(mixer_, stereo.data(), 2, kFrames, 1,
                                      mono.data()));
    return mono;
  }

  StereoDownmixer* mixer_ = nullptr;
};

TEST_F(StereoDownmixerTest, InPhaseStaysOnTheSum) {
  VekLogCapture log;
  for (int f = 0; f < 5; ++f) {
    const std::vector<int16_t> stereo = StereoTone(1, f);
    const std::vector<int16_t> mono = Run(stereo);
    for (int i = 0; i < kFrames; ++i)
      ASSERT_EQ(stereo[2 * i], mono[i]) << i;
  }
  EXPECT_EQ(kStereoDownmixSum, StereoDownmixer_Mode(mixer_));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(StereoDownmixerTest, OppositePhaseSwitchesToTheDifferenceAtOnce) {
  VekLogCapture log;
  const std::vector<int16_t> stereo = StereoTone(-1, 0);
  const std::vector<int16_t> mono = Run(stereo);
  EXPECT_EQ(kStereoDownmixDifference, StereoDownmixer_Mode(mixer_));
  for (int i = 0; i < kFrames; ++i)
    ASSERT_EQ(stereo[2 * i], mono[i]) << i;  // (L - (-L)) / 2 = L
  ASSERT_EQ(1u, log.Lines().size());
  EXPECT_EQ("StereoDownmixer: pts 20 ms, switch mix mode 0 -> 1",
            log.Lines()[0].text);
  EXPECT_EQ(-1, log.Lines()[0].level);
}

// Flipping the phase relation every frame makes four switches, then the
// frequency-domain mix takes over for good; it keeps both phase relations
// audible at about -3 dB instead of cancelling one of them.
TEST_F(StereoDownmixerTest, RepeatedPhaseFlipsMoveToTheFrequencyMix) {
  VekLogCapture log;
  int f = 0;
  std::vector<int16_t> switch_frame;
  // The signs run -1, 1, -1, 1, so the mode goes 1, 0, 1, 0, and the fourth call then moves on to
  // 2. |switch_frame| ends up with that call's output, already from the frequency mix.
  for (; f < 4; ++f)
    switch_frame = Run(StereoTone(f % 2 ? 1 : -1, f));
  // The frequency mix starts from empty analysis frames: its first hop is
  // near silence, then the tone comes through.
  const double tone = 8000 / sqrt(2.0);
  EXPECT_LT(Rms(switch_frame, 0, 64), 0.1 * tone);
  EXPECT_GT(Rms(switch_frame, 128, kFrames), 0.5 * tone);
  EXPECT_EQ(1u, log.Count("pts 20 ms, switch mix mode 0 -> 1"));
  EXPECT_EQ(1u, log.Count("pts 40 ms, switch mix mode 1 -> 0"));
  EXPECT_EQ(1u, log.Count("pts 60 ms, switch mix mode 0 -> 1"));
  EXPECT_EQ(1u, log.Count("pts 80 ms, switch mix mode 1 -> 0"));
  EXPECT_EQ(1u, log.Count("StereoDownmixer: pts 80 ms, phase change too much, "
                          "switch mix mode 0 -> 2"));
  EXPECT_EQ(kStereoDownmixFrequencyDomain, StereoDownmixer_Mode(mixer_));

  std::vector<int16_t> out;
  for (; f < 12; ++f) {
    // Frames 4 to 7 are in phase and 8 to 11 opposite, so |out| holds four frames of each.
    const std::vector<int16_t> stereo = StereoTone(f < 8 ? 1 : -1, f);
    const std::vector<int16_t> mono = Run(stereo);
    out.insert(out.end(), mono.begin(), mono.end());
  }
  EXPECT_EQ(kStereoDownmixFrequencyDomain, StereoDownmixer_Mode(mixer_));
  EXPECT_EQ(5u, log.Lines().size());  // no further switches
  const double tone_rms = 8000 / sqrt(2.0);
  // Turned by 90 degrees, the channels add to sqrt(2) / 2 of the amplitude, an RMS of 4000 for a
  // tone of 8000. The ranges cover frames 5 and 6, then 9 to 11, leaving out frame 8, where the
  // phase flips.
  EXPECT_NEAR(tone_rms / sqrt(2.0), Rms(out, kFrames, 3 * kFrames), 0.05 * tone_rms);
  EXPECT_NEAR(tone_rms / sqrt(2.0), Rms(out, 5 * kFrames, 8 * kFrames),
              0.05 * tone_rms);

  StereoDownmixer_Reset(mixer_);
  EXPECT_EQ(kStereoDownmixSum, StereoDownmixer_Mode(mixer_));
}

// Frame counts that are not a multiple of the 64-sample hop still deliver
// every call in full, from the queue.
TEST_F(StereoDownmixerTest, FrequencyMixDeliversOddFrameCounts) {
  VekLogCapture log;
  for (int f = 0; f < 4; ++f)
    Run(StereoTone(f % 2 ? 1 : -1, f));
  ASSERT_EQ(kStereoDownmixFrequencyDomain, StereoDownmixer_Mode(mixer_));
  const std::vector<int16_t> stereo = StereoTone(1, 0);
  // 441 is 6 hops and 57 samples, 100 is one hop and 36, and 1920 and 1 are the limits. The calls
  // share one mixer, so each starts with what the last left in the queues.
  for (int n : {441, 100, 1920, 1}) {
    SCOPED_TRACE(n);
    std::vector<int16_t> big(2 * n);
    for (int i = 0; i < 2 * n; ++i)
      big[i] = stereo[i % stereo.size()];
    std::vector<int16_t> mono(n + 1, 4321);
    EXPECT_EQ(n, StereoDownmixer_Process(mixer_, big.data(), 2, n, 1, mono.data()));
    EXPECT_EQ(4321, mono[n]);
  }
}

TEST_F(StereoDownmixerTest, RefusesBadArguments) {
  // Sized for 1921 frames, so that even the oversized case stays inside both buffers if it is not
  // refused.
  std::vector<int16_t> in(2 * 1921, 1), out(1921, 7);
  struct {
    int in_channels, frames, out_channels;
  } const kCases[] = {{1, 960, 1}, {3, 960, 1}, {2, 960, 2},
                      {2, 0, 1},   {2, -5, 1},  {2, 1921, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.in_channels << " " << c.frames << " "
                                    << c.out_channels);
    EXPECT_EQ(0, StereoDownmixer_Process(mixer_, in.data(), c.in_channels,
                                         c.frames, c.out_channels, out.data()));
  }
  EXPECT_EQ(std::vector<int16_t>(1921, 7), out);
  EXPECT_EQ(0, StereoDownmixer_Process(nullptr, in.data(), 2, 10, 1, out.data()));
  StereoDownmixer_Free(nullptr);
  StereoDownmixer_Reset(nullptr);
}

}  // namespace
