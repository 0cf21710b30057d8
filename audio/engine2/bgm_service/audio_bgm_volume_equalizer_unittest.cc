#include "audio/engine2/bgm_service/audio_bgm_volume_equalizer.h"

#include <vector>

#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"

namespace nuvela {
namespace {

std::shared_ptr<AudioFrame> MusicFrame(int32_t rate,
                                       int32_t channels,
                                       int32_t samples_per_channel) {
  std::vector<int16_t> pcm(static_cast<size_t>(channels) * samples_per_channel);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>((i * 131) % 20000 - 10000);
  auto frame = MakeSharedAudioFrame();
  frame->set_sample_rate(rate);
  frame->set_channels(channels);
  frame->SetData(pcm.data(), pcm.size() * sizeof(int16_t));
  return frame;
}

TEST(AudioBgmVolumeEqualizerTest, TheFirstFrameMakesTheHandleAndSetsAgcOnce) {
  // Lines repeating their site's last values are dropped: start afresh.
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  AudioBgmVolumeEqualizer equalizer;
  equalizer.Reset();  // nothing to reset yet
  EXPECT_EQ(equalizer.handle(), nullptr);
  EXPECT_EQ(log.Count("reset state."), 0);
  for (int i = 0; i < 5; ++i)
    equalizer.Process(MusicFrame(48000, 2, 960));
  ASSERT_NE(equalizer.handle(), nullptr);
  const VekAudioEnhanceRecord record =
      VekAudioEnhance_GetRecord(equalizer.handle());
  EXPECT_EQ(record.agc_configs, 1);
  EXPECT_EQ(record.last_agc.level, 0);
  EXPECT_EQ(record.last_agc.mode, 0);
  EXPECT_EQ(record.last_agc.gain, 0.0f);
  EXPECT_EQ(record.ai_vad_configs, 5);
  EXPECT_EQ(record.last_ai_vad_mode, 0);
  EXPECT_EQ(record.last_ai_vad_option, 2);
  EXPECT_TRUE(record.last_ai_vad_paths_empty);
  EXPECT_EQ(record.process_calls, 5);
  EXPECT_EQ(record.frames_processed, 5);
  EXPECT_EQ(record.agc_resets, 0);
  EXPECT_EQ(log.Count("create dsp handle."), 1);
  // Plain lines: no component tag.
  EXPECT_EQ(log.Count("[audio_log]"), 0);
}

TEST(AudioBgmVolumeEqualizerTest, ResetReachesTheGainControl) {
  // Lines repeating their site's last values are dropped: start afresh.
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  AudioBgmVolumeEqualizer equalizer;
  equalizer.Process(MusicFrame(48000, 2, 960));
  equalizer.Reset();
  equalizer.Process(MusicFrame(48000, 2, 960));
  equalizer.Reset();
  EXPECT_EQ(VekAudioEnhance_GetRecord(equalizer.handle()).agc_resets, 2);
  EXPECT_EQ(log.Count("reset state."), 2);
}

TEST(AudioBgmVolumeEqualizerTest, EveryFrameGoesToTheLibraryWithItsShape) {
  struct Case {
    int32_t rate;
    int32_t channels;
    int32_t samples;
    bool processed;
  };
  const Case cases[] = {
      {48000, 2, 960, true},
      {48000, 2, 480, false},  // 10 ms: the library leaves it
      {44100, 1, 882, true},
      {48000, 2, 1920, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << "/" << c.channels << "/"
                                    << c.samples);
    AudioBgmVolumeEqualizer equalizer;
    auto frame = MusicFrame(c.rate, c.channels, c.samples);
    const std::vector<int16_t> before(frame->data(),
                                      frame->data() + frame->size() / 2);
    equalizer.Process(frame);
    const VekAudioEnhanceRecord record =
        VekAudioEnhance_GetRecord(equalizer.handle());
    EXPECT_EQ(record.process_calls, 1);
    EXPECT_EQ(record.frames_processed, c.processed ? 1 : 0);
    EXPECT_EQ(std::vector<int16_t>(frame->data(),
                                   frame->data() + frame->size() / 2),
              before);
  }
}

TEST(AudioBgmVolumeEqualizerTest, NoFrameDoesNothing) {
  // Lines repeating their site's last values are dropped: start afresh.
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  AudioBgmVolumeEqualizer equalizer;
  equalizer.Process(nullptr);
  EXPECT_EQ(equalizer.handle(), nullptr);
  EXPECT_EQ(log.Count("create dsp handle."), 0);
  // An empty frame still makes the handle, but there is nothing to process.
  equalizer.Process(MakeSharedAudioFrame());
  ASSERT_NE(equalizer.handle(), nullptr);
  EXPECT_EQ(VekAudioEnhance_GetRecord(equalizer.handle()).process_calls, 0);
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
  auto frame = MusicFrame(48000, 2, 960);
  const std::vector<int16_t> before(frame->data(),
                                    frame->data() + frame->size() / 2);
  for (int i = 0; i < 3; ++i)
    equalizer.Process(frame);
  equalizer.Reset();
  EXPECT_EQ(failed_creations, 1);
  EXPECT_EQ(equalizer.handle(), nullptr);
  EXPECT_EQ(log.Count("reset state."), 0);
  EXPECT_EQ(std::vector<int16_t>(frame->data(),
                                 frame->data() + frame->size() / 2),
            before);
}

// The service drops its reference when equalisation is switched off; a
// source that was given the equaliser keeps using it.
TEST(AudioBgmVolumeEqualizerTest, ASourceKeepsItsEqualizerAfterTheServiceLetsGo) {
  auto service_reference = std::make_shared<AudioBgmVolumeEqualizer>();
  std::shared_ptr<AudioBgmVolumeEqualizer> source_reference = service_reference;
  source_reference->Process(MusicFrame(48000, 2, 960));
  service_reference.reset();
  source_reference->Process(MusicFrame(48000, 2, 960));
  EXPECT_EQ(VekAudioEnhance_GetRecord(source_reference->handle()).process_calls,
            2);
}

}  // namespace
}  // namespace nuvela
