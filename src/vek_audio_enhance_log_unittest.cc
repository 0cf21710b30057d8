// Where the handle's lines go when no host has redirected them: never to
// standard output, which belongs to the program that links the library.
#include <functional>
#include <string>
#include <utility>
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

struct Lines {
  std::vector<std::pair<int32_t, std::string>> lines;
  size_t Count(int32_t level) const {
    size_t n = 0;
    for (const auto& line : lines)
      n += line.first == level ? 1 : 0;
    return n;
  }
};

void Collect(void* user, int32_t level, const char* text) {
  static_cast<Lines*>(user)->lines.emplace_back(level, text);
}

// An AI request without its model fails on every frame; through the C
// interface the log says so once per handle (not 50 times a second), and
// again after a request that reconfigures it, while every failure is
// counted.
TEST(AudioEnhanceLogTest, AnAiRequestWithoutModelIsSaidOncePerHandle) {
  const char* const kMissing = "/nonexistent/model.bin";
  struct Case {
    const char* name;
    std::function<void(VekAudioEnhance*)> configure;
  };
  const Case cases[] = {
      {"AI echo level 3",
       [&](VekAudioEnhance* h) {
         const VekAecConfig c = {1, 3, -1, 0, 0, 0, kMissing, kMissing, 6};
         VekAudioEnhance_SetConfig(h, kVekRequestAec, &c);
       }},
      {"AI noise 5",
       [&](VekAudioEnhance* h) {
         const VekAnsConfig c = {5, 1, kMissing, kMissing, 0.0f, 0};
         VekAudioEnhance_SetConfig(h, kVekRequestAns, &c);
       }},
      {"AI noise 6, no model at all",
       [](VekAudioEnhance* h) {
         const VekAnsConfig c = {6, 1, nullptr, nullptr, 0.0f, 0};
         VekAudioEnhance_SetConfig(h, kVekRequestAns, &c);
       }},
      {"AI VAD",
       [&](VekAudioEnhance* h) {
         const VekAiVadConfig c = {1, 1, kMissing, kMissing};
         VekAudioEnhance_SetConfig(h, kVekRequestAiVad, &c);
       }},
      {"music detection",
       [&](VekAudioEnhance* h) {
         const VekMusicDetectConfig c = {0, kMissing, kMissing};
         VekAudioEnhance_SetConfig(h, kVekRequestMusicDetect, &c);
       }},
      {"keyword spotting",
       [&](VekAudioEnhance* h) {
         const VekKwsConfig c = {0, kMissing, kMissing};
         VekAudioEnhance_SetConfig(h, kVekRequestKws, &c);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    const VekLogDelegateConfig delegate = {&Collect, &lines};
    VekAudioEnhance_SetConfig(nullptr, kVekRequestLogDelegate, &delegate);
    // However the case ends, the delegate is gone before |lines| is.
    struct DelegateReset {
      ~DelegateReset() {
        const VekLogDelegateConfig none = {nullptr, nullptr};
        VekAudioEnhance_SetConfig(nullptr, kVekRequestLogDelegate, &none);
      }
    } reset;
    VekAudioEnhance* h = VekAudioEnhance_Create(0, 0, 0);
    ASSERT_NE(nullptr, h);
    c.configure(h);
    std::vector<int16_t> frame(320, 100);
    auto run = [&](int frames) {
      for (int f = 0; f < frames; ++f) {
        VekAudioEnhance_PushFarend(h, frame.data(), 16000, 1, 320);
        VekAudioEnhance_Process(h, frame.data(), 16000, 1, 320);
      }
    };
    run(50);
    EXPECT_EQ(1u, lines.Count(kVekLogInferenceFailed));
    const uint32_t failures = VekAudioEnhance_GetInferenceFailures(h);
    EXPECT_GE(failures, 50u);
    // A request that does not touch the AI stages leaves it said.
    const VekAiChannelConfig channel = {0};
    VekAudioEnhance_SetConfig(h, kVekRequestAiChannel, &channel);
    run(10);
    EXPECT_EQ(1u, lines.Count(kVekLogInferenceFailed));
    // Reconfigured, still without a model: said once more.
    c.configure(h);
    run(50);
    EXPECT_EQ(2u, lines.Count(kVekLogInferenceFailed));
    EXPECT_GE(VekAudioEnhance_GetInferenceFailures(h), failures + 60u);
    // Another handle says it for itself.
    VekAudioEnhance* other = VekAudioEnhance_Create(0, 0, 0);
    ASSERT_NE(nullptr, other);
    c.configure(other);
    VekAudioEnhance_Process(other, frame.data(), 16000, 1, 320);
    VekAudioEnhance_Process(other, frame.data(), 16000, 1, 320);
    EXPECT_EQ(3u, lines.Count(kVekLogInferenceFailed));
    VekAudioEnhance_Free(other);
    VekAudioEnhance_Free(h);
  }
  EXPECT_EQ(0u, VekAudioEnhance_GetInferenceFailures(nullptr));
}

}  // namespace
