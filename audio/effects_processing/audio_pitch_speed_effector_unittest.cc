/*
 * Runs generated tones through the effector and judges the output by its length and its measured
 * frequency, since the processed samples have no exact expected values. PushAndPull drives the
 * streaming path from first push to final flush, and ToneFrequency measures the result. Tests that
 * measure a tone cut away the start, and mostly the end too, where engine latency and flushing
 * disturb it.
 */
#include "audio/effects_processing/audio_pitch_speed_effector.h"

#include <soundtouch/SoundTouch.h>

#include <cmath>
#include <vector>

#include "audio/common/test/test_signals.h"
#include "gtest/gtest.h"

namespace nuvela {
namespace {

// The frequency of a tone in the first channel, from rising zero crossings
// that follow a real trough.
double ToneFrequency(const std::vector<int16_t>& pcm, int rate, int channels) {
  // Set once the signal has dropped below -2000, so small ripples around zero are not counted as
  // extra periods.
  bool low = false;
  int64_t first = -1, last = -1, crossings = 0;
  for (size_t i = 0; i < pcm.size() / channels; ++i) {
    const int16_t v = pcm[i * channels];
    if (v < -2000) {
      low = true;
    } else if (low && v >= 0) {
      low = false;
      if (first < 0)
        first = static_cast<int64_t>(i);
      last = static_cast<int64_t>(i);
      ++crossings;
    }
  }
  // n crossings enclose n - 1 periods. Crossings at frames 0, 109 and 218 give 2 * 48000 / 218,
  // about 440 Hz. Fewer than two give 0 and avoid a division by zero.
  return crossings < 2 ? 0 : (crossings - 1) * static_cast<double>(rate) /
                                 (last - first);
}

// Pushes |seconds| of a 48 kHz stereo tone in 20 ms frames, pulling 20 ms
// after each push; flushes and drains at the end.
std::vector<int16_t> PushAndPull(AudioPitchSpeedEffector* effector,
                                 double frequency,
                                 int ms) {
  std::vector<int16_t> out;
  auto take = [&](const std::shared_ptr<AudioFrame>& frame) {
    std::vector<int16_t> samples = test::Samples(*frame);
    out.insert(out.end(), samples.begin(), samples.end());
  };
  // at counts milliseconds, and at * 48 turns it into the first sample frame of the block, so the
  // tone runs on without phase jumps.
  for (int at = 0; at < ms; at += 20) {
    effector->PushFrame(
        test::SineFrame(48000, 2, 20, frequency, 12000, at * 48));
    while (auto frame = effector->PullFrame20ms())
      take(frame);
  }
  effector->Flush();
  // Pulls of 1 ms leave less than 1 ms in the ring, where 20 ms pulls could leave almost a whole
  // frame behind.
  while (auto frame = effector->PullFrame(1))
    take(frame);
  return out;
}

TEST(AudioPitchSpeedEffectorTest, Clamps) {
  struct {
    float pitch, stored_pitch, speed, stored_speed;
  } cases[] = {{3, 1, 0.1f, 0.25f}, {-3, -1, 5, 2}, {0.5f, 0.5f, 1.5f, 1.5f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pitch);
    AudioPitchSpeedEffector effector;
    effector.SetPitch(c.pitch);
    effector.SetSpeed(c.speed);
    // What was stored shows in what the engine does: one octave doubles.
    EXPECT_TRUE(effector.HasPitchChange());
    EXPECT_TRUE(effector.HasSpeedChange());
    std::vector<int16_t> out = PushAndPull(&effector, 200, 3000);
    // Three seconds at the clamped speed: 3 * 48000 / 0.25 = 576000 frames for the first case. The
    // tolerance is 40 ms.
    const double expected_frames = 3.0 * 48000 / c.stored_speed;
    EXPECT_NEAR(out.size() / 2.0, expected_frames, 48000 * 0.04);
    // Keeps the middle half. Pulled blocks are multiples of 96 values, so a quarter of the size is
    // even and the cut stays on a left sample.
    const std::vector<int16_t> steady(out.begin() + out.size() / 4,
                                      out.end() - out.size() / 4);
    EXPECT_NEAR(ToneFrequency(steady, 48000, 2),
                200 * std::pow(2.0, c.stored_pitch), 200 * 0.02);
  }
}

TEST(AudioPitchSpeedEffectorTest, IdleUntilChanged) {
  AudioPitchSpeedEffector effector;
  EXPECT_FALSE(effector.IsActive());
  EXPECT_FALSE(effector.HasPitchChange());
  EXPECT_FALSE(effector.HasSpeedChange());
  EXPECT_EQ(effector.PullFrame20ms(), nullptr);  // no engine
  // The difference from 1 is below the effector's threshold, so it does not count as a change.
  effector.SetSpeed(1.000001f);
  EXPECT_FALSE(effector.IsActive());
  effector.SetPitch(0.1f);
  EXPECT_TRUE(effector.IsActive());
  effector.Reset();
  EXPECT_FALSE(effector.IsActive());
}

TEST(AudioPitchSpeedEffectorTest, OneOctaveUpDoublesATone) {
  AudioPitchSpeedEffector effector;
  effector.SetPitch(1.0f);
  std::vector<int16_t> out = PushAndPull(&effector, 440, 2000);
  // 48000 interleaved values are half a second of stereo, cut from each end; about one second
  // remains.
  const std::vector<int16_t> steady(out.begin() + 48000, out.end() - 48000);
  EXPECT_NEAR(ToneFrequency(steady, 48000, 2), 880, 8.8);
}

TEST(AudioPitchSpeedEffectorTest, TempoOneAndAHalfPlaysThreeSecondsInTwo) {
  AudioPitchSpeedEffector effector;
  effector.SetSpeed(1.5f);
  std::vector<int16_t> out = PushAndPull(&effector, 440, 3000);
  // Halving gives frames and dividing by 48 gives milliseconds, so 3000 ms at 1.5 should come out
  // near 2000.
  EXPECT_NEAR(out.size() / 2.0 / 48.0, 2000, 40);
  const std::vector<int16_t> steady(out.begin() + 48000, out.end() - 48000);
  // A tempo change must leave the pitch alone.
  EXPECT_NEAR(ToneFrequency(steady, 48000, 2), 440, 4.4);
}

TEST(AudioPitchSpeedEffectorTest, PullsWholeFramesOrNone) {
  AudioPitchSpeedEffector effector;
  effector.SetPitch(0.5f);
  // 10 ms is only 1920 bytes, so a 20 ms pull cannot be met whatever the engine's latency.
  effector.PushFrame(test::SineFrame(48000, 2, 10, 440, 12000));
  EXPECT_LT(effector.BufferedBytes(), 3840);
  EXPECT_EQ(effector.PullFrame20ms(), nullptr);
  // The limit of 20 pushes ends the loop if output never arrives; the null check below then fails
  // the test.
  for (int i = 0; i < 20 && effector.BufferedBytes() < 3840; ++i)
    effector.PushFrame(test::SineFrame(48000, 2, 20, 440, 12000));
  std::shared_ptr<AudioFrame> frame = effector.PullFrame20ms();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->size(), 3840u);
  EXPECT_EQ(frame->sample_rate(), 48000);
  EXPECT_EQ(frame->channels(), 2);
}

TEST(AudioPitchSpeedEffectorTest, ProcessInPlaceKeepsLengthAndSkipsTempo) {
  AudioPitchSpeedEffector effector;
  effector.SetSpeed(1.5f);
  effector.SetPitch(0.5f);
  AudioFrame frame = test::SineFrame(48000, 2, 20, 440, 12000);
  const std::vector<int16_t> before = test::Samples(frame);
  effector.ProcessInPlace(&frame);
  // At speed 1.5 the call returns before touching the samples, although a pitch is set.
  EXPECT_EQ(test::Samples(frame), before);

  effector.SetSpeed(1.0f);
  std::vector<int16_t> out;
  for (int i = 0; i < 100; ++i) {
    AudioFrame f = test::SineFrame(48000, 2, 20, 300, 12000, i * 960);
    effector.ProcessInPlace(&f);
    EXPECT_EQ(f.size(), 3840u);
    std::vector<int16_t> s = test::Samples(f);
    out.insert(out.end(), s.begin(), s.end());
  }
  // The engine's latency shows as leading zeros, then the raised tone.
  EXPECT_EQ(out[0], 0);
  // The second half is one second of stereo, well past the startup latency.
  const std::vector<int16_t> steady(out.begin() + out.size() / 2, out.end());
  // Half an octave multiplies by the square root of 2: 300 Hz becomes about 424 Hz.
  EXPECT_NEAR(ToneFrequency(steady, 48000, 2), 300 * std::sqrt(2.0), 6);
}

TEST(AudioPitchSpeedEffectorTest, ClearKeepsSettingsAndRingTakesNoMoreThanFits) {
  AudioPitchSpeedEffector effector;
  effector.SetSpeed(0.25f);
  // Slowed four times: pushes without pulls overfill any ring; what does
  // not fit stays in the engine and comes out later, none of it lost.
  for (int i = 0; i < 50; ++i)
    effector.PushFrame(test::SineFrame(48000, 2, 20, 440, 12000, i * 960));
  EXPECT_LE(effector.BufferedBytes(), 19200);
  effector.Flush();
  int64_t pulled = 0;
  while (auto frame = effector.PullFrame(1))
    pulled += static_cast<int64_t>(frame->size());
  // 48 kHz stereo takes 192 bytes per millisecond.
  EXPECT_NEAR(pulled / 192.0, 4000, 200);  // 1 s slowed to about 4 s
  effector.Clear();
  EXPECT_EQ(effector.BufferedBytes(), 0);
  // Clear drops the audio but not the speed.
  EXPECT_TRUE(effector.HasSpeedChange());
}

}  // namespace
}  // namespace nuvela
