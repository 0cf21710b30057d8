/*
 * Checks the session's setters and scripted failures, the runtime's method exchange, and the
 * script's parser and player. The session is one shared object, so the fixture resets it before
 * and after each test that uses it. Those tests write through the setters or a script and read
 * back the stored values, the call log and the error objects. Work on other threads is joined
 * before its results are read.
 */
#include "platform/avfoundation/av_audio_session.h"

#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/avfoundation/nuvela_audio_session_script.h"
#include "platform/core_foundation/cf_notification_center.h"
#include "platform/coretelephony/ct_call_center.h"
#include "platform/objc/objc_runtime.h"

namespace {

class AudioSessionStandInTest : public ::testing::Test {
 protected:
  AudioSessionStandInTest() { session()->ResetForTesting(); }
  ~AudioSessionStandInTest() override { session()->ResetForTesting(); }
  AVAudioSession* session() { return AVAudioSession::sharedInstance(); }
};

TEST_F(AudioSessionStandInTest, SettersStoreAndLogWithTheirThread) {
  // The setter runs on a named thread because the log line ends with the caller's thread name.
  // Linux allows 15 characters for it; app_thread has 10.
  std::thread([this] {
    pthread_setname_np(pthread_self(), "app_thread");
    EXPECT_TRUE(session()->setCategory_mode_options_error(
        AVAudioSessionCategoryPlayAndRecord, AVAudioSessionModeVoiceChat, 0xD,
        nullptr));
  }).join();
  EXPECT_EQ(AVAudioSessionCategoryPlayAndRecord, session()->category());
  EXPECT_EQ(AVAudioSessionModeVoiceChat, session()->mode());
  EXPECT_EQ(0xDu, session()->categoryOptions());
  // 0xD is 0x1 + 0x4 + 0x8, and the log prints options in decimal, hence 13. The whole vector is
  // compared, so a second logged call would fail too.
  EXPECT_EQ(std::vector<std::string>{"setCategory:mode:options:error: "
                                     "AVAudioSessionCategoryPlayAndRecord "
                                     "AVAudioSessionModeVoiceChat 13 "
                                     "thread=app_thread"},
            session()->calls());
  EXPECT_TRUE(session()->setPreferredSampleRate_error(16000, nullptr));
  EXPECT_EQ(16000, session()->sampleRate());
  // An unsupported rate still returns YES, so the return value alone does not tell whether the
  // actual rate followed.
  EXPECT_TRUE(session()->setPreferredSampleRate_error(12345, nullptr));
  EXPECT_EQ(16000, session()->sampleRate());  // not a hardware rate
}

TEST_F(AudioSessionStandInTest, ScriptedFailuresWithAndWithoutErrorObject) {
  // Failures for one selector queue up and are used in the order they were added: the first
  // setMode call meets code 12, the second code 13, and the third finds none left and succeeds.
  session()->FailNext("setMode:error:", 12, true);
  session()->FailNext("setMode:error:", 13, false);
  NSError* error = nullptr;
  EXPECT_FALSE(session()->setMode_error(AVAudioSessionModeVoiceChat, &error));
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(12, error->code);
  EXPECT_EQ("Error Domain=NSOSStatusErrorDomain Code=12 \"The operation "
            "couldn't be completed.\"",
            error->description());
  // Left alone, the pointer would still hold the code 12 error and could not show that a failure
  // without an error object leaves it untouched.
  error = nullptr;
  EXPECT_FALSE(session()->setMode_error(AVAudioSessionModeVoiceChat, &error));
  EXPECT_EQ(nullptr, error);
  // A failed setter stores nothing, yet it is logged: two failures and one success make the 3
  // calls counted below.
  EXPECT_EQ(AVAudioSessionModeDefault, session()->mode());
  EXPECT_TRUE(session()->setMode_error(AVAudioSessionModeVoiceChat, nullptr));
  EXPECT_EQ(3u, session()->calls().size());
}

TEST_F(AudioSessionStandInTest, SpeakerOverrideMovesTheOutput) {
  // Starts from the receiver because the reset state already has the speaker as output, where the
  // override would show no change. Taking it back must return the receiver.
  session()->SetCurrentRoute(
      {MakeAudioSessionPort(AVAudioSessionPortBuiltInMic)},
      {MakeAudioSessionPort(AVAudioSessionPortBuiltInReceiver)});
  EXPECT_TRUE(session()->overrideOutputAudioPort_error(
      AVAudioSessionPortOverrideSpeaker, nullptr));
  EXPECT_EQ(AVAudioSessionPortBuiltInSpeaker,
            session()->currentRoute()->outputs[0]->portType);
  EXPECT_TRUE(session()->overrideOutputAudioPort_error(
      AVAudioSessionPortOverrideNone, nullptr));
  EXPECT_EQ(AVAudioSessionPortBuiltInReceiver,
            session()->currentRoute()->outputs[0]->portType);
}

TEST(ObjcRuntimeTest, ExchangeAndAddFollowThePlatformsRules) {
  // Classes live until exit: each run of the test takes a class of its own.
  static int run = 0;
  const std::string name = "ObjcRuntimeTestClass" + std::to_string(++run);
  Class cls = objc_registerClass(name.c_str());
  EXPECT_EQ(cls, NSClassFromString(name));
  EXPECT_EQ(nullptr, NSClassFromString("NoSuchClass"));
  struct Object : objc_object {
    explicit Object(Class cls) : objc_object(cls) {}
  } object(cls);
  using Fn = int (*)(id, SEL, int);
  // For the argument 10 the two bodies give 11 and 20, so each result below tells which one ran.
  Fn one = [](id, SEL, int x) { return x + 1; };
  Fn two = [](id, SEL, int x) { return x * 2; };
  SEL a = sel_registerName("a:");
  SEL b = sel_registerName("b:");
  EXPECT_EQ(a, sel_registerName(std::string("a:").c_str()));
  EXPECT_TRUE(class_addMethod(cls, a, reinterpret_cast<IMP>(one), "i@:i"));
  // Adding to a selector the class already has is refused and leaves the first body in place: the
  // send below still gives 11, not 20.
  EXPECT_FALSE(class_addMethod(cls, a, reinterpret_cast<IMP>(two), "i@:i"));
  EXPECT_TRUE(class_addMethod(cls, b, reinterpret_cast<IMP>(two), "i@:i"));
  EXPECT_EQ(11, (objc_msgSend<int, int>(&object, a, 10)));
  method_exchangeImplementations(class_getInstanceMethod(cls, a),
                                 class_getInstanceMethod(cls, b));
  EXPECT_EQ(20, (objc_msgSend<int, int>(&object, a, 10)));
  EXPECT_EQ(11, (objc_msgSend<int, int>(&object, b, 10)));
  EXPECT_STREQ("i@:i", method_getTypeEncoding(class_getInstanceMethod(cls, a)));
  EXPECT_EQ(nullptr, class_getInstanceMethod(cls, sel_registerName("c:")));
  EXPECT_EQ(OBJC_SYNC_SUCCESS, objc_sync_enter(cls));
  EXPECT_EQ(OBJC_SYNC_SUCCESS, objc_sync_enter(cls));  // recursive
  objc_sync_exit(cls);
  objc_sync_exit(cls);
}

TEST(NuvelaAudioSessionScriptTest, MalformedScriptsAreRefusedWithTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"x volume 0.5", "line 1: bad time 'x'"},
      {"10 volume 0.5\n5 volume 0.1", "line 2: time goes back"},
      {"-1 volume 0.5", "line 1: bad time '-1'"},
      {"99999999999999999999 media-lost", "line 1: bad time"},
      {"0", "line 1: missing event"},
      {"0 explode", "line 1: explode is not an event"},
      {"0 volume 2", "line 1: volume expects a volume from 0 to 1"},
      {"0 volume nan", "line 1: volume expects"},
      {"0 volume", "line 1: volume expects"},
      {"0 route Speaker", "line 1: route expects"},
      {"0 call ringing", "line 1: call expects"},
      {"0 other-audio yes", "line 1: other-audio expects 0 or 1"},
      {"0 fail setMode:error: x", "line 1: fail expects"},
      {"0 fail setMode:error: 1 maybe", "line 1: fail expects"},
      {"0 media-lost now", "line 1: media-lost takes no arguments"},
      {"0 interruption-begin -3", "line 1: interruption-begin expects"},
      {"\n# fine\n\n0 active\n0 resign 1", "line 5: resign takes no arguments"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_EQ(nullptr, NuvelaAudioSessionScript::Parse(text, &error));
    EXPECT_EQ(0u, error.find(message)) << error;
  }
}

struct Heard {
  std::mutex mutex;
  std::vector<std::string> names;
  static void On(CFNotificationCenterRef, void* observer,
                 const std::string& name, const void*, const CFDictionary*) {
    Heard* heard = static_cast<Heard*>(observer);
    std::lock_guard<std::mutex> hold(heard->mutex);
    heard->names.push_back(name + "@" +
                           (std::this_thread::get_id() == heard->main ? "main"
                                                                      : "script"));
  }
  // Set when the object is built, so Heard must be created on the test's own thread for On to
  // label that thread main.
  std::thread::id main = std::this_thread::get_id();
};

TEST_F(AudioSessionStandInTest, ScriptPlaysFromItsOwnThread) {
  Heard heard;
  for (const char* name : {AVAudioSessionRouteChangeNotification,
                           AVAudioSessionInterruptionNotification}) {
    CFNotificationCenterAddObserver(
        CFNotificationCenterGetLocalCenter(), &heard, &Heard::On, name, nullptr,
        CFNotificationSuspensionBehaviorDeliverImmediately);
  }
  CTCallCenter calls;
  std::vector<std::string> states;
  calls.callEventHandler = [&states](const CTCall& call) {
    states.push_back(call.callState);
  };
  std::string error;
  auto script = NuvelaAudioSessionScript::Parse(
      "0 route MicrophoneWired Headphones 1\n"
      "5 volume 0.25\n"
      "5 other-audio 1\n"
      "10 interruption-begin 1\n"
      "10 call incoming\n"
      "20 fail setActive 7 noerror\n",
      &error);
  ASSERT_NE(nullptr, script) << error;
  script->Start();
  script->Wait();
  CFNotificationCenterRemoveEveryObserver(CFNotificationCenterGetLocalCenter(),
                                          &heard);
  EXPECT_EQ((std::vector<std::string>{
                "AVAudioSessionRouteChangeNotification@script",
                "AVAudioSessionInterruptionNotification@script"}),
            heard.names);
  EXPECT_EQ(std::vector<std::string>{CTCallStateIncoming}, states);
  EXPECT_EQ(AVAudioSessionPortHeadphones,
            session()->currentRoute()->outputs[0]->portType);
  EXPECT_EQ(0.25f, session()->outputVolume());
  EXPECT_TRUE(session()->isOtherAudioPlaying());
  NSError* failure = nullptr;
  // The script named setActive without its colons, and that must match setActive:error: here. With
  // noerror the call fails but failure stays null.
  EXPECT_FALSE(session()->setActive_error(true, &failure));
  EXPECT_EQ(nullptr, failure);
}

TEST_F(AudioSessionStandInTest, StoppedScriptEndsEarly) {
  auto script = NuvelaAudioSessionScript::Parse("3600000 media-lost", nullptr);
  ASSERT_NE(nullptr, script);
  script->Start();
  // The destructor wakes the wait for the step at 3600000 ms and joins the thread; the step is not
  // applied.
  script.reset();  // returns without waiting for the hour
  SUCCEED();
}

}  // namespace
