/*
 * Runs the shared AudioSessionManager against a test session and checks what it derives, which
 * platform calls it makes and what it leaves behind. A test chooses the device model, system
 * version and configuration keys, starts a configuration, may then request a route, and reads back
 * the session's settings, its recorded calls, the log and the route pairs a listener collected.
 * Setup order matters: keys and device go in before the call that depends on them, and recorded
 * calls are cleared after setup so that counts cover the step under test. Because the manager is a
 * singleton, table loops reset it or end the configuration before the next row.
 */
#include "audio/engine2/audio_device2/ios/audio_session_manager.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio/common/audio_config_keys.h"
#include "audio/engine2/audio_device2/ios/audio_device_event_monitor.h"
#include "audio/engine2/audio_device2/ios/audio_route_manager.h"
#include "audio/engine2/audio_device2/test/ios_session_fixture.h"
#include "base/bind.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/core/thread_manager.h"
#include "platform/core_foundation/cf_notification_center.h"

namespace nuvela {
namespace {

// Keeps each notification as a (from, to) pair in arrival order, so a test can compare the whole
// history and catch an extra or repeated notification as well as a missing one.
class RouteListener : public AudioSystemApiListener {
 public:
  void OnAudioRouteChanged(int32_t from, int32_t to) override {
    changes.push_back({from, to});
  }
  std::vector<std::pair<int32_t, int32_t>> changes;
};

class AudioSessionManagerTest : public test::IosSessionTest {
 protected:
  // The member initializer of listener_ has run by the time this body executes, so the manager
  // receives a live object. It takes a weak_ptr, which leaves the fixture as the owner and lets
  // the registration expire with it.
  AudioSessionManagerTest() { manager()->SetListener(listener_); }

  AudioSessionManager* manager() { return AudioSessionManager::GetInstance(); }
  const IosAudioConfigKeys& keys() { return IosAudioConfigKeys::GetInstance(); }

  std::shared_ptr<RouteListener> listener_ = std::make_shared<RouteListener>();
};

// Checks the derivation by itself: the requirements are planted and DeriveConfig is called without
// BeginConfiguration, so a wrong row points at the decision logic and not at the way settings are
// applied.
TEST_F(AudioSessionManagerTest, DerivedConfigurationTable) {
  struct DeriveCase {
    const char* name;
    const char* model;
    const char* os;
    bool record;
    bool voip;
    // 0 is the speaker, 1 the earpiece and 3 Bluetooth.
    int32_t route;
    // Requested buffer duration in seconds, before the factor and the device, route and VoIP rules
    // act on it. The expected result is in buffer.
    double base;
    int32_t factor;  // 0: key unset
    bool a2dp;
    // Value of the disable-bitflags key. Bit 0 (value 1) drops option 0x80 on the iPad row; bit 3
    // (value 8) yields both Bluetooth options although the A2DP preference is off.
    uint64_t bits;
    const char* category;
    const char* mode;
    uint64_t options;
    double rate;
    double buffer;
    // Expected for input and output alike: 1 in the VoIP rows, 2 in the others.
    int64_t channels;
  };
  const char* const kPlayback = AVAudioSessionCategoryPlayback;
  const char* const kPlayRec = AVAudioSessionCategoryPlayAndRecord;
  const char* const kDefault = AVAudioSessionModeDefault;
  const char* const kVoice = AVAudioSessionModeVoiceChat;
  // Options are sums of AVAudioSession bits: 0x1 MixWithOthers, 0x4 AllowBluetooth, 0x8
  // DefaultToSpeaker, 0x20 AllowBluetoothA2DP, 0x40 AllowAirPlay. Recording on the speaker gives
  // 0x1 + 0x4 + 0x8 + 0x40 = 0x4D; the earpiece loses 0x8 and gives 0x45; preferring A2DP swaps
  // 0x4 for 0x20 and gives 0x61. On iOS 9.3 the last two bits do not exist yet, hence 0xD. Several
  // rows come in pairs around a boundary, such as 14.5 against 14.4, so moving a version check
  // breaks one of them.
  const DeriveCase cases[] = {
      {"playout only", "iPhone14,2", "17.0", false, false, 0, 0.01, 0, false,
       0, kPlayback, kDefault, 0x1, 48000, 0.01, 2},
      {"ipad on 14.5", "iPad13,1", "14.5", false, false, 0, 0.01, 0, false, 0,
       kPlayback, kDefault, 0x81, 48000, 0.01, 2},
      {"ipad on 14.5, bit 0", "iPad13,1", "14.5", false, false, 0, 0.01, 0,
       false, 1, kPlayback, kDefault, 0x1, 48000, 0.01, 2},
      {"ipad on 14.4", "iPad13,1", "14.4", false, false, 0, 0.01, 0, false, 0,
       kPlayback, kDefault, 0x1, 48000, 0.01, 2},
      {"recording on speaker", "iPhone14,2", "17.0", true, false, 0, 0.01, 0,
       false, 0, kPlayRec, kDefault, 0x4D, 48000, 0.01, 2},
      {"voip", "iPhone14,2", "17.0", true, true, 0, 0.01, 0, false, 0,
       kPlayRec, kVoice, 0xD, 48000, 0.02, 1},
      {"earpiece", "iPhone14,2", "17.0", false, false, 1, 0.01, 0, false, 0,
       kPlayRec, kDefault, 0x45, 48000, 0.01, 2},
      {"a2dp", "iPhone14,2", "17.0", true, false, 1, 0.01, 0, true, 0,
       kPlayRec, kDefault, 0x61, 48000, 0.01, 2},
      {"bit 3", "iPhone14,2", "17.0", true, false, 1, 0.01, 0, false, 8,
       kPlayRec, kDefault, 0x65, 48000, 0.01, 2},
      {"base 0.02", "iPhone14,2", "17.0", false, false, 0, 0.02, 0, false, 0,
       kPlayback, kDefault, 0x1, 48000, 0.01, 2},
      {"factor 3, base 0.005", "iPhone14,2", "17.0", false, false, 0, 0.005,
       3, false, 0, kPlayback, kDefault, 0x1, 48000, 0.015, 2},
      {"factor 9 counts as 1", "iPhone14,2", "17.0", false, false, 0, 0.01, 9,
       false, 0, kPlayback, kDefault, 0x1, 48000, 0.01, 2},
      {"old device", "iPhone8,4", "17.0", false, false, 0, 0.01, 0, false, 0,
       kPlayback, kDefault, 0x1, 48000, 0.02, 2},
      {"old device voip", "iPhone8,4", "17.0", true, true, 0, 0.01, 0, false,
       0, kPlayRec, kVoice, 0xD, 48000, 0.02, 1},
      {"bluetooth caps", "iPhone8,4", "17.0", true, true, 3, 0.01, 0, false, 0,
       kPlayRec, kVoice, 0x5, 48000, 0.01, 1},
      {"bluetooth 13.5", "iPhone14,2", "13.5", false, false, 3, 0.01, 0,
       false, 0, kPlayback, kDefault, 0x1, 16000, 0.01, 2},
      {"bluetooth 16.4", "iPhone14,2", "16.4", false, false, 3, 0.01, 0,
       false, 0, kPlayback, kDefault, 0x1, 48000, 0.016, 2},
      {"ios 9 recording", "iPhone8,4", "9.3", true, false, 0, 0.01, 0, true,
       0, kPlayRec, kDefault, 0xD, 48000, 0.02, 2},
      {"nan buffer", "iPhone14,2", "17.0", false, false, 0, std::nan(""), 0,
       false, 0, kPlayback, kDefault, 0x1, 48000, 0.01, 2},
      {"huge buffer", "iPhone14,2", "17.0", true, true, 0, 1e9, 0, false, 0,
       kPlayRec, kVoice, 0xD, 48000, 0.01, 1},
  };
  const std::string& factor_key =
      AudioConfigKeys::GetInstance().iobuffer_duration_factor;
  for (const DeriveCase& c : cases) {
    SCOPED_TRACE(c.name);
    UseDevice(c.model, c.os);
    // A row with factor 0 writes 1 explicitly. Otherwise the value of an earlier row would carry
    // over, for example the 9 into the "old device" row.
    SetKey(factor_key, c.factor == 0 ? 1 : c.factor);
    SetKey(keys().ios_audio_device_advanced_options_disable_bitflags, c.bits);
    // The reset has to come before the setters, since it returns the requirements to their initial
    // state and would wipe what they stored.
    manager()->ResetForTesting();
    manager()->SetPreferredIOBufferDuration(c.base);
    manager()->SetBluetoothA2dpEnabled(c.a2dp);
    manager()->SetPlayRoute(c.route);  // not configured: only remembered
    AudioRouteManager::GetInstance()->ResetForTesting();
    // The requirement keeps the route; the derivation reads it.
    const_cast<SessionRequirements&>(manager()->requirements()).output_route =
        c.route;
    // Recording and VoIP normally arrive as arguments of BeginConfiguration, which would also
    // touch the session. Writing through the const reference avoids that, and is well defined
    // because the manager's requirements member is not itself const.
    const_cast<SessionRequirements&>(manager()->requirements()).record_enabled =
        c.record;
    const_cast<SessionRequirements&>(manager()->requirements()).voip_mode =
        c.voip;
    const AudioSessionConfig config = manager()->DeriveConfig();
    EXPECT_EQ(c.category, config.category);
    EXPECT_EQ(c.mode, config.mode);
    EXPECT_EQ(c.options, config.options);
    EXPECT_EQ(c.rate, config.sample_rate);
    // Compared with a tolerance because the duration can be a product: 0.005 * 3 need not equal
    // the literal 0.015 to the last bit.
    EXPECT_NEAR(c.buffer, config.io_buffer_duration, 1e-12);
    EXPECT_EQ(c.channels, config.input_channels);
    EXPECT_EQ(c.channels, config.output_channels);
  }
}

// The same playout-only request gives Playback when the key is off. Ambient is the category that
// obeys the ring/silent switch, which is what this key asks for.
TEST_F(AudioSessionManagerTest, PhysicalMuteKeyGivesAmbient) {
  SetKey(keys().ios_enable_physical_mute_button_control_play_volume, 1);
  manager()->BeginConfiguration(false, false);
  EXPECT_EQ(AVAudioSessionCategoryAmbient, session()->category());
}

TEST_F(AudioSessionManagerTest, BeginAppliesAndEndRestoresTheAppsSettings) {
  // Stands for the application's own settings. Category, mode and options all differ from what
  // playout derives, so the checks after the end can tell restored values from leftovers.
  session()->SetCategoryForTesting(AVAudioSessionCategoryRecord,
                                   AVAudioSessionModeVoiceChat, 0x2);
  session()->ClearCalls();
  test::LogCapture log;
  EXPECT_EQ(0, manager()->BeginConfiguration(false, false).code);
  EXPECT_EQ(AVAudioSessionCategoryPlayback, session()->category());
  EXPECT_EQ(AVAudioSessionModeDefault, session()->mode());
  EXPECT_EQ(0x1u, session()->categoryOptions());
  EXPECT_TRUE(session()->isActive());
  EXPECT_EQ(0.01, session()->preferredIOBufferDuration());
  // The whole list is compared, which fixes the order (category, buffer duration, activation) and
  // also proves that no sample rate or port override call is made here.
  EXPECT_EQ((std::vector<std::string>{
                "setCategory:mode:options:error: AVAudioSessionCategoryPlayback "
                "AVAudioSessionModeDefault 1",
                "setPreferredIOBufferDuration:error: 0.010000",
                "setActive 1 0"}),
            Calls());
  EXPECT_EQ(1, log.Count("AudioSessionManager begin configuration: category: "
                         "preferred=AVAudioSessionCategoryPlayback actual="
                         "AVAudioSessionCategoryPlayback"));
  EXPECT_EQ(0, manager()->EndConfiguration().code);
  EXPECT_FALSE(session()->isActive());
  EXPECT_EQ(AVAudioSessionCategoryRecord, session()->category());
  EXPECT_EQ(AVAudioSessionModeVoiceChat, session()->mode());
  EXPECT_EQ(0x2u, session()->categoryOptions());
  EXPECT_FALSE(manager()->configured());
}

// The category call is skipped when category, mode and options already match the derived ones,
// while the buffer duration is still requested.
TEST_F(AudioSessionManagerTest, SettingsInForceMakeNoCategoryCall) {
  session()->SetCategoryForTesting(AVAudioSessionCategoryPlayback,
                                   AVAudioSessionModeDefault, 0x1);
  session()->ClearCalls();
  manager()->BeginConfiguration(false, false);
  EXPECT_TRUE(CallsOf("setCategory").empty());
  EXPECT_EQ(1u, CallsOf("setPreferredIOBufferDuration").size());
  EXPECT_TRUE(CallsOf("setPreferredSampleRate").empty());  // 48000 already
}

// Activation moves ahead of the category call when VoIP, iOS 18 and bit 2 (value 4) of the key
// come together. The second row takes away the version and the third the bit, and each falls back
// to the usual order.
TEST_F(AudioSessionManagerTest, VoipOnIos18WithBitTwoActivatesFirst) {
  struct OrderCase {
    const char* os;
    uint64_t bits;
    bool first;
  };
  const OrderCase cases[] = {
      {"18.0", 4, true}, {"17.5", 4, false}, {"18.0", 0, false}};
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.os);
    UseDevice("iPhone14,2", c.os);
    SetKey(keys().ios_audio_device_advanced_options_disable_bitflags, c.bits);
    session()->ResetForTesting();
    manager()->BeginConfiguration(true, true);
    const std::vector<std::string> calls = Calls();
    // Fatal on purpose: calls[0] below would read past the end of an empty list.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(c.first, calls[0] == "setActive 1 0");
    EXPECT_EQ(AVAudioSessionModeVoiceChat, session()->mode());
    // Ends the configuration so that the next row starts from an unconfigured manager.
    manager()->EndConfiguration();
  }
}

// The combined category, mode and options call needs iOS 10. On 9.3 the mode therefore travels in
// a separate call, and the session must still end up with the same VoIP settings, 0xD and
// VoiceChat.
TEST_F(AudioSessionManagerTest, OldSystemTakesThreeSteps) {
  UseDevice("iPhone8,4", "9.3");
  session()->ClearCalls();
  manager()->BeginConfiguration(true, true);
  EXPECT_TRUE(CallsOf("setCategory:mode:options").empty());
  EXPECT_EQ(1u, CallsOf("setCategory:withOptions:error:").size());
  EXPECT_EQ(1u, CallsOf("setMode:error:").size());
  EXPECT_EQ(AVAudioSessionModeVoiceChat, session()->mode());
  EXPECT_EQ(0xDu, session()->categoryOptions());
}

TEST_F(AudioSessionManagerTest, HookMarkSpansTheConfiguration) {
  manager()->InstallHook();
  EXPECT_FALSE(VoxCore_NuvelaAudioSessionHookImpl::sessionStarted());
  manager()->BeginConfiguration(false, false);
  EXPECT_TRUE(VoxCore_NuvelaAudioSessionHookImpl::sessionStarted());
  manager()->EndConfiguration();
  EXPECT_FALSE(VoxCore_NuvelaAudioSessionHookImpl::sessionStarted());
}

// Key 0 puts the application's settings back, 1 leaves the engine's, and 2 to 6 select a fixed
// category. Values outside that range, 7 and -3 here, behave like 1. Options tell similar rows
// apart: key 0 and key 5 both end in Record, but the first with the saved 0x2 and the second with
// 0. Key 4 keeps 0x1 because Playback is already in force.
TEST_F(AudioSessionManagerTest, RestoreKeyTable) {
  struct RestoreCase {
    int32_t key;
    const char* category;  // after the end
    uint64_t options;
  };
  const RestoreCase cases[] = {
      {0, AVAudioSessionCategoryRecord, 0x2},
      {1, AVAudioSessionCategoryPlayback, 0x1},
      {2, AVAudioSessionCategoryAmbient, 0},
      {3, AVAudioSessionCategorySoloAmbient, 0},
      {4, AVAudioSessionCategoryPlayback, 0x1},  // already Playback
      {5, AVAudioSessionCategoryRecord, 0},
      {6, AVAudioSessionCategoryPlayAndRecord, 0},
      {7, AVAudioSessionCategoryPlayback, 0x1},
      {-3, AVAudioSessionCategoryPlayback, 0x1},
  };
  for (const RestoreCase& c : cases) {
    SCOPED_TRACE(c.key);
    SetKey(keys().ios_disable_restore_audio_session_category_on_stop, c.key);
    session()->SetCategoryForTesting(AVAudioSessionCategoryRecord,
                                     AVAudioSessionModeDefault, 0x2);
    manager()->BeginConfiguration(false, false);
    EXPECT_EQ(0, manager()->EndConfiguration().code);
    EXPECT_EQ(c.category, session()->category());
    EXPECT_EQ(c.options, session()->categoryOptions());
  }
}

TEST_F(AudioSessionManagerTest, FailedRestoreReportsCodeAndMessage) {
  session()->SetCategoryForTesting(AVAudioSessionCategoryRecord,
                                   AVAudioSessionModeDefault, 0x2);
  manager()->BeginConfiguration(false, false);
  // Armed after BeginConfiguration, which uses the same selector and would otherwise take the
  // failure meant for the restore.
  session()->FailNext("setCategory:mode:options:error:", 560557684, true);
  const AudioApiResult result = manager()->EndConfiguration();
  EXPECT_EQ(560557684, result.code);
  EXPECT_EQ("set audio session cateogry mode options failed", result.message);
  // A failed restore still ends the configuration, so a later begin starts afresh.
  EXPECT_FALSE(manager()->configured());
  // The saved settings went with the failed restore.
  SetKey(keys().ios_disable_restore_audio_session_category_on_stop, 0);
  session()->ClearCalls();
  manager()->BeginConfiguration(false, false);
  manager()->EndConfiguration();
  // The failed restore left the session in Playback, so the second begin saves Playback and the
  // end returns to it. Seeing Record here would mean that the first saved settings had survived.
  EXPECT_EQ(AVAudioSessionCategoryPlayback, session()->category());
}

// The first configuration reports a route even though nothing switched, with -1 as the previous
// route. The second begin on the same route must stay silent.
TEST_F(AudioSessionManagerTest, FirstConfigurationNotifiesTheRoute) {
  manager()->BeginConfiguration(false, false);
  EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{-1, 0}}),
            listener_->changes);
  manager()->EndConfiguration();
  manager()->BeginConfiguration(false, false);
  EXPECT_EQ(1u, listener_->changes.size());  // nothing changed, nothing pending
}

// Playback cannot reach the earpiece, so the request has to move the session to PlayAndRecord and
// clear the port override. Returning to the speaker sets the override to Speaker.
TEST_F(AudioSessionManagerTest, EarpieceRequestOnTheSpeaker) {
  manager()->BeginConfiguration(false, false);
  listener_->changes.clear();
  session()->ClearCalls();
  test::LogCapture log;
  manager()->SetPlayRoute(kAudioRouteEarPhone);
  EXPECT_EQ(AVAudioSessionCategoryPlayAndRecord, session()->category());
  EXPECT_EQ(AVAudioSessionPortOverrideNone, session()->portOverride());
  // Beginning a playout-only configuration makes no override call, so this count, and not the None
  // state alone, shows that the request issued one.
  EXPECT_EQ(1u, CallsOf("overrideOutputAudioPort:error: 0").size());
  EXPECT_TRUE(manager()->GetLastOutputRouteSwitchTime().has_value());
  EXPECT_EQ(1, log.Count("Audio output route switch from kSpeakerPhone to "
                         "kEarPhone"));
  EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{0, 1}}),
            listener_->changes);
  EXPECT_EQ(kAudioRouteEarPhone, GetCurrentOutputRoute());
  // And back to the speaker.
  manager()->SetPlayRoute(kAudioRouteSpeakerPhone);
  EXPECT_EQ(AVAudioSessionPortOverrideSpeaker, session()->portOverride());
  EXPECT_EQ(kAudioRouteSpeakerPhone, GetCurrentOutputRoute());
}

// An attached headset wins over a speaker request: no override is made, and the listener hears of
// route 2, the one in use, instead of the requested 0.
TEST_F(AudioSessionManagerTest, SpeakerRequestOnAHeadsetMakesNoOverride) {
  SetRoute(AVAudioSessionPortHeadsetMic, AVAudioSessionPortHeadphones);
  manager()->BeginConfiguration(false, false);
  listener_->changes.clear();
  session()->ClearCalls();
  manager()->SetPlayRoute(kAudioRouteSpeakerPhone);
  EXPECT_TRUE(CallsOf("overrideOutputAudioPort").empty());
  EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{-1, 2}}),
            listener_->changes);
}

TEST_F(AudioSessionManagerTest, NothingSwitchesWhileInterrupted) {
  std::shared_ptr<AudioDeviceEventMonitor> monitor =
      AudioDeviceEventMonitor::GetInstance();
  monitor->Start();
  manager()->BeginConfiguration(false, false);
  CFDictionary began{{AVAudioSessionInterruptionTypeKey, CFNumber(1)}};
  CFNotificationCenterPostNotification(CFNotificationCenterGetLocalCenter(),
                                       AVAudioSessionInterruptionNotification,
                                       nullptr, &began, true);
  // An empty task run on the audio device runner acts as a barrier: work the notification queued
  // there has finished before the state is checked.
  test::RunAndWait(GetDispatchQueue(100, -1, {}).get(), base::BindOnce([] {}));
  ASSERT_TRUE(monitor->IsInterrupted());
  session()->ClearCalls();
  manager()->SetPlayRoute(kAudioRouteEarPhone);
  EXPECT_TRUE(CallsOf("overrideOutputAudioPort").empty());
  // The request is remembered although nothing was switched, so the wanted route is not lost
  // during the interruption.
  EXPECT_EQ(kAudioRouteEarPhone, manager()->requirements().output_route);
  // The monitor is a shared instance, so an interruption left set would keep later tests from
  // switching routes.
  monitor->ClearInterrupted();
}

// The stored requirement still has its default, the speaker, yet the effective route is the
// earpiece that the system reports. Without compatible mode, recording on the speaker derives
// 0x4D, which contains DefaultToSpeaker.
TEST_F(AudioSessionManagerTest, CompatibleModeFollowsTheSystemRoute) {
  manager()->SetAvRoutePickerCompatibleMode(true);
  SetRoute(AVAudioSessionPortBuiltInMic, AVAudioSessionPortBuiltInReceiver);
  manager()->BeginConfiguration(true, false);
  EXPECT_EQ(kAudioRouteEarPhone,
            AudioRouteManager::GetInstance()->GetEffectiveOutputRoute());
  // No DefaultToSpeaker under compatible mode.
  EXPECT_EQ(0u, session()->categoryOptions() &
                    AVAudioSessionCategoryOptionDefaultToSpeaker);
}

TEST_F(AudioSessionManagerTest, VolumeTypeNotificationOnVoipChange) {
  struct Seen {
    // The notification center takes a plain function pointer, so the callback is static and gets
    // the result vector back through the observer argument.
    static void On(CFNotificationCenterRef, void* observer,
                   const std::string&, const void*,
                   const CFDictionary* info) {
      static_cast<std::vector<int64_t>*>(observer)->push_back(
          *info->at("kAudioSessionSystemVolumeTypeKey").number);
    }
  };
  std::vector<int64_t> seen;
  CFNotificationCenterAddObserver(
      CFNotificationCenterGetLocalCenter(), &seen, &Seen::On,
      "kAudioSessionSystemVolumeTypeChangedNotification", nullptr,
      CFNotificationSuspensionBehaviorDeliverImmediately);
  manager()->BeginConfiguration(true, true);
  manager()->EndConfiguration();
  // The center holds the address of a local vector, so the observer must be gone before this
  // function returns.
  CFNotificationCenterRemoveEveryObserver(CFNotificationCenterGetLocalCenter(),
                                          &seen);
  // 1 is sent on entering the VoIP session and 0 on leaving it. The exact comparison also rules
  // out repeats.
  EXPECT_EQ((std::vector<int64_t>{1, 0}), seen);
}

}  // namespace
}  // namespace nuvela
