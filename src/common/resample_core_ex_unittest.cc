/*
 * Checks both converters against values worked out by hand, against a second converter fed the
 * same samples, and by signal level where the filter makes exact values impractical. Synthetic
 * tones feed most cases, and a start offset lets successive frames continue one wave. Guard values
 * after the output, or an output prefilled with a known number, show writes that should not
 * happen. The fixtures give each test a new object, so no filter history or mix mode passes from
 * one test to another.
 */
#include "src/common/resample_core_ex.h"

#include <math.h>

#include <vector>

#include <gtest/gtest.h>

#include "src/common/test/log_capture.h"

namespace {

// |start| is the index of the first frame in the whole tone. Passing f * frames for frame f
// continues the phase, so frame edges add no click to the measured level. Each channel gets the
// same samples.
std::vector<int16_t> ResamplerTone(double frequency, int rate, int frames, int channels,
                          double amplitude, int start = 0) {
  std::vector<int16_t> v(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    const int16_t x = static_cast<int16_t>(
        lrint(amplitude * sin(2 * M_PI * frequency * (start + i) / rate)));
    for (int c = 0; c < channels; ++c)
      v[i * channels + c] = x;
  }
  return v;
}

// With interleaved data |stride| is the channel count and |x| points at the channel wanted. |n|
// counts samples of that channel and must be positive, as 0 would divide zero by zero.
double Rms(const int16_t* x, int n, int stride = 1) {
  double e = 0;
  for (int i = 0; i < n; ++i)
    e += static_cast<double>(x[i * stride]) * x[i * stride];
  return sqrt(e / n);
}

class ResampleCoreExTest : public testing::Test {
 protected:
  void SetUp() override {
    core_ = ResampleCoreEx_Create();
    // A fatal failure in SetUp skips the test body, so the tests can use the pointer unchecked;
    // TearDown still runs and passes on null.
    ASSERT_NE(nullptr, core_);
  }
  void TearDown() override { ResampleCoreEx_Free(core_); }

  ResampleCoreEx* core_ = nullptr;
};

TEST_F(ResampleCoreExTest, EqualRatesConvertChannelsOnly) {
  const int16_t mono[] = {1, -3, 32767, -32768};
  // Chosen for truncation and range: (-3 + 0) / 2 gives -1 and not -2, (32767 + 32767) / 2 needs a
  // sum wider than 16 bits, (-32768 - 32767) / 2 gives -32767, and (5 + 6) / 2 gives 5.
  const int16_t stereo[] = {-3, 0, 32767, 32767, -32768, -32767, 5, 6};
  struct {
    const int16_t* in;
    int in_channels, out_channels;
    std::vector<int16_t> expected;
  } const kCases[] = {
      {mono, 1, 1, {1, -3, 32767, -32768}},
      {mono, 1, 2, {1, 1, -3, -3, 32767, 32767, -32768, -32768}},
      {stereo, 2, 1, {-1, 32767, -32767, 5}},
      {stereo, 2, 2, {-3, 0, 32767, 32767, -32768, -32767, 5, 6}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.in_channels << "->" << c.out_channels);
    std::vector<int16_t> out(c.expected.size(), 0);
    EXPECT_EQ(4, ResampleCoreEx_Process(core_, c.in, 48000, c.in_channels, 4,
                                        48000, c.out_channels, out.data()));
    EXPECT_EQ(c.expected, out);
  }
}

// Feeding a stream in 20 ms frames gives the same samples as feeding it at
// once: the resampler and its state carry from call to call.
TEST_F(ResampleCoreExTest, ResamplerStateCarriesAcrossCalls) {
  const std::vector<int16_t> in = ResamplerTone(440, 44100, 441 * 4, 1, 10000);
  std::vector<int16_t> chunked;
  for (int f = 0; f < 4; ++f) {
    // 441 x 48000 / 44100 + 1 = 481 frames of room per chunk.
    std::vector<int16_t> out(441 * 48000 / 44100 + 1, 0);
    const int produced = ResampleCoreEx_Process(
        core_, in.data() + 441 * f, 44100, 1, 441, 48000, 1, out.data());
    // The exact ratio gives 480 frames; the bounds leave slack because a single call may fall to
    // either side of it.
    EXPECT_LE(produced, 481);
    EXPECT_GE(produced, 470);
    // Appends the frames produced and not the whole buffer, whose unused tail would shift all
    // later samples.
    chunked.insert(chunked.end(), out.begin(), out.begin() + produced);
  }
  ResampleCoreEx* whole = ResampleCoreEx_Create();
  std::vector<int16_t> once(441 * 4 * 48000 / 44100 + 1);
  const int produced = ResampleCoreEx_Process(whole, in.data(), 44100, 1,
                                              441 * 4, 48000, 1, once.data());
  ResampleCoreEx_Free(whole);
  // Fatal, so that the loop below cannot index past the end of |chunked|.
  ASSERT_EQ(static_cast<int>(chunked.size()), produced);
  for (int i = 0; i < produced; ++i)
    ASSERT_EQ(once[i], chunked[i]) << i;
}

// Every rate-changing channel combination keeps a tone's level.
TEST_F(ResampleCoreExTest, ResetRepeatsTheOutputOfANewConverter) {
  ResampleCoreEx* fresh = ResampleCoreEx_Create();
  ASSERT_NE(nullptr, fresh);
  const std::vector<int16_t> in = ResamplerTone(700.0, 16000, 320 * 3, 1, 8000.0);
  std::vector<int16_t> out(961), expected(961);
  // Fills the filter with history first; without this the reset would have nothing to clear and
  // the comparison would prove little.
  for (int i = 0; i < 3; ++i)
    ResampleCoreEx_Process(core_, &in[320 * i], 16000, 1, 320, 48000, 1, out.data());
  ResampleCoreEx_Reset(core_);
  for (int i = 0; i < 3; ++i) {
    const int got = ResampleCoreEx_Process(core_, &in[320 * i], 16000, 1, 320, 48000, 1,
                                           out.data());
    ASSERT_EQ(got, ResampleCoreEx_Process(fresh, &in[320 * i], 16000, 1, 320, 48000, 1,
                                          expected.data()));
    // Compares whole vectors, so the last of the 961 slots has to agree as well as the frames
    // reported.
    ASSERT_EQ(expected, out) << i;
  }
  ResampleCoreEx_Free(fresh);
  ResampleCoreEx_Reset(nullptr);
}

TEST_F(ResampleCoreExTest, RateChangesKeepTheLevel) {
  struct {
    int in_rate, in_channels, out_rate, out_channels;
  } const kCases[] = {{48000, 2, 16000, 1}, {16000, 1, 48000, 2},
                      {44100, 2, 32000, 2}, {8000, 1, 16000, 1},
                      {32000, 1, 16000, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.in_rate << "x" << c.in_channels << "->"
                                    << c.out_rate << "x" << c.out_channels);
    ResampleCoreEx* core = ResampleCoreEx_Create();
    // A fiftieth of a second, or 20 ms: 960 frames at 48 kHz and 882 at 44.1 kHz.
    const int frames = c.in_rate / 50;
    // 48 to 16 kHz gives 960 / 3 + 1 = 321, and 44.1 to 32 kHz gives 640 + 1 = 641.
    const int capacity = frames * c.out_rate / c.in_rate + 1;
    std::vector<int16_t> out(capacity * c.out_channels + 1, 0);
    int produced = 0;
    for (int f = 0; f < 10; ++f) {
      const std::vector<int16_t> in =
          ResamplerTone(1000, c.in_rate, frames, c.in_channels, 10000, f * frames);
      // The guard sits one sample past the stated capacity and is written again before each call.
      out.back() = 555;
      produced = ResampleCoreEx_Process(core, in.data(), c.in_rate,
                                        c.in_channels, frames, c.out_rate,
                                        c.out_channels, out.data());
      ASSERT_EQ(555, out.back());  // nothing past the stated capacity
      ASSERT_LE(produced, capacity);
    }
    // Looks at the tenth frame only, when the filter has long been full. At 48 to 16 kHz this
    // accepts 318 to 321 frames.
    EXPECT_GE(produced, capacity - 3);
    for (int ch = 0; ch < c.out_channels; ++ch)
      EXPECT_NEAR(10000 / sqrt(2.0),
                  Rms(out.data() + ch, produced, c.out_channels), 500);
    ResampleCoreEx_Free(core);
  }
}

TEST_F(ResampleCoreExTest, StereoStaysStereo) {
  // 960 frames at 48 kHz hold exactly 20 periods of 1000 Hz, so feeding the same block three times
  // still makes a continuous tone.
  std::vector<int16_t> in = ResamplerTone(1000, 48000, 960, 2, 10000);
  for (int i = 0; i < 960; ++i)
    in[2 * i + 1] = 0;
  std::vector<int16_t> out(2 * 321);
  int produced = 0;
  for (int f = 0; f < 3; ++f)
    produced = ResampleCoreEx_Process(core_, in.data(), 48000, 2, 960, 16000, 2,
                                      out.data());
  EXPECT_GT(Rms(out.data(), produced, 2), 5000);
  // Exactly zero: any leak from the left channel into the right would show here.
  EXPECT_EQ(0, Rms(out.data() + 1, produced, 2));
}

TEST_F(ResampleCoreExTest, RefusesBadArguments) {
  std::vector<int16_t> in(1920, 1), out(1920, 7);
  struct {
    int in_rate, in_channels, frames, out_rate, out_channels;
  } const kCases[] = {{0, 1, 10, 16000, 1},     {16000, 1, 10, -1, 1},
                      {16000, 3, 10, 16000, 1}, {16000, 1, 10, 16000, 3},
                      {16000, 0, 10, 8000, 1},  {16000, 1, 0, 8000, 1},
                      {16000, 1, -4, 8000, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.in_rate << " " << c.in_channels << " "
                                    << c.frames << " " << c.out_rate << " "
                                    << c.out_channels);
    EXPECT_EQ(0, ResampleCoreEx_Process(core_, in.data(), c.in_rate,
                                        c.in_channels, c.frames, c.out_rate,
                                        c.out_channels, out.data()));
  }
  // The prefilled 7s are intact, so a refused call writes nothing.
  EXPECT_EQ(std::vector<int16_t>(1920, 7), out);
  EXPECT_EQ(0, ResampleCoreEx_Process(nullptr, in.data(), 16000, 1, 10, 8000,
                                      1, out.data()));
  ResampleCoreEx_Free(nullptr);
}

class ResampleMixerTest : public testing::Test {
 protected:
  void SetUp() override {
    mixer_ = ResampleMixer_Create();
    ASSERT_NE(nullptr, mixer_);
  }
  void TearDown() override { ResampleMixer_Free(mixer_); }

  ResampleMixer* mixer_ = nullptr;
};

// One active input channel folds into left and right by its surround weight,
// scaled down by the larger of the weight sums.
TEST_F(ResampleMixerTest, SurroundFold) {
  struct {
    int channels, active;
    int16_t amplitude;
    int16_t left, right;
  } const kCases[] = {
      // 3: sums 1.7071.
      {3, 2, 10000, static_cast<int16_t>(10000 * 0.70710677f / 1.70710677f),
       static_cast<int16_t>(10000 * 0.70710677f / 1.70710677f)},
      {3, 0, -20000, static_cast<int16_t>(-20000 / 1.70710677f), 0},
      // 4: sums 2.2071; the rear channel at 0.5.
      {4, 3, 12000, static_cast<int16_t>(12000 * 0.5f / 2.20710677f),
       static_cast<int16_t>(12000 * 0.5f / 2.20710677f)},
      // 6: sums 2.4142; centre only gives trunc(A x 0.7071 / 2.4142).
      {6, 2, 30000, 8786, 8786},
      {6, 4, 30000, static_cast<int16_t>(30000 * 0.70710677f / 2.41421354f), 0},
      // 8: sums 3.1213; channel 7 feeds the right only.
      {8, 7, 16000, 0, static_cast<int16_t>(16000 * 0.70710677f / 3.12132034f)},
      {8, 1, 16000, 0, static_cast<int16_t>(16000 / 3.12132034f)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, active "
                                    << c.active);
    std::vector<int16_t> in(4 * c.channels, 0);
    for (int i = 0; i < 4; ++i)
      in[i * c.channels + c.active] = c.amplitude;
    std::vector<int16_t> out(8, 0);
    ASSERT_EQ(4, ResampleMixer_Process(mixer_, in.data(), 48000, c.channels, 4,
                                       48000, 2, out.data()));
    for (int i = 0; i < 4; ++i) {
      // The expected values come from a different order of float operations, and truncation can
      // turn a tiny rounding difference into a whole step of 1.
      EXPECT_NEAR(c.left, out[2 * i], 1);
      EXPECT_NEAR(c.right, out[2 * i + 1], 1);
    }
  }
}

TEST_F(ResampleMixerTest, CentreOnlySixChannelsExact) {
  std::vector<int16_t> in(6, 0), out(2, 0);
  in[2] = 30000;
  ASSERT_EQ(1, ResampleMixer_Process(mixer_, in.data(), 48000, 6, 1, 48000, 2,
                                     out.data()));
  // 30000 x 0.7071 / 2.4142 is about 8786.8, far enough from a whole number that four-digit
  // constants truncate to the same 8786 as the full weights.
  const int16_t expected = static_cast<int16_t>(30000 * 0.7071 / 2.4142);
  EXPECT_EQ(expected, out[0]);
  EXPECT_EQ(expected, out[1]);
}

TEST_F(ResampleMixerTest, StereoToMonoGoesThroughTheDownmixer) {
  VekLogCapture log;
  std::vector<int16_t> in = ResamplerTone(500, 48000, 960, 2, 8000);
  for (int i = 0; i < 960; ++i)
    in[2 * i + 1] = static_cast<int16_t>(-in[2 * i]);
  std::vector<int16_t> out(960);
  ASSERT_EQ(960, ResampleMixer_Process(mixer_, in.data(), 48000, 2, 960, 48000,
                                       1, out.data()));
  for (int i = 0; i < 960; ++i)
    ASSERT_EQ(in[2 * i], out[i]);  // opposite phase survives
  EXPECT_EQ(1u, log.Count("switch mix mode 0 -> 1"));

  // The second switch message appears only because the reset put the mode back to 0; otherwise the
  // mixer would still be in mode 1 and log nothing.
  ResampleMixer_Reset(mixer_);
  log.Clear();
  ASSERT_EQ(960, ResampleMixer_Process(mixer_, in.data(), 48000, 2, 960, 48000,
                                       1, out.data()));
  EXPECT_EQ(1u, log.Count("switch mix mode 0 -> 1"));
}

TEST_F(ResampleMixerTest, ManyChannelsResampledToMono) {
  VekLogCapture log;
  int produced = 0;
  std::vector<int16_t> out(320 + 1);
  for (int f = 0; f < 5; ++f) {
    // All six channels carry the same tone, so each side folds to full level: the weights sum to
    // 2.4142 and are divided by 2.4142.
    const std::vector<int16_t> in = ResamplerTone(1000, 48000, 960, 6, 8000, f * 960);
    produced = ResampleMixer_Process(mixer_, in.data(), 48000, 6, 960, 16000,
                                     1, out.data());
    ASSERT_LE(produced, 321);
  }
  EXPECT_GE(produced, 318);
  // A loose floor: a peak of 8000 has an RMS near 5657, so this catches cancelled or missing
  // output, not small level errors.
  EXPECT_GT(Rms(out.data(), produced), 1000);
}

// 441 stereo frames at 44.1 kHz may give 481 frames per channel: the
// resample buffer must hold both channels' worth.
TEST_F(ResampleMixerTest, StereoResampleBufferHoldsEveryChannel) {
  // 2 x 481 samples of room plus one guard at the end.
  std::vector<int16_t> out(2 * 481 + 1);
  for (int f = 0; f < 20; ++f) {
    const std::vector<int16_t> in = ResamplerTone(300, 44100, 441, 2, 9000, f * 441);
    out.back() = 99;
    const int produced = ResampleMixer_Process(mixer_, in.data(), 44100, 2,
                                               441, 48000, 2, out.data());
    ASSERT_LE(produced, 481);
    ASSERT_EQ(99, out.back());
  }
}

TEST_F(ResampleMixerTest, RefusesBadChannelCounts) {
  // Ten frames of nine channels, enough for the widest case in case a refusal fails and the input
  // is read.
  std::vector<int16_t> in(9 * 10, 1), out(9 * 10, 7);
  EXPECT_EQ(0, ResampleMixer_Process(mixer_, in.data(), 48000, 1, 10, 16000, 2,
                                     out.data()));
  EXPECT_EQ(0, ResampleMixer_Process(mixer_, in.data(), 48000, 9, 10, 16000, 1,
                                     out.data()));
  EXPECT_EQ(0, ResampleMixer_Process(mixer_, in.data(), 48000, 0, 10, 16000, 1,
                                     out.data()));
  EXPECT_EQ(0, ResampleMixer_Process(mixer_, in.data(), 48000, 6, 10, 16000, 3,
                                     out.data()));
  EXPECT_EQ(std::vector<int16_t>(9 * 10, 7), out);
  ResampleMixer_Free(nullptr);
  ResampleMixer_Reset(nullptr);
}

}  // namespace
