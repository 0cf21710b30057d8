#include "audio/effects_processing/audio_scratch_effector_impl.h"

#include <vector>

#include "audio/common/test/test_signals.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"

namespace nuvela {
namespace {

// |frames| stereo frames whose value tells their index (from |first|),
// the right channel negated.
AudioFrame Numbered(int64_t first, int frames) {
  std::vector<int16_t> pcm;
  for (int i = 0; i < frames; ++i) {
    const int16_t v = static_cast<int16_t>((first + i) % 30000);
    pcm.push_back(v);
    pcm.push_back(static_cast<int16_t>(-v));
  }
  return test::PcmFrame(48000, 2, pcm);
}

TEST(AudioScratchEffectorTest, DisabledDoesNothing) {
  AudioScratchEffectorImpl scratch;
  EXPECT_EQ(scratch.IsEnabled(), 0);
  scratch.PushFrame(Numbered(0, 960));
  scratch.SetRate(-1.0f);  // ignored while disabled
  EXPECT_EQ(scratch.PullFrame20ms(), nullptr);
  scratch.SetEnabled(1);
  EXPECT_EQ(scratch.IsEnabled(), 1);
  // Enabling reset the stream: nothing is buffered.
  EXPECT_EQ(scratch.PullFrame20ms(), nullptr);
}

TEST(AudioScratchEffectorTest, SteadyUnitRatesCopyUnchanged) {
  for (float rate : {1.0f, -1.0f}) {
    SCOPED_TRACE(rate);
    AudioScratchEffectorImpl scratch;
    scratch.SetEnabled(1);
    scratch.SetRate(rate);
    scratch.SetRate(rate);  // steady: previous and current equal
    for (int i = 0; i < 4; ++i)
      scratch.PushFrame(Numbered(i * 960, 960));
    for (int i = 0; i < 4; ++i) {
      std::shared_ptr<AudioFrame> out = scratch.PullFrame20ms();
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(test::Samples(*out), test::Samples(Numbered(i * 960, 960)));
    }
    EXPECT_EQ(scratch.PullFrame20ms(), nullptr);  // input used up
  }
}

TEST(AudioScratchEffectorTest, TurningRampsThroughStandstill) {
  AudioScratchEffectorImpl scratch;
  scratch.SetEnabled(1);
  for (int i = 0; i < 10; ++i)
    scratch.PushFrame(Numbered(i * 960, 960));
  ASSERT_NE(scratch.PullFrame20ms(), nullptr);  // steady at 1
  scratch.SetRate(-1.0f);
  std::shared_ptr<AudioFrame> out = scratch.PullFrame20ms();
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->size(), 3840u);
  std::vector<int16_t> s = test::Samples(*out);
  // The input index each output frame came from, and how far each quarter
  // of the frame advanced: speed 1 -> 0 over the first half, 0 -> 1 over
  // the second, so about 180, 60, 60 and 180 frames.
  std::vector<int> advance(4, 0);
  for (int k = 1; k < 960; ++k) {
    EXPECT_EQ(s[2 * k + 1], -s[2 * k]);
    const int step = s[2 * k] - s[2 * (k - 1)];
    ASSERT_GE(step, 0) << k;
    ASSERT_LE(step, 2) << k;
    advance[k / 240] += step;
  }
  EXPECT_NEAR(advance[0], 180, 6);
  EXPECT_NEAR(advance[1], 60, 6);
  EXPECT_NEAR(advance[2], 60, 6);
  EXPECT_NEAR(advance[3], 180, 6);
  // The standstill sits in the middle.
  EXPECT_EQ(s[2 * 479], s[2 * 480]);
}

TEST(AudioScratchEffectorTest, PullsNoneWhenInputIsShort) {
  AudioScratchEffectorImpl scratch;
  scratch.SetEnabled(1);
  scratch.SetRate(2.0f);
  scratch.PushFrame(Numbered(0, 960));
  // Twice the speed needs about twice a frame's input.
  EXPECT_EQ(scratch.PullFrame20ms(), nullptr);
  scratch.PushFrame(Numbered(960, 960));
  scratch.PushFrame(Numbered(1920, 960));
  EXPECT_NE(scratch.PullFrame20ms(), nullptr);
}

TEST(AudioScratchEffectorTest, DropsWhatTheRingCannotHold) {
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  AudioScratchEffectorImpl scratch;
  scratch.SetEnabled(1);
  for (int i = 0; i < 14; ++i)  // 14 x 3840 = 53760: exactly full
    scratch.PushFrame(Numbered(i * 960, 960));
  EXPECT_EQ(log.Count("Drop frame."), 0);
  scratch.PushFrame(Numbered(0, 960));
  EXPECT_EQ(log.Count("Drop frame. data size: 3840"), 1);
}

TEST(AudioScratchEffectorTest, AFormatChangeStartsOver) {
  AudioScratchEffectorImpl scratch;
  scratch.SetEnabled(1);
  scratch.PushFrame(Numbered(0, 960));
  scratch.PushFrame(test::SineFrame(44100, 1, 20, 440, 1000));
  std::shared_ptr<AudioFrame> out = scratch.PullFrame20ms();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->sample_rate(), 44100);
  EXPECT_EQ(out->channels(), 1);
  EXPECT_EQ(test::Samples(*out),
            test::Samples(test::SineFrame(44100, 1, 20, 440, 1000)));
}

TEST(AudioScratchEffectorTest, RestartStartsAtTheCurrentRate) {
  AudioScratchEffectorImpl scratch;
  scratch.SetEnabled(1);
  scratch.SetRate(-1.0f);
  scratch.Restart();
  for (int i = 0; i < 2; ++i)
    scratch.PushFrame(Numbered(i * 960, 960));
  // No turn after a restart: the frame is copied at unit speed.
  std::shared_ptr<AudioFrame> out = scratch.PullFrame20ms();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(test::Samples(*out), test::Samples(Numbered(0, 960)));
  scratch.Disable();
  EXPECT_EQ(scratch.IsEnabled(), 0);
  EXPECT_EQ(scratch.PullFrame20ms(), nullptr);
}

}  // namespace
}  // namespace nuvela
