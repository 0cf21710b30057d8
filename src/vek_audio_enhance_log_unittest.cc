// Where the handle's lines go when no host has redirected them: never to
// standard output, which belongs to the program that links the library.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/vek_audio_enhance.h"

namespace {

TEST(AudioEnhanceLogTest, WithoutDelegateNothingReachesStandardOutput) {
  VekLog_SetDelegate(nullptr, nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  VekAudioEnhance* h = VekAudioEnhance_Create(0, 0, 0);
  const VekAecConfig aec = {1, 1, -1, 0, 0, 0, nullptr, nullptr, 0};
  VekAudioEnhance_SetConfig(h, kVekRequestAec, &aec);
  const VekAnsConfig ans = {2, 1, nullptr, nullptr, 0.0f, 0};
  VekAudioEnhance_SetConfig(h, kVekRequestAns, &ans);
  const VekLogDelegateConfig none = {nullptr, nullptr};
  VekAudioEnhance_SetConfig(nullptr, kVekRequestLogDelegate, &none);
  std::vector<int16_t> frame(320, 100);
  for (int i = 0; i < 5; ++i) {
    VekAudioEnhance_PushFarend(h, frame.data(), 16000, 1, 320);
    VekAudioEnhance_Process(h, frame.data(), 16000, 1, 320);
  }
  VekAudioEnhance_Free(h);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(nullptr, h);
  EXPECT_EQ("", out);
  // The lines themselves are kept, on standard error.
  for (const char* line :
       {"VekAudioEnhance_Create", "VekAudioEnhance_SetConfig: request 101",
        "VekAudioEnhance_SetConfig: request 102",
        "VekAudioEnhance_SetConfig: request 300", "VekAudioEnhance_Free"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(std::string::npos, err.find(line));
  }
}

}  // namespace
