/*
 * Exercises AudioSystemApiIOS on top of the session fixture and records what its listener hears as
 * strings, so one vector comparison checks both content and order. Most tests share a hand-stepped
 * queue between the monitor and the API, which makes it visible what happens at once and what
 * waits for a posted task. The last test puts the API behind the safe wrapper on a real runner and
 * steps only the main queue by hand.
 */
#include "audio/engine2/audio_device2/ios/audio_system_api_ios.h"

#include <string>
#include <vector>

#include "audio/common/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_system_api_safe_wrapper.h"
#include "audio/engine2/audio_device2/ios/audio_route_manager.h"
#include "audio/engine2/audio_device2/ios/audio_session_manager.h"
#include "audio/engine2/audio_device2/test/ios_session_fixture.h"
#include "base/bind.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/core/thread_manager.h"

namespace nuvela {
namespace {

// Turns each callback into one line of text. A volume event without a device is written as "system
// 50", one with a device as "device 50".
class ApiListener : public AudioSystemApiListener {
 public:
  void OnDeviceVolumeChanged(const std::optional<AudioDeviceInfo>& device,
                             int32_t volume) override {
    events.push_back((device ? "device " : "system ") + std::to_string(volume));
  }
  void OnAudioSystemEvent(const AudioEventReason& reason) override {
    events.push_back(reason.ToString());
  }
  void OnSystemVolumeTypeChanged(int32_t type) override {
    events.push_back("type " + std::to_string(type));
  }
  void OnAudioRouteChanged(int32_t from, int32_t to) override {
    events.push_back("route " + std::to_string(from) + " " + std::to_string(to));
  }
  std::vector<std::string> events;
};

class AudioSystemApiIosTest : public test::IosSessionTest {
 protected:
  std::shared_ptr<AudioSystemApiIOS> Make() {
    return AudioSystemApiIOS::CreateWith(listener_, monitor_, queue_);
  }
  // Declared before monitor_, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<test::ManualDispatchQueue> queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  std::shared_ptr<AudioDeviceEventMonitor> monitor_ =
      AudioDeviceEventMonitor::Create(queue_);
  // The test holds the listener strongly and the API only weakly, so resetting this pointer is
  // enough to simulate a listener that went away.
  std::shared_ptr<ApiListener> listener_ = std::make_shared<ApiListener>();
};

TEST_F(AudioSystemApiIosTest, FixedAnswersAndVolumes) {
  auto api = Make();
  AudioDeviceInfo mic;
  // With value0 at 1 the record counts as a capture device; the default record below does not.
  // That decides between the fixed 100 and the session's 37.
  mic.value0 = 1;
  AudioDeviceInfo speaker;
  session()->SetOutputVolume(0.37f);
  EXPECT_EQ(100u, api->GetVolume(mic));
  EXPECT_EQ(37u, api->GetVolume(speaker));
  EXPECT_TRUE(api->GetHardwareGainEnabled(mic));
  EXPECT_FALSE(api->IsMute(speaker));
  EXPECT_TRUE(api->GetApplicationPlayMuteState(speaker));
  EXPECT_EQ(0u, api->GetApplicationPlayVolume(speaker));
  EXPECT_EQ(-1.0f, api->GetVolumeDB(speaker).max_db);
  EXPECT_FALSE(api->GetDeviceBoostInfo(mic).valid);
  // Forgets the session calls made so far, so the empty list below speaks only for the three
  // setters that follow.
  session()->ClearCalls();
  api->SetVolume(speaker, 10);
  api->Mute(speaker, true);
  api->SetPlayRouteEx(3);
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(listener_->events.empty());
}

TEST_F(AudioSystemApiIosTest, InitStartsTheMonitorAndForwardsEvents) {
  session()->SetOutputVolume(0.5f);
  auto api = Make();
  // The queue is not stepped before the check, so the first reports must reach the listener before
  // Init returns.
  api->Init();
  // The first check reports what it finds.
  EXPECT_EQ((std::vector<std::string>{"AudioDevice:other app stop playing(iOS)",
                                      "system 50"}),
            listener_->events);
  listener_->events.clear();
  api->OnOtherAudioPlayingChanged(true);
  api->OnOtherAudioPlayingChanged(false);
  // VoIP is expected as type 2 and media as type 1.
  api->OnSystemVolumeTypeChanged(true);
  api->OnSystemVolumeTypeChanged(false);
  EXPECT_EQ((std::vector<std::string>{
                "AudioDevice:other app start playing(iOS)",
                "AudioDevice:other app stop playing(iOS)", "type 2", "type 1"}),
            listener_->events);
  listener_.reset();
  api->OnSystemVolumeChanged(3);  // the listener is gone: dropped
}

TEST_F(AudioSystemApiIosTest, SessionCallsGoToTheManagers) {
  auto api = Make();
  // The session manager outlives the test, so the configuration opened here is closed again at the
  // end.
  AudioSessionManager::GetInstance()->BeginConfiguration(false, false);
  api->SetPlayRoute(kAudioRouteEarPhone);
  EXPECT_EQ(kAudioRouteEarPhone, api->GetCurrentPlayRoute());
  EXPECT_EQ(AVAudioSessionCategoryPlayAndRecord, session()->category());
  api->SetPreferredIOBufferDuration(0.005);
  EXPECT_EQ(0.005,
            AudioSessionManager::GetInstance()->requirements().io_buffer_duration);
  api->SetAudioCaptureDirection(2);
  // The direction is set through the session manager but read back from the route manager, which
  // shows that it was passed on.
  EXPECT_EQ(2, AudioRouteManager::GetInstance()->GetCaptureDirection());
  bool voip = false;
  SetVoipModeHandler([&voip](bool enabled) { voip = enabled; });
  api->SetVoipMode(true);
  EXPECT_TRUE(voip);
  // The handler holds a reference to the local voip, so it is removed before that variable goes
  // out of scope.
  SetVoipModeHandler(nullptr);
  AudioSessionManager::GetInstance()->EndConfiguration();
}

TEST_F(AudioSystemApiIosTest, CompatibleModeFollowsTheKeyOnTheRunner) {
  const std::string& key = IosAudioConfigKeys::GetInstance()
      .ios_enable_ios_avroute_picker_view_compatible_mode;
  SetKey(key, 1);
  auto api = Make();
  api->Init();
  // Init reads the key directly, so the mode is on without a queue step.
  EXPECT_TRUE(AudioRouteManager::GetInstance()->IsCompatibleMode());
  SetKey(key, 0);  // the observer posts to the runner
  EXPECT_TRUE(AudioRouteManager::GetInstance()->IsCompatibleMode());
  // Bounds the loop: a task that keeps posting itself fails the test at the 100th run instead of
  // hanging it.
  int guard = 0;
  while (queue_->RunNext())
    ASSERT_LT(++guard, 100);
  EXPECT_FALSE(AudioRouteManager::GetInstance()->IsCompatibleMode());
  api->OnConfigChanged("some.other.key");  // posts a task that does nothing
  // The key is filtered inside the task, not before posting, so even an unrelated key leaves one
  // task pending.
  EXPECT_EQ(1u, queue_->pending());
  queue_->RunNext();
  EXPECT_FALSE(AudioRouteManager::GetInstance()->IsCompatibleMode());
}

TEST_F(AudioSystemApiIosTest, SecondObjectReplacesHookAndListener) {
  auto first = Make();
  std::shared_ptr<AudioSessionHook> first_hook =
      AudioSessionManager::GetInstance()->hook();
  auto other = std::make_shared<ApiListener>();
  // Both objects use the same session manager; creating the second one takes over its hook and
  // listener while the first is still alive.
  auto second = AudioSystemApiIOS::CreateWith(other, monitor_, queue_);
  EXPECT_NE(first_hook, AudioSessionManager::GetInstance()->hook());
  AudioSessionManager::GetInstance()->BeginConfiguration(false, false);
  // The route change from -1 to 0 must reach only the newer listener.
  EXPECT_TRUE(listener_->events.empty());
  EXPECT_EQ(std::vector<std::string>{"route -1 0"}, other->events);
  AudioSessionManager::GetInstance()->EndConfiguration();
}

TEST_F(AudioSystemApiIosTest, BehindTheSafeWrapper) {
  std::shared_ptr<DispatchQueue> runner = GetDispatchQueue(100, -1, {});
  auto main = std::make_shared<test::ManualDispatchQueue>();
  AudioSystemApiSafeWrapper::Settings settings;
  settings.device_queue = runner;
  settings.main_queue = main;
  // The wrapper hands in its own listener, so events pass through the wrapper before they reach
  // the ApiListener added below.
  settings.factory = [this, runner](std::weak_ptr<AudioSystemApiListener> l) {
    return std::static_pointer_cast<AudioSystemApi>(
        AudioSystemApiIOS::CreateWith(l, monitor_, runner));
  };
  auto wrapper = AudioSystemApiSafeWrapper::Create(std::move(settings));
  auto listener = std::make_shared<ApiListener>();
  wrapper->AddListener(listener.get());
  // Set before Init, so the monitor's first check reports "start playing" here, where the earlier
  // test got "stop playing".
  session()->SetOtherAudioPlaying(true);
  wrapper->Init();
  EXPECT_EQ(kAudioRouteSpeakerPhone, wrapper->GetCurrentPlayRoute());
  // Without a current capture device the API answers for the empty record.
  EXPECT_EQ(50u, wrapper->GetVolume(1));
  AudioDeviceInfo mic;
  mic.id = "mic";
  mic.value0 = 1;
  wrapper->SetCurrentDevice(mic);
  // The same call now finds the microphone as current device and takes the capture branch, hence
  // 100 instead of 50.
  EXPECT_EQ(100u, wrapper->GetVolume(1));
  int guard = 0;
  // The wrapper delivers its events on the main queue, so the listener hears nothing until these
  // tasks are run.
  while (main->RunNext())
    ASSERT_LT(++guard, 100);
  EXPECT_EQ((std::vector<std::string>{"AudioDevice:other app start playing(iOS)",
                                      "system 50"}),
            listener->events);
  // The listener was added as a raw pointer, so it is removed before its owner goes out of scope.
  wrapper->RemoveListener(listener.get());
  // Waits until the runner has got through an empty task, before the test's locals are destroyed.
  test::RunAndWait(runner.get(), base::BindOnce([] {}));
}

}  // namespace
}  // namespace nuvela
