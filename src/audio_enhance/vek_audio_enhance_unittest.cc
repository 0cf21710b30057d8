/*
 * Checks the enhancement handle through its public calls and the record it returns. The first test
 * mixes accepted, refused and null calls on one handle and expects only the accepted ones to be
 * counted. The second runs a table of frame shapes, each on a fresh handle, to pin down which
 * count as processed.
 */
#include "src/audio_enhance/vek_audio_enhance.h"

#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(VekAudioEnhanceTest, RecordsSettingsAndLeavesSamplesAlone) {
  VekAudioEnhance* handle = VekAudioEnhance_Create(1, 1, 1);
  ASSERT_NE(handle, nullptr);
  const VekAudioEnhanceAgcConfig agc = {0, 0, 0.0f};
  EXPECT_EQ(VekAudioEnhance_SetConfig(handle, kVekAudioEnhanceAgcRequest, &agc),
            0);
  const VekAudioEnhanceAiVadConfig vad = {0, 2, "", ""};
  EXPECT_EQ(
      VekAudioEnhance_SetConfig(handle, kVekAudioEnhanceAiVadRequest, &vad), 0);
  // An unknown request, a null config and a null handle must each fail without changing the
  // record, which the counts of 1 below confirm.
  EXPECT_EQ(VekAudioEnhance_SetConfig(handle, 104, &agc), -1);
  EXPECT_EQ(VekAudioEnhance_SetConfig(handle, kVekAudioEnhanceAgcRequest,
                                      nullptr),
            -1);
  EXPECT_EQ(VekAudioEnhance_SetConfig(nullptr, kVekAudioEnhanceAgcRequest,
                                      &agc),
            -1);
  // 960 samples for each of two interleaved channels. The ramp runs from -9000 to 23623, within 16
  // bits and never zero, so a cleared or altered buffer would show.
  std::vector<int16_t> pcm(1920);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(i * 17 - 9000);
  const std::vector<int16_t> original = pcm;
  VekAudioEnhance_Process(handle, pcm.data(), 48000, 2, 960);
  VekAudioEnhance_ResetAgcState(handle);
  VekAudioEnhance_ResetAgcState(nullptr);
  VekAudioEnhance_Process(nullptr, pcm.data(), 48000, 2, 960);
  EXPECT_EQ(pcm, original);
  const VekAudioEnhanceRecord record = VekAudioEnhance_GetRecord(handle);
  EXPECT_EQ(record.agc_configs, 1);
  EXPECT_EQ(record.last_agc.level, 0);
  EXPECT_EQ(record.ai_vad_configs, 1);
  EXPECT_EQ(record.last_ai_vad_mode, 0);
  EXPECT_EQ(record.last_ai_vad_option, 2);
  EXPECT_TRUE(record.last_ai_vad_paths_empty);
  // The call with a null handle leaves no trace here, and neither does the null reset in
  // agc_resets.
  EXPECT_EQ(record.process_calls, 1);
  EXPECT_EQ(record.frames_processed, 1);
  EXPECT_EQ(record.agc_resets, 1);
  VekAudioEnhance_Free(handle);
  VekAudioEnhance_Free(nullptr);
}

TEST(VekAudioEnhanceTest, OnlyTwentyMillisecondFramesCount) {
  struct Case {
    int rate;
    int channels;
    int samples;
    bool processed;
  };
  // 8000 / 160 and 22050 / 441 are exact 20 ms frames, so only their rate rules them out. The 480
  // and 961 cases fail on length, the 3 and 0 cases on channels.
  const Case cases[] = {
      {48000, 2, 960, true},  {48000, 1, 960, true},  {44100, 2, 882, true},
      {32000, 1, 640, true},  {16000, 2, 320, true},  {48000, 2, 480, false},
      {48000, 2, 961, false}, {48000, 3, 960, false}, {8000, 1, 160, false},
      {22050, 1, 441, false}, {48000, 0, 960, false},
  };
  // 3840 samples cover the largest case, 960 samples on 3 channels.
  std::vector<int16_t> pcm(2 * 1920);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << "/" << c.channels << "/"
                                    << c.samples);
    VekAudioEnhance* handle = VekAudioEnhance_Create(1, 1, 1);
    VekAudioEnhance_Process(handle, pcm.data(), c.rate, c.channels, c.samples);
    EXPECT_EQ(VekAudioEnhance_GetRecord(handle).frames_processed,
              c.processed ? 1 : 0);
    VekAudioEnhance_Free(handle);
  }
}

}  // namespace
