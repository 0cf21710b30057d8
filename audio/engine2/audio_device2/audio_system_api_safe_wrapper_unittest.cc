/*
 * Runs the safe wrapper against a scripted platform API that records its calls as text, and
 * compares those texts with what each test expects. Setters travel from the test thread through
 * the wrapper's cache to a real device runner, so a test calls FlushDevice before it reads what
 * they did. Events travel the other way, from the API's listener to a manual main queue that moves
 * only when the test steps it. The fixture builds the wrapper without calling Init, so that each
 * test chooses when and on which thread this happens.
 */
#include "audio/engine2/audio_device2/audio_system_api_safe_wrapper.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/test/scripted_audio_system_api.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/core/thread_manager.h"

namespace nuvela {
namespace {

// The direction picks the slot that the first argument of SetVolume, Mute and their getters
// addresses: a device made with 0 answers to SetVolume(0, ...), one made with 1 to Mute(1, ...).
AudioDeviceInfo Device(const std::string& id, int32_t direction) {
  AudioDeviceInfo device;
  device.id = id;
  device.value0 = direction;
  return device;
}

// Flattens each event into one line so that kind, order and arguments are compared in a single
// vector. A missing device is written as "-", and a flag as 0 or 1, so a mute report without a
// device becomes "mute - 1".
class EventListener : public AudioSystemApiListener {
 public:
  void OnDeviceVolumeChanged(const std::optional<AudioDeviceInfo>& device,
                             int32_t volume) override {
    events.push_back("volume " + (device ? device->id : std::string("-")) +
                     " " + std::to_string(volume));
  }
  void OnDeviceMuteChanged(const std::optional<AudioDeviceInfo>& device,
                           bool mute) override {
    events.push_back("mute " + (device ? device->id : std::string("-")) + " " +
                     std::to_string(mute));
  }
  void OnAudioRouteChanged(int32_t from, int32_t to) override {
    events.push_back("route " + std::to_string(from) + " " +
                     std::to_string(to));
  }
  void OnDeviceParameterChanged(const AudioDeviceInfo& device,
                                int32_t value) override {
    events.push_back("param " + device.id + " " + std::to_string(value));
  }
  std::vector<std::string> events;
};

// The queues and the API have default initializers, so they exist before the constructor body
// hands them to the wrapper. The listener is declared last and is therefore destroyed first, which
// is why the destructor has to unregister it by hand.
class SafeWrapperTest : public ::testing::Test {
 protected:
  SafeWrapperTest() {
    AudioSystemApiSafeWrapper::Settings settings;
    settings.device_queue = device_queue_;
    settings.main_queue = main_queue_;
    settings.factory = api_->Factory();
    wrapper_ = AudioSystemApiSafeWrapper::Create(std::move(settings));
    wrapper_->AddListener(&listener_);
  }
  ~SafeWrapperTest() override {
    FlushDevice();
    wrapper_->RemoveListener(&listener_);
  }
  // Posts an empty closure behind the work already queued and waits for it; as the runner keeps
  // posting order, all earlier setters have finished on return.
  void FlushDevice() {
    test::RunAndWait(device_queue_.get(), base::BindOnce([] {}));
  }
  void RunMain() {
    // Bounds the loop, so that a task which keeps posting itself fails the test at the 1000th step
    // instead of hanging it.
    int guard = 0;
    while (main_queue_->RunNext())
      ASSERT_LT(++guard, 1000);
  }

  std::shared_ptr<DispatchQueue> device_queue_ = GetDispatchQueue(100, -1, {});
  std::shared_ptr<test::ManualDispatchQueue> main_queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  std::shared_ptr<test::ScriptedAudioSystemApi> api_ =
      std::make_shared<test::ScriptedAudioSystemApi>();
  std::shared_ptr<AudioSystemApiSafeWrapper> wrapper_;
  EventListener listener_;
};

TEST_F(SafeWrapperTest, BeforeInitRouteIsUnknownAndNothingReachesTheApi) {
  EXPECT_EQ(kAudioRouteUnknown, wrapper_->GetCurrentPlayRoute());
  wrapper_->SetPlayRoute(kAudioRouteEarPhone);
  FlushDevice();
  EXPECT_TRUE(api_->calls().empty());
  wrapper_->Init();
  // The single entry shows two things: the route set before Init is not replayed afterwards, and
  // Init has finished on return, since no flush comes between.
  EXPECT_EQ(std::vector<std::string>{"Init"}, api_->calls());
  // The route is changed in the script without any event, so the getter can only find it by asking
  // the API.
  api_->route = kAudioRouteWiredHeadset;
  EXPECT_EQ(kAudioRouteWiredHeadset, wrapper_->GetCurrentPlayRoute());
}

// A wait for a task posted to the runner it already occupies would never end, so a failure here
// would show as a hang.
TEST_F(SafeWrapperTest, InitOnTheDeviceRunnerRunsInline) {
  test::RunAndWait(device_queue_.get(),
                   base::BindOnce(&AudioSystemApiSafeWrapper::Init, wrapper_));
  EXPECT_EQ(std::vector<std::string>{"Init"}, api_->calls());
}

TEST_F(SafeWrapperTest, SettersRunInPostingOrderWithoutMakingTheCallerWait) {
  wrapper_->Init();
  const AudioDeviceInfo speaker = Device("spk", 0);
  const AudioDeviceInfo mic = Device("mic", 1);
  wrapper_->SetCurrentDevice(speaker);
  wrapper_->SetCurrentDevice(mic);
  FlushDevice();
  // Drops the calls made by Init and the device changes, so that the final comparison starts with
  // the first setter.
  api_->ClearCalls();

  // Hold the device runner inside the first setter.
  base::WaitableEvent entered(base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED);
  base::WaitableEvent release(base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED);
  // The hook holds both events by reference, so the runner has to be released and flushed before
  // the test body ends.
  api_->on_set_volume = [&] {
    entered.Signal();
    release.Wait();
  };
  wrapper_->SetVolume(0, 30);
  entered.Wait();
  // The runner is busy; the caller goes on and the cache answers at once.
  wrapper_->Mute(1, true);
  wrapper_->SetVoipMode(true);
  wrapper_->SetPlayRoute(kAudioRouteEarPhone);
  wrapper_->SetDeviceBoostLevel(std::nullopt, 2.5f);
  wrapper_->SetApplicationPlayVolume(61);
  EXPECT_EQ(30u, wrapper_->GetVolume(0));
  EXPECT_TRUE(wrapper_->IsMute(1));
  // A step that was not given reads back from the cache as -1, while the API still receives it as
  // absent, shown as "none" below.
  EXPECT_EQ(-1.0f, wrapper_->GetDeviceBoostInfo().step);
  EXPECT_EQ(2.5f, wrapper_->GetDeviceBoostInfo().current);
  EXPECT_EQ(61u, wrapper_->GetApplicationPlayVolume());
  release.Signal();
  FlushDevice();
  EXPECT_EQ((std::vector<std::string>{
                "SetVolume dev=spk 30", "Mute dev=mic 1", "SetVoipMode 1",
                "SetPlayRoute 1", "SetDeviceBoostLevel dev=mic none 2.500000",
                "SetApplicationPlayVolume dev=spk 61"}),
            api_->calls());
}

// A platform call that holds the device runner past 5 s is reported with
// its cost; a quick one is not. The slow call really takes that long: the
// report measures the wall clock.
TEST_F(SafeWrapperTest, SetterOverFiveSecondsLogsItsCost) {
  wrapper_->Init();
  wrapper_->SetCurrentDevice(Device("spk", 0));
  FlushDevice();
  test::LogCapture log;
  wrapper_->SetVolume(0, 20);
  FlushDevice();
  EXPECT_EQ(0, log.Count("timeout, threshold(ms): 5000"));

  api_->on_set_volume = [] {
    const base::TimeTicks start = base::TimeTicks::Now();
    // Leaves only after more than 5001 ms, so a cost cut down to whole milliseconds is still at
    // least 5001.
    while (base::TimeTicks::Now() - start <= base::TimeDelta::FromMilliseconds(5001))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  wrapper_->SetVolume(0, 30);
  FlushDevice();
  const std::vector<std::string> lines = log.lines();
  int reports = 0;
  for (const std::string& line : lines) {
    const size_t at = line.find("timeout, threshold(ms): 5000 cost(ms):");
    if (at == std::string::npos)
      continue;
    ++reports;
    // The searched text is 38 characters long, so the number starts right behind it; stol skips
    // leading blanks and stops at the first character that is no digit.
    const long cost = std::stol(line.substr(at + 38));
    EXPECT_GE(cost, 5001) << line;
  }
  EXPECT_EQ(1, reports);
}

TEST_F(SafeWrapperTest, CurrentDeviceIsAttachedAndCacheRefreshedFromTheApi) {
  wrapper_->Init();
  // Set before the device change, because the refresh reads them at that moment and the getters
  // below answer from it.
  api_->volume = 42;
  api_->mute = true;
  wrapper_->SetCurrentDevice(Device("spk", 0));
  EXPECT_EQ(42u, wrapper_->GetVolume(0));
  EXPECT_TRUE(wrapper_->IsMute(0));
  wrapper_->SetCurrentDevice(Device("spk2", 0));
  FlushDevice();
  // The getters of the refresh ran on this thread meanwhile: only the
  // runner's calls are compared.
  std::vector<std::string> attach_calls;
  for (const std::string& call : api_->calls()) {
    // The shared tail of "AttachDevice" and "DetachDevice" matches both names with one search.
    if (call.find("tachDevice") != std::string::npos)
      attach_calls.push_back(call);
  }
  // The first change also detaches, with an empty id, because no device was current before it.
  EXPECT_EQ((std::vector<std::string>{"DetachDevice dev=", "AttachDevice dev=spk",
                                      "DetachDevice dev=spk",
                                      "AttachDevice dev=spk2"}),
            attach_calls);
}

TEST_F(SafeWrapperTest, WithoutCurrentDeviceTheApiAnswersForTheEmptyRecord) {
  wrapper_->Init();
  api_->volume = 77;
  EXPECT_EQ(77u, wrapper_->GetVolume(1));
  EXPECT_EQ("GetVolume dev=", api_->calls().back());
}

TEST_F(SafeWrapperTest, EventsReachListenersOnTheMainQueue) {
  wrapper_->Init();
  const AudioDeviceInfo speaker = Device("spk", 0);
  wrapper_->SetCurrentDevice(speaker);
  std::shared_ptr<AudioSystemApiListener> to_wrapper = api_->listener();
  ASSERT_TRUE(to_wrapper);
  test::LogCapture log;

  // Reports without a device go out at once; device reports are debounced.
  to_wrapper->OnDeviceVolumeChanged(std::nullopt, 35);
  to_wrapper->OnDeviceMuteChanged(std::nullopt, true);
  to_wrapper->OnAudioRouteChanged(0, 1);
  to_wrapper->OnDeviceVolumeChanged(speaker, 20);
  // A device that is neither current capture nor current playout.
  to_wrapper->OnDeviceVolumeChanged(Device("usb", 0), 90);
  to_wrapper->OnDeviceParameterChanged(Device("usb", 0), 3);
  EXPECT_TRUE(listener_.events.empty());  // nothing before the main queue
  // Steps the queue only while its clock stands at 0; RunMain then runs the rest, including the
  // debounced report for "spk".
  while (main_queue_->now_us() == 0 && main_queue_->RunNext()) {
  }
  RunMain();
  EXPECT_EQ((std::vector<std::string>{"volume - 35", "mute - 1", "route 0 1",
                                      "volume spk 20"}),
            listener_.events);
  // One line for the volume report and one for the parameter report; neither of them became an
  // event.
  EXPECT_EQ(2, log.Count("usb isn't current device"));
}

}  // namespace
}  // namespace nuvela
