// Tests of the delay aligner: compensation arithmetic, alignment of the
// output against the test's own copy of the far end, stream start, the
// lack-of-play-data and abnormal states, and whole scenes.
#include "src/delay/delay_aligner.h"

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "src/aecns/test/echo_scene.h"
#include "src/common/test/log_capture.h"
#include "src/common/vek_log.h"

namespace {

constexpr int kAlignerFrame = 960;  // 20 ms at 48 kHz

// The caller gives the seed, so a test sees the same samples on each run. The rms is the standard
// deviation of the noise, and values are clamped before the cast because a normal draw has no
// upper limit and an out-of-range conversion to int16_t is undefined.
std::vector<int16_t> NoiseFrames(size_t n, double rms, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, rms);
  std::vector<int16_t> out(n);
  for (auto& x : out)
    x = static_cast<int16_t>(
        std::max(-32768.0, std::min(32767.0, normal(rng))));
  return out;
}

// Owns one handle for the scope of a test, so the destructor frees it even when an ASSERT returns
// early from the test body.
class Aligner {
 public:
  explicit Aligner(int low_power = 0)
      : aligner_(VekDelayAligner_Create(48000, 1, low_power)) {}
  ~Aligner() { VekDelayAligner_Free(aligner_); }
  VekDelayAligner* get() { return aligner_; }

  // One 20 ms frame at 48 kHz mono; returns the aligned far-end frame.
  std::vector<int16_t> Process(const int16_t* near) {
    std::vector<int16_t> out(kAlignerFrame + 1, 0);
    int rate = 0, channels = 0, samples = 0;
    VekDelayAligner_Process(aligner_, near, 48000, 1, kAlignerFrame, out.data(),
                            &rate, &channels, &samples);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in a void function.
    EXPECT_EQ(48000, rate);
    EXPECT_EQ(1, channels);
    EXPECT_EQ(kAlignerFrame, samples);
    out.resize(kAlignerFrame);
    return out;
  }

 private:
  VekDelayAligner* aligner_;
};

TEST(DelayAlignerTest, CompensatesWholeFramesLessOneUnlessExact) {
  struct Row {
    float delay_ms;
    int exact;
    int compensation;
  };
  // 100 ms and 119 ms both hold five whole frames: 5 x 960 = 4800, or 3840 with one frame less. 39
  // ms gives 0 even with exact compensation, since it is a rise of less than 40 ms from zero,
  // while 40 ms is let through as two frames, 1920. 650 ms holds 32 frames, 30720, or 31 and
  // 29760.
  const Row rows[] = {
      {100.0f, 0, 3840},  {100.0f, 1, 4800}, {119.0f, 0, 3840},
      {119.0f, 1, 4800},  {39.0f, 0, 0},     {39.0f, 1, 0},
      {40.0f, 1, 1920},   {0.0f, 1, 0},      {650.0f, 1, 30720},
      {650.0f, 0, 29760},
  };
  const std::vector<int16_t> silence(kAlignerFrame, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.delay_ms);
    SCOPED_TRACE(row.exact);
    // A fresh aligner for each row makes the rise count from zero; a shared one would let the row
    // before decide whether a small delay is applied.
    Aligner aligner;
    VekDelayAligner_SetExactCompensation(aligner.get(), row.exact);
    EXPECT_EQ(row.exact, VekDelayAligner_GetExactCompensation(aligner.get()));
    VekDelayAligner_SeedDelay(aligner.get(), row.delay_ms);
    VekDelayAligner_PushFarend(aligner.get(), silence.data(), 48000, 1,
                               kAlignerFrame);
    aligner.Process(silence.data());
    EXPECT_EQ(row.delay_ms, VekDelayAligner_GetEstimatedDelayMs(aligner.get()));
    EXPECT_EQ(row.compensation, VekDelayAligner_GetCompensation(aligner.get()));
    EXPECT_EQ(row.compensation > 0 ? 1 : 0,
              VekDelayAligner_GetDelayChanged(aligner.get()));
  }
}

// The steps share one aligner, so each result depends on the one before. 120 and 139 ms are rises
// of 20 and 39 ms over the applied 100 and change nothing. 140 ms is only 1 ms above the last seed
// but 40 above the applied delay, so it is taken: seven frames, 6720. The fall to 120 is taken
// although it is only 20 ms.
TEST(DelayAlignerTest, IgnoresRisesUnder40MsAndTakesFallsAtOnce) {
  struct Step {
    float delay_ms;
    int compensation;
    int changed;
  };
  // Exact compensation: the compensation is the delay in whole frames.
  const Step steps[] = {
      {100.0f, 4800, 1}, {120.0f, 4800, 0}, {139.0f, 4800, 0},
      {140.0f, 6720, 1}, {120.0f, 5760, 1}, {0.0f, 0, 1},
  };
  VekLogCapture log;
  Aligner aligner;
  VekDelayAligner_SetExactCompensation(aligner.get(), 1);
  const std::vector<int16_t> silence(kAlignerFrame, 0);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.delay_ms);
    VekDelayAligner_SeedDelay(aligner.get(), step.delay_ms);
    VekDelayAligner_PushFarend(aligner.get(), silence.data(), 48000, 1,
                               kAlignerFrame);
    aligner.Process(silence.data());
    EXPECT_EQ(step.compensation,
              VekDelayAligner_GetCompensation(aligner.get()));
    EXPECT_EQ(step.changed, VekDelayAligner_GetDelayChanged(aligner.get()));
  }
  // The search text has to match the logged spelling letter for letter. Six steps make four
  // changes, from 0 to 100, 140, 120 and back to 0, so the two ignored rises must log nothing.
  EXPECT_EQ(1u, log.Count("compenstated_ms 0.000000 -> 100.000000"));
  EXPECT_EQ(1u, log.Count("compenstated_ms 100.000000 -> 140.000000"));
  EXPECT_EQ(1u, log.Count("compenstated_ms 140.000000 -> 120.000000"));
  EXPECT_EQ(4u, log.Count("delay compenstate: pts"));
}

TEST(DelayAlignerTest, OutputIsTheFarEndDelayedByTheCompensation) {
  // Thirty frames are enough to get past the zeros at the start: with 4800 samples of compensation
  // the expected frame starts at f x 960 + 960 - 4800, which reaches the first real sample at f =
  // 4.
  const size_t frames = 30;
  const std::vector<int16_t> far =
      NoiseFrames(frames * kAlignerFrame, 3000.0, 2);
  const std::vector<int16_t> near(kAlignerFrame, 0);
  struct Row {
    float delay_ms;
    int exact;
    size_t compensation;
  };
  for (const Row row :
       {Row{0.0f, 1, 0}, Row{100.0f, 1, 4800}, Row{100.0f, 0, 3840}}) {
    SCOPED_TRACE(row.compensation);
    Aligner aligner;
    VekDelayAligner_SetExactCompensation(aligner.get(), row.exact);
    VekDelayAligner_SeedDelay(aligner.get(), row.delay_ms);
    for (size_t f = 0; f < frames; ++f) {
      VekDelayAligner_PushFarend(aligner.get(), far.data() + f * kAlignerFrame,
                                 48000, 1, kAlignerFrame);
      const std::vector<int16_t> out = aligner.Process(near.data());
      ASSERT_EQ(
          row.compensation,
          static_cast<size_t>(VekDelayAligner_GetCompensation(aligner.get())));
      // Far frame 0, pushed before any near frame, was dropped, so the
      // rings pair near frame f with far frame f + 1; the aligned frame
      // starts the compensation earlier, but never past the newest far
      // frame pushed (frame f). Dropped samples stay in the ring's history;
      // before them it holds zeros.
      const ptrdiff_t newest = static_cast<ptrdiff_t>(f * kAlignerFrame);
      // For f = 10 and 3840 samples of compensation this is min(9600 + 960 - 3840, 9600) = 6720,
      // three frames before the newest one. With no compensation the first term would be 10560,
      // beyond what has been pushed, and the second limits it to 9600.
      const ptrdiff_t start = std::min(
          newest + kAlignerFrame - static_cast<ptrdiff_t>(row.compensation),
          newest);
      for (size_t i = 0; i < kAlignerFrame; ++i) {
        const ptrdiff_t source = start + static_cast<ptrdiff_t>(i);
        const int16_t expected = source >= 0 ? far[source] : 0;
        ASSERT_EQ(expected, out[i]) << "frame " << f << " sample " << i;
      }
    }
    EXPECT_EQ(0, VekDelayAligner_GetLackPlayData(aligner.get()));
  }
}

// The ten frames pushed first must not stay as a backlog. If they were kept and paired in order,
// the first near frame would meet far frame 0 and the output would trail by 200 ms; instead each
// output is expected to equal the far frame pushed just before it.
TEST(DelayAlignerTest, FarEndPushedBeforeTheFirstNearFrameIsDropped) {
  const std::vector<int16_t> far = NoiseFrames(20 * kAlignerFrame, 3000.0, 9);
  const std::vector<int16_t> near(kAlignerFrame, 0);
  Aligner aligner;
  VekDelayAligner_SetExactCompensation(aligner.get(), 1);
  for (size_t f = 0; f < 10; ++f)
    VekDelayAligner_PushFarend(aligner.get(), far.data() + f * kAlignerFrame,
                               48000, 1, kAlignerFrame);
  for (size_t f = 10; f < 20; ++f) {
    VekDelayAligner_PushFarend(aligner.get(), far.data() + f * kAlignerFrame,
                               48000, 1, kAlignerFrame);
    const std::vector<int16_t> out = aligner.Process(near.data());
    ASSERT_EQ(std::vector<int16_t>(far.begin() + f * kAlignerFrame,
                                   far.begin() + (f + 1) * kAlignerFrame),
              out)
        << "frame " << f;
  }
}

TEST(DelayAlignerTest, LackOfPlayDataIsLoggedOnChange) {
  VekLogCapture log;
  const std::vector<int16_t> far = NoiseFrames(kAlignerFrame, 3000.0, 4);
  Aligner aligner;
  VekDelayAligner_SetExactCompensation(aligner.get(), 1);
  VekDelayAligner_SeedDelay(aligner.get(), 40.0f);
  VekDelayAligner_Process(aligner.get(), far.data(), 48000, 1, 0, nullptr,
                          nullptr, nullptr, nullptr);  // refused: no start
  // The near end starts here, before any far data exists, so the far frame pushed next is kept and
  // not dropped.
  aligner.Process(far.data());
  VekDelayAligner_PushFarend(aligner.get(), far.data(), 48000, 1,
                             kAlignerFrame);
  // One far frame now faces six near frames, more than the two frames of compensation can cover.
  // The catch-up then pushes two far frames per near frame, bringing the totals to 13 far against
  // 12 near.
  for (int f = 0; f < 6; ++f)  // the loudspeaker stalls
    aligner.Process(far.data());
  EXPECT_EQ(1920, VekDelayAligner_GetCompensation(aligner.get()));
  EXPECT_EQ(1, VekDelayAligner_GetLackPlayData(aligner.get()));
  for (int f = 0; f < 6; ++f) {  // and catches up
    VekDelayAligner_PushFarend(aligner.get(), far.data(), 48000, 1,
                               kAlignerFrame);
    VekDelayAligner_PushFarend(aligner.get(), far.data(), 48000, 1,
                               kAlignerFrame);
    aligner.Process(far.data());
  }
  EXPECT_EQ(0, VekDelayAligner_GetLackPlayData(aligner.get()));
  // Each change of state is to be logged once, not once per frame, and the two directions use
  // different levels.
  size_t on = 0, off = 0;
  for (const VekLogLine& line : log.Lines()) {
    if (line.text.find("lack play data state 0 -> 1") != std::string::npos) {
      EXPECT_EQ(kVekLogFarEndMissing, line.level);
      ++on;
    }
    if (line.text.find("lack play data state 1 -> 0") != std::string::npos) {
      EXPECT_EQ(kVekLogFarEndBack, line.level);
      ++off;
    }
  }
  EXPECT_EQ(1u, on);
  EXPECT_EQ(1u, off);
}

TEST(DelayAlignerTest, FarEndOutOfStepWithFramesIsAbnormalUntilRealigned) {
  VekLogCapture log;
  const std::vector<int16_t> far = NoiseFrames(2 * kAlignerFrame, 3000.0, 6);
  Aligner aligner;
  VekDelayAligner_SeedDelay(aligner.get(), 100.0f);
  aligner.Process(far.data());
  struct Step {
    int pushed;  // far samples pushed before the frame
    int abnormal;
  };
  // 30 ms pushed leaves half a frame over; 10 ms more realigns.
  const Step steps[] = {{960, 0}, {960, 0}, {1440, 1},
                        {960, 1}, {480, 0}, {960, 0}};
  for (const Step& step : steps) {
    VekDelayAligner_PushFarend(aligner.get(), far.data(), 48000, 1,
                               step.pushed);
    aligner.Process(far.data());
    EXPECT_EQ(step.abnormal, VekDelayAligner_GetAbnormal(aligner.get()));
  }
  size_t on = 0, off = 0;
  for (const VekLogLine& line : log.Lines()) {
    if (line.text.find("align play data abnormal state") == std::string::npos)
      continue;
    EXPECT_EQ(kVekLogAlignmentAbnormal, line.level);
    on += line.text.find("state 0 -> 1") != std::string::npos;
    off += line.text.find("state 1 -> 0") != std::string::npos;
  }
  EXPECT_EQ(1u, on);
  EXPECT_EQ(1u, off);
}

TEST(DelayAlignerTest, ResetKeepsTheCompensationUnlessAsked) {
  const std::vector<int16_t> silence(kAlignerFrame, 0);
  Aligner aligner;
  VekDelayAligner_SetExactCompensation(aligner.get(), 1);
  VekDelayAligner_SeedDelay(aligner.get(), 100.0f);
  VekDelayAligner_PushFarend(aligner.get(), silence.data(), 48000, 1,
                             kAlignerFrame);
  // Processing a frame puts the seed into effect; 100 ms is five whole frames, the 4800 expected
  // to survive the first reset.
  aligner.Process(silence.data());
  VekDelayAligner_Reset(aligner.get(), 0);
  EXPECT_EQ(4800, VekDelayAligner_GetCompensation(aligner.get()));
  EXPECT_EQ(100.0f, VekDelayAligner_GetEstimatedDelayMs(aligner.get()));
  VekDelayAligner_Reset(aligner.get(), 1);
  EXPECT_EQ(0, VekDelayAligner_GetCompensation(aligner.get()));
  EXPECT_EQ(0.0f, VekDelayAligner_GetEstimatedDelayMs(aligner.get()));
}

TEST(DelayAlignerTest, RefusedArgumentsLeaveOutputsUntouched) {
  EXPECT_EQ(nullptr, VekDelayAligner_Create(16000, 1, 0));
  EXPECT_EQ(nullptr, VekDelayAligner_Create(48000, 2, 0));
  EXPECT_EQ(-13, VekDelayAligner_GetJitter(nullptr));
  VekDelayAligner_Free(nullptr);
  Aligner aligner;
  const std::vector<int16_t> pcm(4000, 100);
  // The sevens here and the -1 values below are marks: a refused call that wrote to them would
  // show.
  std::vector<int16_t> out(4000, 7);
  int rate = -1, channels = -1, samples = -1;
  struct Row {
    int rate, channels, samples;
  };
  // One bad argument per row: rate 0, no channels, three near channels where two is the limit, no
  // samples, and a rate of 1, at which 1000 samples would become 48,000,000 at 48000 Hz.
  for (const Row row : {Row{0, 1, 320}, Row{16000, 0, 320}, Row{16000, 3, 320},
                        Row{16000, 1, 0}, Row{1, 1, 1000}}) {
    VekDelayAligner_Process(aligner.get(), pcm.data(), row.rate, row.channels,
                            row.samples, out.data(), &rate, &channels,
                            &samples);
    EXPECT_EQ(-1, rate);
  }
  VekDelayAligner_Process(aligner.get(), nullptr, 16000, 1, 320, out.data(),
                          &rate, &channels, &samples);
  VekDelayAligner_Process(aligner.get(), pcm.data(), 16000, 1, 320, nullptr,
                          &rate, &channels, &samples);
  EXPECT_EQ(-1, rate);
  EXPECT_EQ(std::vector<int16_t>(4000, 7), out);
  // Nine channels exceed the limit of eight, and a null handle must be tolerated too; neither call
  // has a result to check, so the test only shows that they return.
  VekDelayAligner_PushFarend(aligner.get(), pcm.data(), 16000, 9, 320);
  VekDelayAligner_PushFarend(nullptr, pcm.data(), 16000, 1, 320);
}

// The tolerance is wider for the fingerprint estimator, whose delay moves in hops of 64 samples at
// 5536 Hz, 11.56 ms each; 12 ms leaves room for one such step.
struct SceneCase {
  int rate;
  int low_power;
  double tolerance_ms;
};

class DelayAlignerScene : public ::testing::TestWithParam<SceneCase> {};

TEST_P(DelayAlignerScene, FindsTheEchoDelayOfASpeechScene) {
  if (!EspeakAvailable())
    GTEST_SKIP() << "espeak-ng is not installed";
  const SceneCase c = GetParam();
  EchoSceneSettings settings;
  settings.rate = c.rate;
  settings.echo_delay_ms = 120.0;
  settings.segments = {{kFarOnly, 6.0}};
  settings.noise = kWhiteNoise;
  settings.snr_db = 30.0;
  const EchoScene scene = MakeEchoScene(settings);
  ASSERT_FALSE(scene.empty());
  Aligner aligner(c.low_power);
  // 20 ms at the case's rate: 320, 882 or 960 samples. Both signals advance by the same frame, and
  // a shorter rest at the end of the scene is left out.
  const int frame = c.rate / 50;
  std::vector<int16_t> out(kAlignerFrame + 1);
  int rate = 0, channels = 0, samples = 0;
  for (size_t f = 0; (f + 1) * frame <= scene.near.size(); ++f) {
    VekDelayAligner_PushFarend(aligner.get(), scene.far.data() + f * frame,
                               c.rate, 1, frame);
    VekDelayAligner_Process(aligner.get(), scene.near.data() + f * frame,
                            c.rate, 1, frame, out.data(), &rate, &channels,
                            &samples);
    ASSERT_NEAR(kAlignerFrame, samples, 1);
  }
  // The strongest path of a seeded room response may lie a few ms after its
  // start. The far frame pushed before the first near frame is dropped, so
  // in the rings the echo follows its source by one frame more: 140 ms. The
  // fingerprint estimate is reported 15 ms early.
  const double expected = c.low_power ? 125.0 : 140.0;
  EXPECT_NEAR(expected, VekDelayAligner_GetEstimatedDelayMs(aligner.get()),
              c.tolerance_ms);
  // The compensation checked after this flag is stricter than the tolerance above: 5760 is seven
  // whole frames less one, so the delay applied must lie from 140 up to 160 ms, and 4800 is six
  // less one, from 120 up to 140 ms.
  EXPECT_EQ(1, VekDelayAligner_GetStable(aligner.get()));
  // Whole frames, less one: 120 ms (GCC-PHAT), 100 ms (fingerprint).
  EXPECT_EQ(c.low_power ? 4800 : 5760,
            VekDelayAligner_GetCompensation(aligner.get()));
}

INSTANTIATE_TEST_SUITE_P(Rates,
                         DelayAlignerScene,
                         ::testing::Values(SceneCase{16000, 0, 5.0},
                                           SceneCase{44100, 0, 5.0},
                                           SceneCase{48000, 0, 5.0},
                                           SceneCase{16000, 1, 12.0}));

}  // namespace
