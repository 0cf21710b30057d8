/*
 * Tests the audio session hook against a session whose state and recorded calls can be read back.
 * The tests set the flags and the started mark, call a setter, then compare three things: the
 * returned value, the session state and the hook's log line. A blocked call still reports success,
 * so the state shows whether the platform was reached. Other cases watch the Objective-C runtime
 * to see when methods are exchanged, and check that the flags follow the config key between Init
 * and Uninit.
 */
#include "audio/engine2/audio_device2/ios/audio_session_hook.h"

#include <string>

#include "audio/common/audio_config_keys.h"
#include "audio/engine2/audio_device2/ios/audio_session_manager.h"
#include "audio/engine2/audio_device2/test/ios_session_fixture.h"
#include "base/bind.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/core/thread_manager.h"

namespace nuvela {
namespace {

using Hook = VoxCore_NuvelaAudioSessionHookImpl;

// Asks the runtime for the implementation now bound to the selector, so an exchange shows up as a
// changed pointer without calling the setter.
IMP CurrentImp(const char* selector) {
  return method_getImplementation(class_getInstanceMethod(
      NSClassFromString("AVAudioSession"), sel_registerName(selector)));
}

class AudioSessionHookTest : public test::IosSessionTest {
 protected:
  // The hook's line for a call, or "" when none was logged.
  static std::string LineOf(test::LogCapture* log, const std::string& call) {
    for (const std::string& line : log->lines()) {
      if (line.find("[[AVAudioSession sharedInstance] " + call) !=
          std::string::npos)
        return line;
    }
    // An empty line makes the callers' find() checks fail and print it, so a missing log line is
    // reported as an ordinary test failure.
    return "";
  }
};

TEST_F(AudioSessionHookTest, ApplicationCallsAreBlockedWhileConfigured) {
  // 0x1E is 2 + 4 + 8 + 16, so every blocking kind is enabled; setCategory falls under 4.
  Hook::setHookFlags(0x1E);
  Hook::markAudioSessionStarted(true);
  test::LogCapture log;
  NSError* error = nullptr;
  EXPECT_TRUE(session()->setCategory_error(AVAudioSessionCategoryRecord, &error));
  // SoloAmbient is the category from before the call, which shows that the reported success
  // changed nothing.
  EXPECT_EQ(AVAudioSessionCategorySoloAmbient, session()->category());
  EXPECT_TRUE(CallsOf("setCategory").empty());
  const std::string line =
      LineOf(&log, "setCategory:AVAudioSessionCategoryRecord error:(null)]");
  EXPECT_NE(std::string::npos,
            line.find(", by nuvela=false blocked=1 callstack=")) << line;
  EXPECT_NE(std::string::npos, line.find(" -> ")) << line;
  EXPECT_NE(std::string::npos, line.find("cost ")) << line;
}

// Same flags and mark as the test above; only the calling thread differs, and that alone lets the
// call through.
TEST_F(AudioSessionHookTest, TheSystemsOwnThreadPasses) {
  Hook::setHookFlags(0x1E);
  Hook::markAudioSessionStarted(true);
  test::LogCapture log;
  bool result = false;
  // The queue's thread is one the hook counts as the system's own. The wait also keeps the local
  // result alive until the task has written to it.
  test::RunAndWait(GetDispatchQueue(100, -1, {}).get(),
                   base::BindOnce(
                       [](AVAudioSession* session, bool* result) {
                         *result = session->setCategory_error(
                             AVAudioSessionCategoryRecord, nullptr);
                       },
                       session(), &result));
  EXPECT_TRUE(result);
  EXPECT_EQ(AVAudioSessionCategoryRecord, session()->category());
  const std::string line =
      LineOf(&log, "setCategory:AVAudioSessionCategoryRecord error:(null)]");
  // The newline directly after "callstack=" shows that no frames are gathered for the system's own
  // calls.
  EXPECT_NE(std::string::npos,
            line.find(", by nuvela=true blocked=0 callstack=\n"))
      << line;
}

// Each row sets flags and the started mark, makes one application call and says whether it must be
// blocked.
TEST_F(AudioSessionHookTest, BlockingTable) {
  struct BlockCase {
    const char* name;
    int32_t flags;
    bool started;
    std::function<bool(AVAudioSession*)> call;
    // Reads the session instead of the return value, because the setter returns true whether it
    // was blocked or carried out.
    std::function<bool(AVAudioSession*)> took_effect;
    bool blocked;
  };
  const BlockCase cases[] = {
      {"not configured", 0x1E, false,
       [](AVAudioSession* s) {
         return s->setMode_error(AVAudioSessionModeVoiceChat, nullptr);
       },
       [](AVAudioSession* s) { return s->mode() == AVAudioSessionModeVoiceChat; },
       false},
      {"flags 4 block setMode", 4, true,
       [](AVAudioSession* s) {
         return s->setMode_error(AVAudioSessionModeVoiceChat, nullptr);
       },
       [](AVAudioSession* s) { return s->mode() == AVAudioSessionModeVoiceChat; },
       true},
      {"flags 4 pass setActive", 4, true,
       [](AVAudioSession* s) { return s->setActive_error(true, nullptr); },
       [](AVAudioSession* s) { return s->isActive(); }, false},
      {"flags 2 block setActive", 2, true,
       [](AVAudioSession* s) { return s->setActive_error(true, nullptr); },
       [](AVAudioSession* s) { return s->isActive(); }, true},
      {"flags 8 block buffer", 8, true,
       [](AVAudioSession* s) {
         return s->setPreferredIOBufferDuration_error(0.005, nullptr);
       },
       [](AVAudioSession* s) { return s->preferredIOBufferDuration() == 0.005; },
       true},
      {"flags 16 block override", 16, true,
       [](AVAudioSession* s) {
         return s->overrideOutputAudioPort_error(
             AVAudioSessionPortOverrideSpeaker, nullptr);
       },
       [](AVAudioSession* s) { return s->portOverride() != 0; }, true},
      {"sample rate never", 0x7FFFFFFF, true,
       [](AVAudioSession* s) {
         // All positive flag bits are set here, yet the call passes: no flag covers the sample
         // rate setter, which is only logged.
         return s->setPreferredSampleRate_error(16000, nullptr);
       },
       [](AVAudioSession* s) { return s->preferredSampleRate() == 16000; },
       false},
      {"flags 1 only log", 1, true,
       [](AVAudioSession* s) {
         // Flag 1 is non-zero and so installs the exchange, but it names no kind to block; the
         // category must change although the session is marked started.
         return s->setCategory_withOptions_error(AVAudioSessionCategoryPlayback,
                                                 1, nullptr);
       },
       [](AVAudioSession* s) {
         return s->category() == AVAudioSessionCategoryPlayback;
       },
       false},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    session()->ResetForTesting();
    Hook::setHookFlags(c.flags);
    Hook::markAudioSessionStarted(c.started);
    test::LogCapture log;
    EXPECT_TRUE(c.call(session()));
    EXPECT_EQ(!c.blocked, c.took_effect(session()));
    // Exactly one line per call, so a row also fails if the hook logs twice or not at all.
    EXPECT_EQ(1, log.Count(std::string(" blocked=") + (c.blocked ? "1" : "0")));
    // Puts the platform's methods back, so that the next row resets the session and starts from an
    // unexchanged state.
    Hook::setHookFlags(0);
  }
}

// An exchange swaps two implementations, so doing it twice would undo it. The test pins it to the
// steps between zero and non-zero.
TEST_F(AudioSessionHookTest, FlagChangesExchangeOnlyAcrossZero) {
  const IMP original = CurrentImp("setCategory:error:");
  test::LogCapture log;
  Hook::setHookFlags(6);
  const IMP hooked = CurrentImp("setCategory:error:");
  EXPECT_NE(original, hooked);
  // From 6 to 30 both values are non-zero: the new flags are logged but the implementation pointer
  // must stay the hooked one.
  Hook::setHookFlags(30);
  EXPECT_EQ(1, log.Count("enableHook: 0x1e"));
  EXPECT_EQ(hooked, CurrentImp("setCategory:error:"));
  // Setting the same value again adds no second log line, so the count stays at 1.
  Hook::setHookFlags(30);
  EXPECT_EQ(1, log.Count("enableHook: 0x1e"));
  Hook::setHookFlags(0);
  EXPECT_EQ(original, CurrentImp("setCategory:error:"));
  // Failures of the platform still reach the caller through the hook.
  Hook::setHookFlags(1);
  // With flags 1 the call is passed on, and the injected failure with code 9 has to come back in
  // both the result and the error.
  session()->FailNext("setMode:error:", 9, true);
  NSError* error = nullptr;
  EXPECT_FALSE(session()->setMode_error(AVAudioSessionModeVoiceChat, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(9, error->code);
}

TEST_F(AudioSessionHookTest, RouteSharingSetterNeedsIos11) {
  const char* selector = "setCategory:mode:routeSharingPolicy:options:error:";
  const IMP original = CurrentImp(selector);
  UseDevice("iPhone8,4", "10.3");
  Hook::setHookFlags(4);
  EXPECT_EQ(original, CurrentImp(selector));
  EXPECT_NE(nullptr, CurrentImp("setMode:error:"));
  // The flags go to zero before the device changes, so the exchange is removed under the same
  // system version it was installed under.
  Hook::setHookFlags(0);
  UseDevice("iPhone14,2", "17.0");
  Hook::setHookFlags(4);
  EXPECT_NE(original, CurrentImp(selector));
}

// Covers both ways a key arrives: read by Init, then through the observer.
TEST_F(AudioSessionHookTest, FlagsFollowTheKey) {
  const std::string& key =
      IosAudioConfigKeys::GetInstance().ios_enable_hook_audio_session;
  SetKey(key, 0x1E);
  std::shared_ptr<AudioSessionHook> hook = AudioSessionHook::Create();
  hook->Init();
  EXPECT_EQ(0x1E, Hook::hookFlags());
  SetKey(key, 4);  // observers hear it on "nuvela_main"
  EXPECT_EQ(4, Hook::hookFlags());
  hook->Uninit();
  SetKey(key, 8);
  // After Uninit the key is no longer followed, and the last flags stay in force: 4, neither the
  // new 8 nor 0.
  EXPECT_EQ(4, Hook::hookFlags());
}

TEST_F(AudioSessionHookTest, CallerDescriptionEndsWithCost) {
  const std::string text = Hook::getCallerDescription();
  EXPECT_NE(std::string::npos, text.rfind("cost ")) << text;
  EXPECT_NE(std::string::npos, text.find(" -> ")) << text;
}

}  // namespace
}  // namespace nuvela
