// Tests of the two echo delay estimators: signals with a known delay, the
// evidence rules that keep the delay from switching, and the parts of the
// fingerprint estimator (band edges, rate converter).
#include "src/delay/delay_estimator_afp.h"
#include "src/delay/delay_estimator_gcc_phat.h"

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/aecns/test/echo_scene.h"
#include "src/common/test/log_capture.h"

namespace {

// The fixed seed repeats the same samples on each run. Values are clipped before the cast, which
// would be undefined outside the int16_t range, and then truncated towards zero.
std::vector<int16_t> WhiteNoise(size_t n, double rms, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, rms);
  std::vector<int16_t> out(n);
  for (auto& x : out)
    x = static_cast<int16_t>(
        std::max(-32768.0, std::min(32767.0, normal(rng))));
  return out;
}

// |rate| Hz speech of at least |n| samples (repeated as needed), or empty.
std::vector<int16_t> Speech(int rate, size_t n) {
  // An empty result tells the calling test to skip itself, as the speech synthesiser is an
  // optional tool.
  if (!EspeakAvailable())
    return {};
  const std::vector<float> voice =
      SpeakAt("en",
              "The quick brown fox jumps over the lazy dog. Seven silver swans "
              "swim south, singing softly over the still water of the lake.",
              rate, -20.0);
  if (voice.empty())
    return {};
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(
        std::max(-32768.0f, std::min(32767.0f, voice[i % voice.size()])));
  return out;
}

// The far end delayed by |delay| samples and scaled by |gain|.
std::vector<int16_t> Delayed(const std::vector<int16_t>& far,
                             size_t delay,
                             double gain) {
  // The first |delay| samples stay zero, as if the echo had not arrived yet. The tests use gains
  // of at most 1, so the rounded product fits int16_t without clipping.
  std::vector<int16_t> near(far.size(), 0);
  for (size_t i = delay; i < far.size(); ++i)
    near[i] = static_cast<int16_t>(lrint(far[i - delay] * gain));
  return near;
}

// What one run over a signal pair showed: how often Process reported a changed delay, and the
// count of frames fed when the estimator first became stable, or -1 if it never did.
struct FeedResult {
  int changes = 0;
  int frames_to_stable = -1;
};

// Shared by both estimators: their Process functions take the same arguments, so the functions
// themselves are passed in.
template <typename Estimator, typename Process, typename Stable>
FeedResult Feed(Estimator* est,
                Process process,
                Stable stable,
                const std::vector<int16_t>& far,
                const std::vector<int16_t>& near,
                int rate,
                size_t frames) {
  FeedResult run;
  // 20 ms of samples, rounded down: 960 at 48 kHz, but 110 at 5536 Hz, where 250 frames are 27500
  // samples.
  const size_t frame = static_cast<size_t>(rate / 50);
  // Stops after |frames| or when the signal has no whole frame left, whichever comes first. |near|
  // has to be as long as |far|, since only the length of |far| is checked.
  for (size_t f = 0; f < frames && (f + 1) * frame <= far.size(); ++f) {
    // Process returns 1 for a change and 0 otherwise, so the sum is the number of changes.
    run.changes += process(est, far.data() + f * frame, near.data() + f * frame,
                           rate, 1, static_cast<int>(frame));
    if (run.frames_to_stable < 0 && stable(est))
      run.frames_to_stable = static_cast<int>(f + 1);
  }
  return run;
}

FeedResult FeedGccPhat(VekDelayEstimatorGccPhat* est,
                       const std::vector<int16_t>& far,
                       const std::vector<int16_t>& near,
                       int rate,
                       size_t frames) {
  return Feed(est, VekDelayEstimatorGccPhat_Process,
              VekDelayEstimatorGccPhat_GetStable, far, near, rate, frames);
}

FeedResult FeedAfp(VekDelayEstimatorAfp* est,
                   const std::vector<int16_t>& far,
                   const std::vector<int16_t>& near,
                   int rate,
                   size_t frames) {
  return Feed(est, VekDelayEstimatorAfp_Process, VekDelayEstimatorAfp_GetStable,
              far, near, rate, frames);
}

// One signal kind and delay. The noise cases reach close to both ends of the search range: 5.1 ms
// is about lag 82, with the range starting at 80, and 649 ms is lag 10384, with the range ending
// before 10400.
struct GccCase {
  bool speech;
  double delay_ms;
};

class GccPhatFindsDelay : public ::testing::TestWithParam<GccCase> {};

TEST_P(GccPhatFindsDelay, WithinOneMsAndStableWithinTwoSeconds) {
  const GccCase c = GetParam();
  const int rate = 48000;
  const size_t n = static_cast<size_t>(rate) * 3;
  std::vector<int16_t> far =
      c.speech ? Speech(rate, n) : WhiteNoise(n, 2000.0, 7);
  if (far.empty())
    GTEST_SKIP() << "espeak-ng is not installed";
  // Rounded to whole samples at 48 kHz: 5.1 ms is 244.8 and becomes 245. The rounding error is far
  // below the 1 ms tolerance.
  const size_t delay = static_cast<size_t>(lround(c.delay_ms * rate / 1000.0));
  const std::vector<int16_t> near = Delayed(far, delay, 0.5);

  VekLogCapture log;
  VekDelayEstimatorGccPhat* est = VekDelayEstimatorGccPhat_Create();
  ASSERT_NE(nullptr, est);
  const FeedResult run = FeedGccPhat(est, far, near, rate, 100);  // 2 s
  EXPECT_NEAR(c.delay_ms, VekDelayEstimatorGccPhat_GetDelayMs(est), 1.0);
  // The count starts at 1, so a positive value means that stability was reached within the frames
  // fed.
  EXPECT_GT(run.frames_to_stable, 0);
  // The flag is set once and kept, so its log line may appear only once. Both that line and the
  // one for a change contain the text counted next, hence at least two matches there.
  EXPECT_EQ(1u, log.Count("delay stable"));
  EXPECT_GE(log.Count("delay estimate: pts"), 2u);
  EXPECT_EQ(0, VekDelayEstimatorGccPhat_GetJitter(est));
  VekDelayEstimatorGccPhat_Free(est);
}

INSTANTIATE_TEST_SUITE_P(Delays,
                         GccPhatFindsDelay,
                         ::testing::Values(GccCase{false, 5.1},
                                           GccCase{false, 37.5},
                                           GccCase{false, 120.0},
                                           GccCase{false, 400.0},
                                           GccCase{false, 649.0},
                                           GccCase{true, 10.0},
                                           GccCase{true, 120.0},
                                           GccCase{true, 300.0}));

// A switch in this short run needs a credit of 1. The echo starts after 1600 samples, or 5 of the
// 25 frames, which leaves 20 frames. At rms 2 each earns about 0.04, in total 0.8, so the delay
// stays unknown; at rms 2000 a single frame earns the full 1.
TEST(GccPhatTest, QuietNearEndEarnsTooLittleCreditToSwitch) {
  const int rate = 16000;
  const std::vector<int16_t> far = WhiteNoise(rate * 2, 4000.0, 3);
  // rms 2000 and 2: the second correlates as sharply but is far below 50.
  struct Row {
    double gain;
    bool switches;
  };
  for (const Row row : {Row{0.5, true}, Row{0.0005, false}}) {
    SCOPED_TRACE(row.gain);
    VekDelayEstimatorGccPhat* est = VekDelayEstimatorGccPhat_Create();
    const FeedResult run =
        FeedGccPhat(est, far, Delayed(far, 1600, row.gain), rate,
                    25);  // 0.5 s
    EXPECT_EQ(row.switches, run.changes > 0);
    EXPECT_EQ(row.switches ? 100.0f : 0.0f,
              VekDelayEstimatorGccPhat_GetDelayMs(est));
    VekDelayEstimatorGccPhat_Free(est);
  }
}

// The neighbourhood is inclusive: 1520 lies exactly 80 samples from the seed of 1600 and counts as
// the same delay, while 1681 lies 81 away and replaces it. The seed leaves the estimator unstable,
// so a clear peak is enough for the switch.
TEST(GccPhatTest, PeakWithinFiveMsOfSeededDelayNeverSwitches) {
  const int rate = 16000;
  const std::vector<int16_t> far = WhiteNoise(rate * 3, 3000.0, 11);
  struct Row {
    int delay_samples;  // at 16 kHz; the seed is 1600 (100 ms)
    bool switches;
  };
  for (const Row row : {Row{1600 + 64, false}, Row{1600 - 80, false},
                        Row{1600 + 81, true}, Row{1600 + 400, true}}) {
    SCOPED_TRACE(row.delay_samples);
    VekLogCapture log;
    VekDelayEstimatorGccPhat* est = VekDelayEstimatorGccPhat_Create();
    VekDelayEstimatorGccPhat_Seed(est, 100.0f);
    EXPECT_EQ(100.0f, VekDelayEstimatorGccPhat_GetDelayMs(est));
    const FeedResult run = FeedGccPhat(
        est, far, Delayed(far, static_cast<size_t>(row.delay_samples), 0.5),
        rate, 150);
    EXPECT_EQ(row.switches, run.changes > 0);
    // Dividing by 16 turns samples at 16 kHz into ms without rounding error, for example 1681 into
    // 105.0625, so exact comparison works.
    EXPECT_EQ(row.switches ? row.delay_samples / 16.0f : 100.0f,
              VekDelayEstimatorGccPhat_GetDelayMs(est));
    // The text matches only a change away from the seed. The line logged on reaching stability has
    // another wording and is not counted.
    EXPECT_EQ(row.switches ? 1u : 0u, log.Count("delay 100.000000 -> "));
    VekDelayEstimatorGccPhat_Free(est);
  }
}

// One second of signal makes the delay of 800 samples (50 ms) stable first. The asserts on that
// matter, because otherwise the checks after the first reset could pass without anything having
// been cleared.
TEST(GccPhatTest, ResetForgetsTheDelayOnlyWhenAsked) {
  const int rate = 16000;
  const std::vector<int16_t> far = WhiteNoise(rate, 3000.0, 5);
  const std::vector<int16_t> near = Delayed(far, 800, 0.5);
  VekDelayEstimatorGccPhat* est = VekDelayEstimatorGccPhat_Create();
  FeedGccPhat(est, far, near, rate, 50);
  ASSERT_EQ(50.0f, VekDelayEstimatorGccPhat_GetDelayMs(est));
  ASSERT_EQ(1, VekDelayEstimatorGccPhat_GetStable(est));
  VekDelayEstimatorGccPhat_Reset(est, 0);
  EXPECT_EQ(50.0f, VekDelayEstimatorGccPhat_GetDelayMs(est));
  EXPECT_EQ(0, VekDelayEstimatorGccPhat_GetStable(est));
  EXPECT_EQ(0.0f, VekDelayEstimatorGccPhat_GetQuality(est));
  VekDelayEstimatorGccPhat_Reset(est, 1);
  EXPECT_EQ(0.0f, VekDelayEstimatorGccPhat_GetDelayMs(est));
  VekDelayEstimatorGccPhat_Free(est);
}

// The last two rows go just past the 0.768 s limit: 12289 samples at 16 kHz, and 6145 at 8 kHz,
// which would convert to 12290. The quality still being 0 at the end shows that no row got as far
// as the correlation.
TEST(GccPhatTest, RefusedArgumentsChangeNothing) {
  VekDelayEstimatorGccPhat* est = VekDelayEstimatorGccPhat_Create();
  const std::vector<int16_t> pcm = WhiteNoise(20000, 3000.0, 1);
  struct Row {
    const int16_t* far;
    const int16_t* near;
    int rate, channels, samples;
  };
  for (const Row row : {Row{nullptr, pcm.data(), 16000, 1, 320},
                        Row{pcm.data(), nullptr, 16000, 1, 320},
                        Row{pcm.data(), pcm.data(), 0, 1, 320},
                        Row{pcm.data(), pcm.data(), 16000, 0, 320},
                        Row{pcm.data(), pcm.data(), 16000, 3, 320},
                        Row{pcm.data(), pcm.data(), 16000, 1, 0},
                        Row{pcm.data(), pcm.data(), 16000, 1, 12289},
                        Row{pcm.data(), pcm.data(), 8000, 1, 6145}}) {
    EXPECT_EQ(0,
              VekDelayEstimatorGccPhat_Process(est, row.far, row.near, row.rate,
                                               row.channels, row.samples));
  }
  EXPECT_EQ(0.0f, VekDelayEstimatorGccPhat_GetQuality(est));
  VekDelayEstimatorGccPhat_Free(est);
  VekDelayEstimatorGccPhat_Free(nullptr);
}

TEST(FingerprintTest, BandEdgesAreLogSpacedBins) {
  VekFingerprintExtractor* x = VekFingerprintExtractor_Create();
  ASSERT_NE(nullptr, x);
  // 300 x (5500 / 300)^(k / 33) Hz at 256 / 5536 bins a Hz, rounded.
  struct Row {
    int k, bin;
  };
  // Worked for both ends: 300 x 256 / 5536 = 13.9 gives bin 14, and 5500 x 256 / 5536 = 254.3
  // gives bin 254.
  for (const Row row : {Row{0, 14}, Row{1, 15}, Row{2, 17}, Row{31, 213},
                        Row{32, 233}, Row{33, 254}}) {
    SCOPED_TRACE(row.k);
    EXPECT_EQ(row.bin, VekFingerprintExtractor_EdgeBin(x, row.k));
  }
  // Strictly rising edges mean that no band is empty, even at the low end where neighbouring edges
  // are a single bin apart.
  for (int k = 1; k <= 33; ++k)
    EXPECT_GT(VekFingerprintExtractor_EdgeBin(x, k),
              VekFingerprintExtractor_EdgeBin(x, k - 1));
  VekFingerprintExtractor_Free(x);
}

TEST(FingerprintTest, RateConverterInterpolatesAcrossCalls) {
  // A ramp x[i] = 100 + i at 8000 Hz: output j sits at input position
  // p = j x 8000 / 5536 between samples floor(p) - 1 and floor(p), so its
  // value is 99 + p, truncated.
  VekAfpRateConverter converter;
  VekAfpRateConverter_Reset(&converter);
  std::vector<int16_t> out;
  // Large enough for the longest call: 178 samples in give at most 178 x 5536 / 8000 + 1, or 124,
  // out.
  int16_t chunk[200];
  int base = 0;
  for (int call = 0; call < 7; ++call) {
    // Lengths from 100 to 178 make the call boundaries fall at different points between two
    // outputs, so a position that was not carried over correctly would show as a jump in the ramp.
    const int n = 100 + 13 * call;
    std::vector<int16_t> in(n);
    for (int i = 0; i < n; ++i)
      in[i] = static_cast<int16_t>(100 + base + i);
    const int m =
        VekAfpRateConverter_Process(&converter, in.data(), 8000, n, chunk);
    ASSERT_LE(m, n * 5536 / 8000 + 1);
    out.insert(out.end(), chunk, chunk + m);
    base += n;
  }
  // The seven calls bring 973 samples, so about 673 outputs are due in total. Rounding up in each
  // call separately would drift beyond the tolerance of 1.
  EXPECT_NEAR(static_cast<double>(base) * 5536 / 8000,
              static_cast<double>(out.size()), 1.0);
  // Output 0 is left out: its position 0 lies before the first sample, where the ramp formula has
  // no left neighbour to use.
  for (size_t j = 1; j < out.size(); ++j) {
    const double p = static_cast<double>(j) * 8000.0 / 5536.0;
    // 8000 / 5536 is 250 / 173, so each 173rd position is a whole number. The small addition keeps
    // a double that falls just short of it from truncating to the value below.
    ASSERT_EQ(static_cast<int>(99.0 + p + 1e-9), out[j]) << "output " << j;
  }
  // Equal rates copy.
  const int16_t same[3] = {5, -7, 9};
  // The converter still holds its state from 8000 Hz, so this also covers a change of rate between
  // calls.
  ASSERT_EQ(3, VekAfpRateConverter_Process(&converter, same, 5536, 3, chunk));
  EXPECT_EQ(std::vector<int16_t>(same, same + 3),
            std::vector<int16_t>(chunk, chunk + 3));
}

class AfpFindsDelay : public ::testing::TestWithParam<int> {};

// The delays are whole hops, up to 172 of the 173 that can be found. Even then the echo starts
// after 11008 samples, about 2 s, and leaves 16492 of the 27500 samples fed for matching.
TEST_P(AfpFindsDelay, WithinOneHopAndStable) {
  // At 5536 Hz a hop is exactly 64 samples.
  const int rate = 5536;
  const int hops = GetParam();
  const std::vector<int16_t> far = WhiteNoise(rate * 5, 3000.0, 21);
  VekLogCapture log;
  VekDelayEstimatorAfp* est = VekDelayEstimatorAfp_Create();
  ASSERT_NE(nullptr, est);
  const FeedResult run =
      FeedAfp(est, far, Delayed(far, 64u * hops, 0.5), rate, 250);
  EXPECT_NEAR(hops, VekDelayEstimatorAfp_GetDelayHops(est), 1);
  EXPECT_NEAR(hops * 64000.0 / 5536.0, VekDelayEstimatorAfp_GetDelayMs(est),
              64000.0 / 5536.0 + 1e-3);
  EXPECT_GT(run.frames_to_stable, 0);
  // Words of unrelated signals agree in about half their bits by chance, so the bound sits above
  // that level.
  EXPECT_GT(VekDelayEstimatorAfp_GetQuality(est), 0.6f);
  EXPECT_GE(log.Count("delay estimate [afp]: pts"), 2u);
  EXPECT_EQ(1u, log.Count("delay stable"));
  VekDelayEstimatorAfp_Free(est);
}

INSTANTIATE_TEST_SUITE_P(Hops,
                         AfpFindsDelay,
                         ::testing::Values(3, 10, 40, 100, 150, 172));

TEST(AfpTest, FindsSpeechDelayAt48kHz) {
  const int rate = 48000;
  const std::vector<int16_t> far = Speech(rate, rate * 5);
  if (far.empty())
    GTEST_SKIP() << "espeak-ng is not installed";
  VekDelayEstimatorAfp* est = VekDelayEstimatorAfp_Create();
  FeedAfp(est, far, Delayed(far, 9600, 0.5), rate, 250);  // 200 ms
  // 200 ms is 17.3 hops: one hop either side of the nearest whole hops.
  EXPECT_NEAR(200.0, VekDelayEstimatorAfp_GetDelayMs(est),
              1.5 * 64000.0 / 5536.0);
  EXPECT_EQ(1, VekDelayEstimatorAfp_GetStable(est));
  VekDelayEstimatorAfp_Free(est);
}

TEST(AfpTest, DoesNothingWhileTheFarEndIsBelowMinus75Db) {
  const int rate = 5536;
  struct Row {
    double rms;
    bool finds;
  };
  // rms 1.2: peaks stay below about 5, -76 dBFS.
  for (const Row row : {Row{1.2, false}, Row{3000.0, true}}) {
    SCOPED_TRACE(row.rms);
    std::vector<int16_t> far = WhiteNoise(rate * 4, row.rms, 4);
    // Both rows are clipped to 5 steps either side of zero, so only the scale differs: the loud
    // row ends up between -5000 and 5000. A gain of 1 then keeps the tiny samples of the quiet row
    // intact in the echo.
    for (auto& x : far)
      x = static_cast<int16_t>(std::max<int>(-5, std::min<int>(5, x)) *
                               (row.finds ? 1000 : 1));
    VekDelayEstimatorAfp* est = VekDelayEstimatorAfp_Create();
    const FeedResult run =
        FeedAfp(est, far, Delayed(far, 64 * 30, 1.0), rate, 200);
    EXPECT_EQ(row.finds, run.changes > 0);
    // A quality of 0 shows that no match was made at all, which is stronger than the delay merely
    // not changing.
    EXPECT_EQ(row.finds, VekDelayEstimatorAfp_GetQuality(est) > 0.0f);
    VekDelayEstimatorAfp_Free(est);
  }
}

TEST(AfpTest, ResetForgetsTheDelayOnlyWhenAsked) {
  const int rate = 5536;
  const std::vector<int16_t> far = WhiteNoise(rate * 3, 3000.0, 8);
  VekDelayEstimatorAfp* est = VekDelayEstimatorAfp_Create();
  FeedAfp(est, far, Delayed(far, 64 * 20, 0.5), rate, 150);
  ASSERT_NEAR(20, VekDelayEstimatorAfp_GetDelayHops(est), 1);
  // The estimate may be one hop off 20, so the value actually found is kept, and the reset is
  // checked against it exactly.
  const int hops = VekDelayEstimatorAfp_GetDelayHops(est);
  VekDelayEstimatorAfp_Reset(est, 0);
  EXPECT_EQ(hops, VekDelayEstimatorAfp_GetDelayHops(est));
  EXPECT_EQ(0, VekDelayEstimatorAfp_GetStable(est));
  EXPECT_EQ(0.0f, VekDelayEstimatorAfp_GetQuality(est));
  VekDelayEstimatorAfp_Reset(est, 1);
  EXPECT_EQ(-1, VekDelayEstimatorAfp_GetDelayHops(est));
  EXPECT_EQ(0.0f, VekDelayEstimatorAfp_GetDelayMs(est));
  VekDelayEstimatorAfp_Free(est);
}

}  // namespace
