#include "audio/engine2/io_service/volume_processor.h"

#include <atomic>
#include <thread>
#include <vector>

#include "audio/common/audio_config_keys.h"
#include "audio/common/test/test_signals.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/statistics/status_center.h"

namespace nuvela {
namespace {

using test::Peak;
using test::Samples;
using test::SineFrame;

TEST(VolumeProcessorTest, GainLaws) {
  LinearVolumeProcessor linear;
  DecibelVolumeProcessor decibel;
  struct Case {
    int32_t volume;
    int32_t linear;
    int32_t decibel;
  } cases[] = {
      {0, 0, 0},           {1, 655, 702},         {25, 16384, 3685},
      {26, 17039, 3859},   {50, 32768, 11654},    {51, 33423, 12064},
      {80, 52429, 32846},  {100, 65536, 65536},   {110, 131072, 92572},
      {150, 393216, 368536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    EXPECT_EQ(c.linear, linear.GainForVolume(c.volume));
    EXPECT_EQ(c.decibel, decibel.GainForVolume(c.volume));
  }
  int32_t previous_linear = -1, previous_decibel = -1;
  for (int32_t v = 0; v <= 150; ++v) {
    SCOPED_TRACE(v);
    EXPECT_GT(linear.GainForVolume(v), previous_linear);
    EXPECT_GT(decibel.GainForVolume(v), previous_decibel);
    previous_linear = linear.GainForVolume(v);
    previous_decibel = decibel.GainForVolume(v);
  }
}

TEST(VolumeProcessorTest, SetVolumeClampsAndStoresTheGain) {
  DecibelVolumeProcessor volume;
  EXPECT_EQ(100, volume.GetVolume());
  EXPECT_EQ(65536, volume.gain());
  EXPECT_EQ(0, volume.applied_gain());
  volume.SetVolume(200);
  EXPECT_EQ(150, volume.GetVolume());
  EXPECT_EQ(368536, volume.gain());
  EXPECT_EQ(368536, volume.applied_gain());
  volume.SetVolume(-5);
  EXPECT_EQ(0, volume.GetVolume());
  EXPECT_TRUE(volume.IsMuted());
  volume.Reset();
  EXPECT_EQ(100, volume.GetVolume());
  EXPECT_FALSE(volume.IsMuted());
  EXPECT_EQ(65536, volume.applied_gain());
}

TEST(VolumeProcessorTest, BoostRangesReportStatusOncePerChange) {
  StatusCenter::GetInstance()->CollectStatus(0);
  DecibelVolumeProcessor volume;
  volume.SetVolume(150);
  volume.SetVolume(150);
  volume.SetVolume(105);
  volume.SetVolume(100);
  volume.SetVolume(90);
  volume.SetVolume(121);
  volume.SetVolume(131);
  volume.SetVolume(111);
  StatusReport report = StatusCenter::GetInstance()->CollectStatus(0);
  for (uint64_t key = 11030; key <= 11034; ++key) {
    SCOPED_TRACE(key);
    ASSERT_EQ(1u, report.counts.count(key));
    EXPECT_EQ(1, report.counts[key]);
  }
  EXPECT_EQ(5u, report.counts.size());
}

TEST(VolumeProcessorTest, FactoryFollowsConfiguration) {
  const std::string& key = AudioConfigKeys::GetInstance().volume_adjuster_strategy;
  struct Case {
    std::optional<uint64_t> value;
    int32_t gain_at_150;
  } cases[] = {{std::nullopt, 368536}, {1, 393216}, {2, 368536}, {0, 368536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or(999));
    if (c.value)
      SetConfigValue(key, c.value, kMemory, std::nullopt);
    auto volume = CreateVolumeProcessor();
    ResetConfig(key, kMemory);
    volume->SetVolume(150);
    EXPECT_EQ(c.gain_at_150, volume->gain());
  }
}

TEST(VolumeProcessorTest, AttenuationIsAQ16MultiplyOfEverySample) {
  std::vector<int16_t> ramp;
  for (int32_t s = -32768; s <= 32767; s += 7)
    ramp.push_back(static_cast<int16_t>(s));
  ramp.push_back(32767);
  for (int32_t v = 1; v <= 100; v += 3) {
    SCOPED_TRACE(v);
    DecibelVolumeProcessor volume;
    volume.SetVolume(v);
    std::vector<int16_t> samples = ramp;
    volume.ProcessBuffer(samples.size() * 2, samples.data(), {16000, 1});
    for (size_t i = 0; i < ramp.size(); ++i) {
      int64_t expected = (int64_t{volume.gain()} * ramp[i]) >> 16;
      ASSERT_EQ(expected, samples[i]) << ramp[i];
    }
  }
}

TEST(VolumeProcessorTest, VolumeZeroSilencesTheFrame) {
  LinearVolumeProcessor volume;
  volume.SetVolume(0);
  AudioFrame frame = SineFrame(16000, 1, 20, 440, 10000);
  frame.set_level(10000);
  AudioFrame shared;
  shared.set_side_data(frame.buffer());  // holds the same storage
  EXPECT_EQ(0, volume.ProcessFrame(&frame));
  EXPECT_EQ(0, Peak(Samples(frame)));
  EXPECT_EQ(0, frame.level());
  EXPECT_GT(Peak(std::vector<int16_t>(
                reinterpret_cast<const int16_t*>(shared.side_data().Data()),
                reinterpret_cast<const int16_t*>(shared.side_data().Data()) +
                    320)),
            9000);
  uint8_t odd[3] = {1, 2, 3};
  volume.ProcessBuffer(3, reinterpret_cast<int16_t*>(odd), {16000, 1});
  EXPECT_EQ(0, odd[0] | odd[1] | odd[2]);
}

TEST(VolumeProcessorTest, BoostIsHeldBackAtThePeakAndEntersAtZeroCrossings) {
  LinearVolumeProcessor volume;
  volume.SetVolume(150);
  // 20 ms of 48 kHz stereo peaking at 16384; the right channel starts half
  // a period later so the channels cross zero at different samples.
  std::vector<int16_t> in = test::Sine(48000, 2, 20, 1000, 16384);
  std::vector<int16_t> right = test::Sine(48000, 1, 20, 1000, -16384);
  for (size_t i = 0; i < right.size(); ++i)
    in[2 * i + 1] = right[i];
  AudioFrame frame = test::PcmFrame(48000, 2, in);
  volume.ProcessFrame(&frame);
  // 6.0 x 16384 would clip: held back to 32767 / 16384 of unity.
  const int32_t held = static_cast<int32_t>(int64_t{393216} * 32767 / 98304);
  EXPECT_EQ(held, volume.applied_gain());
  // Before a channel's first zero crossing (sample 24 of a 1 kHz period)
  // the old gain of 6.0 drives it into clipping; after it the held gain
  // keeps the peak under full scale.
  std::vector<int16_t> out = Samples(frame);
  EXPECT_GT(out[2 * 5], 28000);
  EXPECT_LT(out[2 * 5 + 1], -28000);
  EXPECT_LT(Peak(std::vector<int16_t>(out.begin() + 2 * 30, out.end())),
            32767);

  // The next frame uses the held gain from its first sample: nothing
  // clips, and the limiter brings the peak under -1.2 dBFS.
  AudioFrame next = test::PcmFrame(48000, 2, in);
  volume.ProcessFrame(&next);
  std::vector<int16_t> limited = Samples(next);
  EXPECT_LT(Peak(limited), 32767);
  EXPECT_GT(Peak(limited), 20000);
}

TEST(VolumeProcessorTest, NewGainWaitsForTheFirstZeroCrossing) {
  LinearVolumeProcessor volume;
  volume.SetVolume(110);  // gain 2.0, applied 2.0
  // Positive samples then a negative one: with the peak at 8000 the gain
  // is not held back, and the applied gain equals the gain.
  std::vector<int16_t> samples = {100, 200, -300, 400};
  volume.ProcessBuffer(8, samples.data(), {48000, 1});
  EXPECT_EQ(131072, volume.applied_gain());
  // A peak of 20000 holds 2.0 back to 32767 / 20000: the old applied gain
  // (2.0) stays until the sign flips.
  std::vector<int16_t> loud = {20000, 1000, -1000, 1000};
  volume.ProcessBuffer(8, loud.data(), {48000, 1});
  const int32_t held = static_cast<int32_t>(int64_t{131072} * 32767 / 40000);
  EXPECT_EQ(held, volume.applied_gain());
  // Before the limiter's gentle first step: 2.0 on the second sample, the
  // held ~1.64 from the crossing on.
  EXPECT_GT(loud[1], 1900);
  EXPECT_LT(loud[2], -1500);
  EXPECT_GT(loud[2], -1700);
}

TEST(PeakLimiterTest, CurveAndLevels) {
  PeakLimiter limiter;
  int16_t probe[2] = {0, 0};
  limiter.Process(probe, 2, {48000, 1});  // sets the curve up
  struct Case {
    float level;
    float gain;
  } cases[] = {{-60, 0}, {-4.5f, 0}, {-2, 0}, {-1, -0.6f}, {0, -1.2f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_NEAR(c.gain, limiter.CurveGainDb(c.level), 1e-5);
  }
  ASSERT_TRUE(PeakLimiter::LevelTableReady());
  EXPECT_EQ(-32768, PeakLimiter::LevelDb(0));
  EXPECT_EQ(0, PeakLimiter::LevelDb(32768));
  EXPECT_EQ(-6, PeakLimiter::LevelDb(16384));
  EXPECT_EQ(-90, PeakLimiter::LevelDb(1));
}

TEST(PeakLimiterTest, ZeroSamplesNeverRaiseTheEnvelope) {
  PeakLimiter limiter;
  std::vector<int16_t> zeros(960, 0);
  limiter.Process(zeros.data(), zeros.size(), {48000, 2});
  EXPECT_LE(limiter.envelope_db(), -150.0f);
  EXPECT_EQ(1.0f, limiter.smoothed_gain());
  for (int16_t s : zeros)
    EXPECT_EQ(0, s);
}

TEST(PeakLimiterTest, FullScaleSettlesNearTheCeiling) {
  for (int32_t channels : {1, 2}) {
    SCOPED_TRACE(channels);
    PeakLimiter limiter;
    std::vector<int16_t> last;
    for (int k = 0; k < 10; ++k) {
      last = test::Sine(48000, channels, 20, 1000, 32767, k * 960);
      limiter.Process(last.data(), last.size(), {48000, channels});
    }
    // -1.2 dBFS of 32768 is 28539.
    EXPECT_NEAR(28539, Peak(last), 600);
  }
  PeakLimiter limiter;
  std::vector<int16_t> six = test::Sine(48000, 6, 20, 1000, 32767);
  std::vector<int16_t> copy = six;
  limiter.Process(copy.data(), copy.size(), {48000, 6});
  EXPECT_EQ(six, copy);
}

// SetVolume on a control thread while the audio thread processes: each
// buffer is scaled by the gain of one volume, never a mix.
TEST(VolumeProcessorTest, SetVolumeDuringProcessing) {
  DecibelVolumeProcessor volume;
  std::atomic<bool> done{false};
  std::thread control([&] {
    for (int i = 0; !done.load(); ++i)
      volume.SetVolume(40 + i % 60);
  });
  std::vector<int32_t> gains;
  for (int32_t v = 40; v < 100; ++v)
    gains.push_back(volume.GainForVolume(v));
  gains.push_back(65536);
  for (int k = 0; k < 2000; ++k) {
    std::vector<int16_t> samples(320, 30000);
    volume.ProcessBuffer(640, samples.data(), {16000, 1});
    bool matched = false;
    for (int32_t g : gains)
      matched |= samples[0] == ((int64_t{g} * 30000) >> 16);
    ASSERT_TRUE(matched) << samples[0];
    for (int16_t s : samples)
      ASSERT_EQ(samples[0], s);
  }
  done.store(true);
  control.join();
}

}  // namespace
}  // namespace nuvela
