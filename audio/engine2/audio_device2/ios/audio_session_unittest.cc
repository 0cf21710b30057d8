/*
 * Calls the AudioSession wrapper directly, below the manager, and checks what it reports for each
 * platform call. Failures are planted in the test session, with or without an error object, before
 * the wrapper is called. The outcome is then read from the returned bool, the error code output,
 * the log line and the session's resulting state.
 */
#include "audio/engine2/audio_device2/ios/audio_session.h"

#include "audio/engine2/audio_device2/test/ios_session_fixture.h"
#include "nuvela_base/core/test/log_capture.h"

namespace nuvela {
namespace {

using AudioSessionCallsTest = test::IosSessionTest;

TEST_F(AudioSessionCallsTest, LoggedCallsWriteOneUniformLine) {
  // Each row pairs a call with the log text it must produce. Texts ending in a newline also fix
  // where the line stops, so nothing such as a reason may follow.
  struct LoggedCase {
    const char* name;
    const char* fail_selector;  // null: succeed
    bool error_object;
    std::function<bool()> call;
    std::string line;
  };
  AudioSession* calls = AudioSession::GetInstance();
  const LoggedCase cases[] = {
      {"activate", nullptr, false, [&] { return calls->SetActive(true, 0); },
       "AudioSessionApiCall success, api: setActive, active = 1, options = 0"},
      {"clear preferred input", nullptr, false,
       [&] { return calls->SetPreferredInput(nullptr, nullptr); },
       "AudioSessionApiCall success, api: setPreferredInput\n"},
      {"override with error object", "overrideOutputAudioPort", true,
       [&] { return calls->OverrideOutputAudioPort(1936747378); },
       "AudioSessionApiCall error, api: overrideOutputAudioPort, port = "
       "1936747378, reason: Error Domain=NSOSStatusErrorDomain Code=561017449"},
      {"override without error object", "overrideOutputAudioPort", false,
       [&] { return calls->OverrideOutputAudioPort(1936747378); },
       "AudioSessionApiCall error, api: overrideOutputAudioPort, port = "
       "1936747378\n"},
  };
  for (const LoggedCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fail_selector)
      session()->FailNext(c.fail_selector, 561017449, c.error_object);
    test::LogCapture log;
    EXPECT_EQ(c.fail_selector == nullptr, c.call());
    EXPECT_EQ(1, log.Count(c.line)) << (log.lines().empty() ? "" : log.lines()[0]);
    // The reason part appears once when the failure carries an error object and not at all
    // otherwise, including on success.
    EXPECT_EQ(0, log.Count("reason") - (c.error_object ? 1 : 0));
  }
}

TEST_F(AudioSessionCallsTest, ErrorCodeIsTheErrorObjectsOrZero) {
  AudioSession* calls = AudioSession::GetInstance();
  // Starting from -1 shows that the wrapper writes the output itself, even when the result is 0.
  int64_t code = -1;
  session()->FailNext("setMode:error:", 42, true);
  EXPECT_FALSE(calls->SetMode(AVAudioSessionModeVoiceChat, &code));
  EXPECT_EQ(42, code);
  EXPECT_EQ(AVAudioSessionModeDefault, session()->mode());
  session()->FailNext("setCategory:error:", 43, false);
  code = -1;
  EXPECT_FALSE(calls->SetCategory(AVAudioSessionCategoryPlayback, &code));
  // A failure without an error object also yields 0, the same as success, so callers must judge by
  // the returned bool and not by the code.
  EXPECT_EQ(0, code);
  code = -1;
  EXPECT_TRUE(calls->SetCategoryWithOptions(AVAudioSessionCategoryPlayback, 1,
                                            &code));
  EXPECT_EQ(0, code);
  EXPECT_EQ(AVAudioSessionCategoryPlayback, session()->category());
  EXPECT_EQ(1u, session()->categoryOptions());
}

// Below iOS 10 the wrapper returns false without reaching the session, and the code is 0. Version
// 10.0 itself is accepted.
TEST_F(AudioSessionCallsTest, CategoryModeOptionsNeedsIos10) {
  AudioSession* calls = AudioSession::GetInstance();
  UseDevice("iPhone8,4", "9.3");
  session()->ClearCalls();
  int64_t code = -1;
  EXPECT_FALSE(calls->SetCategoryModeOptions(
      AVAudioSessionCategoryPlayAndRecord, AVAudioSessionModeVoiceChat, 0xD,
      &code));
  EXPECT_EQ(0, code);
  EXPECT_TRUE(Calls().empty());
  UseDevice("iPhone8,4", "10.0");
  EXPECT_TRUE(calls->SetCategoryModeOptions(
      AVAudioSessionCategoryPlayAndRecord, AVAudioSessionModeVoiceChat, 0xD,
      &code));
  EXPECT_EQ(AVAudioSessionModeVoiceChat, session()->mode());
}

}  // namespace
}  // namespace nuvela
