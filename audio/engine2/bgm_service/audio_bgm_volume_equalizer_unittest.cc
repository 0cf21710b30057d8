#include "audio/engine2/bgm_service/audio_bgm_volume_equalizer.h"

#include <math.h>

#include <vector>

#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"

namespace nuvela {
namespace {

constexpr double kPi = 3.14159265358979323846;

// 20 ms of a chord (fundamental and harmonics, a little vibrato, a slow
// swell) starting at sample frame |first|, interleaved over |channels|.
std::shared_ptr<AudioFrame> MusicFrame(int32_t rate,
                                       int32_t channels,
                                       int32_t samples_per_channel,
                                       double amplitude,
                                       int64_t first = 0) {
  std::vector<int16_t> pcm(static_cast<size_t>(channels) * samples_per_channel);
  for (int32_t i = 0; i < samples_per_channel; ++i) {
    const double t = static_cast<double>(first + i) / rate;
    const double swell = 0.75 + 0.25 * sin(2 * kPi * 3.0 * t);
    double value = 0;
    for (int h = 1; h <= 6; ++h) {
      const double f = 180.0 * h * (1.0 + 0.01 * sin(2 * kPi * 5.0 * t));
      value += sin(2 * kPi * f * t) / h;
    }
    const int16_t sample =
        static_cast<int16_t>(lrint(amplitude * swell * value / 2.45));
    for (int32_t c = 0; c < channels; ++c)
      pcm[static_cast<size_t>(i) * channels + c] = sample;
  }
  auto frame = MakeSharedAudioFrame();
  frame->set_sample_rate(rate);
  frame->set_channels(channels);
  frame->SetData(pcm.data(), pcm.size() * sizeof(int16_t));
  return frame;
}

std::vector<int16_t> Samples(const AudioFrame& frame) {
  return std::vector<int16_t>(frame.data(), frame.data() + frame.size() / 2);
}

double Rms(const std::vector<int16_t>& pcm) {
  double sum = 0;
  for (int16_t s : pcm)
    sum += static_cast<double>(s) * s;
  return pcm.empty() ? 0 : sqrt(sum / pcm.size());
}

// Quiet music: about -32 dBFS, which the gain control raises.
constexpr double kQuiet = 3000;
// Loud music: about -12 dBFS, which it lowers.
constexpr double kLoud = 30000;

VekStatusSnapshot Status(const AudioBgmVolumeEqualizer& equalizer) {
  VekStatusSnapshot status = {};
  VekAudioEnhance_GetConfig(equalizer.handle(), kVekRequestStatus, &status);
  return status;
}

// Hands |frames| consecutive frames of the chord to |equalizer|; the level
// of the last 50 of them, in and out.
struct Levels {
  double in;
  double out;
};
Levels Play(AudioBgmVolumeEqualizer& equalizer,
            int32_t rate,
            int32_t channels,
            int32_t samples_per_channel,
            double amplitude,
            int frames) {
  std::vector<int16_t> in;
  std::vector<int16_t> out;
  for (int i = 0; i < frames; ++i) {
    auto frame = MusicFrame(rate, channels, samples_per_channel, amplitude,
                            static_cast<int64_t>(i) * samples_per_channel);
    const std::vector<int16_t> before = Samples(*frame);
    equalizer.Process(frame);
    if (i >= frames - 50) {
      in.insert(in.end(), before.begin(), before.end());
      const std::vector<int16_t> after = Samples(*frame);
      out.insert(out.end(), after.begin(), after.end());
    }
  }
  return {Rms(in), Rms(out)};
}

TEST(AudioBgmVolumeEqualizerTest, TheFirstFrameMakesTheHandleWithAdaptiveGain) {
  // Lines repeating their site's last values are dropped: start afresh.
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  AudioBgmVolumeEqualizer equalizer;
  equalizer.Reset();  // nothing to reset yet
  EXPECT_EQ(equalizer.handle(), nullptr);
  EXPECT_EQ(log.Count("reset state."), 0);
  for (int i = 0; i < 5; ++i)
    equalizer.Process(MusicFrame(48000, 2, 960, kQuiet, i * 960));
  ASSERT_NE(equalizer.handle(), nullptr);
  VekAgcConfig agc = {-7, -7, 0.0f};
  VekAudioEnhance_GetConfig(equalizer.handle(), kVekRequestAgc, &agc);
  EXPECT_EQ(agc.agc_level, 0);
  EXPECT_EQ(agc.mode, 0);
  // The classic voice detector ran on the frames (the gain control's input).
  EXPECT_GE(Status(equalizer).voice_probability, 0.0f);
  EXPECT_EQ(log.Count("create dsp handle."), 1);
  // Plain lines: no component tag.
  EXPECT_EQ(log.Count("[audio_log]"), 0);
}

// Thirty seconds of each: the gain control settles within two.
TEST(AudioBgmVolumeEqualizerTest, LevelsMoveTowardsTheTargetOnTwentyMsFrames) {
  struct Case {
    int32_t rate;
    int32_t channels;
    int32_t samples;
    double amplitude;
    double min_ratio;  // out / in
    double max_ratio;
  };
  const Case cases[] = {
      {48000, 2, 960, kQuiet, 1.4, 2.0},   // raised by about 4 dB
      {48000, 2, 960, kLoud, 0.45, 0.7},   // lowered by about 4.7 dB
      {44100, 1, 882, kQuiet, 1.4, 2.0},
      {48000, 2, 480, kQuiet, 1.0, 1.0},   // 10 ms: passes unchanged
      {48000, 2, 1920, kLoud, 1.0, 1.0},   // 40 ms: passes unchanged
      {22050, 1, 441, kQuiet, 1.0, 1.0},   // a rate the library does not take
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << "/" << c.channels << "/"
                                    << c.samples << " at " << c.amplitude);
    AudioBgmVolumeEqualizer equalizer;
    const Levels levels =
        Play(equalizer, c.rate, c.channels, c.samples, c.amplitude, 300);
    ASSERT_GT(levels.in, 0.0);
    EXPECT_GE(levels.out / levels.in, c.min_ratio);
    EXPECT_LE(levels.out / levels.in, c.max_ratio);
  }
}

TEST(AudioBgmVolumeEqualizerTest, OtherFramesPassBitExact) {
  AudioBgmVolumeEqualizer equalizer;
  Play(equalizer, 48000, 2, 960, kQuiet, 200);
  ASSERT_GT(Status(equalizer).agc_gain_db, 1.0f);
  // The gain is up, yet a frame the library does not take is left alone.
  auto frame = MusicFrame(48000, 2, 480, kQuiet);
  const std::vector<int16_t> before = Samples(*frame);
  equalizer.Process(frame);
  EXPECT_EQ(Samples(*frame), before);
}

TEST(AudioBgmVolumeEqualizerTest, ResetRestoresTheInitialGain) {
  // Lines repeating their site's last values are dropped: start afresh.
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  AudioBgmVolumeEqualizer equalizer;
  Play(equalizer, 48000, 2, 960, kQuiet, 200);
  ASSERT_GT(Status(equalizer).agc_gain_db, 1.0f);
  equalizer.Reset();
  EXPECT_NEAR(Status(equalizer).agc_gain_db, 0.0f, 1e-3f);
  EXPECT_EQ(log.Count("reset state."), 1);
  // After the reset the first frame comes out as from a new equaliser.
  AudioBgmVolumeEqualizer fresh;
  auto reset_frame = MusicFrame(48000, 2, 960, kQuiet);
  auto fresh_frame = MusicFrame(48000, 2, 960, kQuiet);
  equalizer.Process(reset_frame);
  fresh.Process(fresh_frame);
  EXPECT_EQ(Samples(*reset_frame), Samples(*fresh_frame));
}

TEST(AudioBgmVolumeEqualizerTest, NoFrameDoesNothing) {
  // Lines repeating their site's last values are dropped: start afresh.
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  AudioBgmVolumeEqualizer equalizer;
  equalizer.Process(nullptr);
  EXPECT_EQ(equalizer.handle(), nullptr);
  EXPECT_EQ(log.Count("create dsp handle."), 0);
  // An empty frame still makes the handle, but there is nothing to process:
  // the voice probability stays unknown.
  equalizer.Process(MakeSharedAudioFrame());
  ASSERT_NE(equalizer.handle(), nullptr);
  EXPECT_EQ(Status(equalizer).voice_probability, -1.0f);
}

int failed_creations = 0;
VekAudioEnhance* FailToCreate(int, int, int) {
  ++failed_creations;
  return nullptr;
}

TEST(AudioBgmVolumeEqualizerTest, WithoutAHandleFramesPassAndCreationIsNotRetried) {
  // Lines repeating their site's last values are dropped: start afresh.
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  failed_creations = 0;
  AudioBgmVolumeEqualizer::Settings settings;
  settings.create_handle = &FailToCreate;
  AudioBgmVolumeEqualizer equalizer(settings);
  const Levels levels = Play(equalizer, 48000, 2, 960, kQuiet, 100);
  equalizer.Reset();
  EXPECT_EQ(failed_creations, 1);
  EXPECT_EQ(equalizer.handle(), nullptr);
  EXPECT_EQ(log.Count("reset state."), 0);
  EXPECT_EQ(levels.out, levels.in);
}

// The service drops its reference when equalisation is switched off; a
// source that was given the equaliser keeps using it.
TEST(AudioBgmVolumeEqualizerTest, ASourceKeepsItsEqualizerAfterTheServiceLetsGo) {
  auto service_reference = std::make_shared<AudioBgmVolumeEqualizer>();
  std::shared_ptr<AudioBgmVolumeEqualizer> source_reference = service_reference;
  source_reference->Process(MusicFrame(48000, 2, 960, kQuiet));
  service_reference.reset();
  const Levels levels = Play(*source_reference, 48000, 2, 960, kQuiet, 200);
  EXPECT_GT(levels.out / levels.in, 1.4);
}

}  // namespace
}  // namespace nuvela
