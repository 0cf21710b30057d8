/*
 * Runs the audio device service on a stepped audio unit engine and checks what its sinks, sources,
 * listeners and notification observers get to see. The fixture configures the engine and installs
 * the service once for the suite, and every test works on the service's one recorder and one
 * player. Calls that finish later are waited for with SettleUntil, which runs the queues and moves
 * the engine's time on until a condition holds. Because the managers are shared, each test has to
 * stop what it started, or the idle wait around the tests fails.
 */
#include "audio/engine2/audio_device2/audio_device_service_impl2.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "audio/common/audio_notifications.h"
#include "audio/engine2/audio_device2/audio_player_manager/audio_player_manager.h"
#include "audio/engine2/audio_device2/test/ios_session_fixture.h"
#include "base/bind.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/service_registry.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/core/thread_manager.h"
#include "platform/audio_toolbox/nuvela_audio_unit_engine.h"
#include "platform/system_configuration/reachability.h"

namespace nuvela {
namespace {

// The I/O service's side: sink, source and both listeners, counting.
class IoSide : public AudioRecorderDataSink,
               public AudioPlayerDataSource,
               public AudioRecorderEventListener {
 public:
  // The two flags keep only the latest call's answer, while the count sums over the run.
  void OnCaptureData(int32_t, int32_t, const void*, int32_t, uint32_t timestamp,
                     const AudioRecorderCommonWrapper* recorder) override {
    ++captured;
    zero_timestamp = timestamp == 0;
    from_recorder = recorder != nullptr;
  }
  void OnPlayData(int32_t, int32_t, void* destination, int32_t length,
                  const AudioPlayerCommonWrapper*, bool async_read) override {
    int16_t* s = static_cast<int16_t*>(destination);
    // The length is in bytes and a sample takes two, so 1920 bytes give 960 samples.
    for (int32_t i = 0; i < length / 2; ++i)
      s[i] = 500;
    ++played;
    async = async_read;
  }
  void OnError(int32_t first, int32_t second) override {
    // Takes the lock itself and appends directly. Calling Add from here with the lock held would
    // deadlock, as std::mutex is not recursive.
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back("error " + std::to_string(first) + " " +
                     std::to_string(second));
  }
  void OnInterrupted() override { Add("interrupted"); }
  void OnResumedFromInterruption() override { Add("resumed"); }
  void OnStarted(const AudioDeviceProperties& p) override {
    Add("started " + p.ToString());
  }
  void OnStopped() override { Add("stopped"); }
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back(e);
  }
  // Returns a copy made under the lock, so a test can walk the list while callbacks go on
  // appending.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(mutex);
    return events;
  }
  std::atomic<int> captured{0};
  std::atomic<int> played{0};
  std::atomic<bool> zero_timestamp{false};
  std::atomic<bool> from_recorder{false};
  // Starts true, so reading false later proves that a playout call with async_read false came in.
  std::atomic<bool> async{true};
  std::mutex mutex;
  std::vector<std::string> events;
};

class PlayerListener : public AudioPlayerEventListener {
 public:
  void OnError(int32_t, int32_t) override {}
  void OnInterrupted() override {}
  void OnResumedFromInterruption() override {}
  void OnStarted(const AudioDeviceProperties&) override { ++started; }
  void OnStopped() override { ++stopped; }
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
};

// Both handlers append to one list, so a test can check the order across the two kinds of
// notification and not just within each. The number in front tells the kinds apart.
class Notes {
 public:
  void OnRoute(const AudioRouteChangedArgs& a) { Add("11 " + a.reason.ToString()); }
  void OnProperties(const AudioDevicePropertiesChangedArgs& a) {
    Add("25 " + AudioSourceTypeToString(a.new_properties.source));
  }
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back(e);
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

class AudioDeviceServiceTest : public test::IosSessionTest {
 protected:
  // The registry is reset before the install, so that the service the tests look up is the one
  // installed here. The engine gets its configuration first, before any test can start a device.
  static void SetUpTestSuite() {
    NuvelaAudioUnitResetForTesting();
    NuvelaAudioUnitEngineConfig config;
    config.stepped = true;
    config.capture = std::make_shared<NuvelaAudioUnitCapture>(
        "", false, NuvelaSineGenerator(440, 2000));
    config.playout = std::make_shared<NuvelaAudioUnitPlayout>();
    NuvelaAudioUnitConfigure(config);
    AVCaptureDeviceSetAudioAuthorizationStatus(3);
    ServiceRegistry::GetInstance()->ResetForTesting();
    InstallAudioDeviceService();
  }

  // The managers live for the process: each test starts once what an
  // earlier one stopped has settled, and ends so, before the fixture resets
  // the session manager that a stop still under way on the device runner
  // uses.
  void SetUp() override { WaitForIdleManagers(); }
  void TearDown() override { WaitForIdleManagers(); }

  void WaitForIdleManagers() {
    // The raw pointers outlive the temporary shared pointers because the service hands out the
    // same recorder and player on each call and keeps them.
    auto* recorder = static_cast<AudioRecorderCommonWrapperImpl*>(
        Service()->CreateRecorder().get());
    auto* player = static_cast<AudioPlayerCommonWrapperImpl*>(
        Service()->CreatePlayer().get());
    SettleUntil([&] {
      // No single condition is enough: the units may be gone while a state machine or the
      // recorder's first-frame state has still to return to its start value.
      return NuvelaAudioUnitLiveCount() == 0 &&
             recorder->state() == StateMachine::kIdle &&
             player->state() == StateMachine::kIdle &&
             recorder->GetFirstFrameState() == 0;
    });
  }

  // The cast needs no run-time check because the suite installs this implementation. EXPECT is
  // used since gtest's ASSERT macros do not compile in a function that returns a value; after a
  // failed lookup the result is null.
  std::shared_ptr<AudioDeviceServiceImpl2> Service() {
    std::shared_ptr<AudioDeviceService> s;
    EXPECT_TRUE(ServiceRegistry::GetService(kAudioDeviceServiceId, &s));
    return std::static_pointer_cast<AudioDeviceServiceImpl2>(s);
  }
  // Runs what "nuvela_main" and the device runner have queued, a few rounds
  // (each may post to the other).
  void Settle() {
    // Each round runs the main queue first and then the device runner. A task that goes from main
    // to the runner and back to main is therefore done in the second round.
    for (int i = 0; i < 4; ++i) {
      test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
      test::RunAndWait(GetDispatchQueue(100, -1, {}).get(),
                       base::BindOnce([] {}));
    }
  }
  template <class C>
  void SettleUntil(C done) {
    // The condition is tested before each round, so one that already holds moves no audio time.
    // The limit is 200 rounds of 10 ms, that is 2000 ms of engine time, after which the wait fails
    // instead of hanging.
    for (int i = 0; i < 200 && !done(); ++i) {
      Settle();
      NuvelaAudioUnitAdvanceMs(10);
    }
    // Evaluates the condition once more, so it must be repeatable. A failure returns from this
    // helper only; the calling test carries on with its next line.
    ASSERT_TRUE(done());
  }
};

TEST_F(AudioDeviceServiceTest, FirstLookupMakesAndInitializesTheService) {
  test::LogCapture log;
  auto service = Service();
  ASSERT_TRUE(service);
  // Made by an earlier test in this process or now: exactly once.
  EXPECT_LE(log.Count("AudioDevice2.0 initialized!"), 1);
  // Comparing shared pointers compares addresses, so these three checks show that repeated calls
  // give the same object. WaitForIdleManagers depends on that.
  EXPECT_EQ(service, Service());
  EXPECT_EQ(service->CreateRecorder(), service->CreateRecorder());
  EXPECT_EQ(service->CreatePlayer(), service->CreatePlayer());
  const AudioDeviceProperties status =
      service->GetCurrentDeviceStatus(kAudioSourceLoopbackRecorder);
  EXPECT_EQ(0, status.device.value0);  // the speaker's
  EXPECT_EQ(1, service->GetCurrentDeviceStatus(kAudioSourceRecorder)
                   .device.value0);
}

// The recorder runs the player idle; the capture reaches the sink with
// timestamp 0 and the player's idle run plays what the source gives.
TEST_F(AudioDeviceServiceTest, RecorderStartIdleRunsThePlayer) {
  auto service = Service();
  auto io = std::make_shared<IoSide>();
  auto player_listener = std::make_shared<PlayerListener>();
  auto recorder = service->CreateRecorder();
  auto player = service->CreatePlayer();
  // The sink, source and listeners are set before Start, so that the started event and the first
  // buffers of this run reach them.
  recorder->SetDataSink(io);
  recorder->SetEventListener(io);
  player->SetDataSource(io);
  player->SetEventListener(player_listener);
  auto* impl = static_cast<AudioRecorderCommonWrapperImpl*>(recorder.get());
  EXPECT_EQ(0, impl->GetFirstFrameState());
  recorder->Start();
  EXPECT_TRUE(recorder->IsRunning());
  SettleUntil([&] { return io->captured.load() > 2 && io->played.load() > 2; });
  // The first-frame state goes from 0 before the start to 2 once capture has flowed, and the wait
  // after Stop expects it back at 0.
  EXPECT_EQ(2, impl->GetFirstFrameState());
  EXPECT_TRUE(io->zero_timestamp.load());
  EXPECT_TRUE(io->from_recorder.load());
  EXPECT_FALSE(io->async.load());
  auto* player_impl = static_cast<AudioPlayerCommonWrapperImpl*>(player.get());
  // In an idle run the player's device works for the recorder's sake, so IsRunning stays false
  // until someone starts the player itself.
  EXPECT_TRUE(player_impl->idle_run());
  EXPECT_FALSE(player->IsRunning());
  // Playout under idle run: Stop reports OnStopped at once.
  player->Start();
  player->Stop();
  // Nothing is settled between Stop and this check, so the callback must have come by the time
  // Stop returned.
  EXPECT_EQ(1, player_listener->stopped.load());
  // The unit is still live after the player's Stop because the recorder goes on using it.
  EXPECT_EQ(1, NuvelaAudioUnitLiveCount());
  {
    // Capturing decides the call volume.
    const std::vector<std::string> events = io->Events();
    // Exactly one match also shows that starting and stopping the player did not make the recorder
    // report a second start.
    EXPECT_EQ(1, std::count(events.begin(), events.end(),
                            "started Recorder,VolumeType:kVoip,SampleRate:0,"
                            "Channels:0"));
  }
  recorder->Stop();
  // Stop completes on the queues, so the unit count, first-frame state and state machine are
  // waited for together before the idle run is checked.
  SettleUntil([&] {
    return NuvelaAudioUnitLiveCount() == 0 && impl->GetFirstFrameState() == 0 &&
           impl->state() == StateMachine::kIdle;
  });
  // The idle run ends with the recorder that caused it.
  EXPECT_FALSE(player_impl->idle_run());
}

// A Start on a recorder that is already capturing goes through a restart, seen here by its log
// lines.
TEST_F(AudioDeviceServiceTest, SecondStartRestarts) {
  auto service = Service();
  auto io = std::make_shared<IoSide>();
  auto recorder = service->CreateRecorder();
  recorder->SetDataSink(io);
  recorder->SetEventListener(io);
  recorder->Start();
  SettleUntil([&] { return io->captured.load() > 0; });
  // Capturing the log only after the first run has delivered audio keeps that run's lines out of
  // the counts below.
  test::LogCapture log;
  recorder->Start();
  // The closing line is waited for first, so the opening line must be there when it is counted.
  // The test is for exactly one, so a count that jumps past one fails the wait.
  SettleUntil([&] { return log.Count("Restart recorder end.") == 1; });
  EXPECT_EQ(1, log.Count("Restarting Recorder"));
  recorder->Stop();
  // Waits for the units only; TearDown waits for the state machines and the first-frame state.
  SettleUntil([&] { return NuvelaAudioUnitLiveCount() == 0; });
}

TEST_F(AudioDeviceServiceTest, RouteChangeAndVolumeTypeNotifications) {
  auto service = Service();
  auto notes = std::make_shared<Notes>();
  AddAudioNotificationObserver(kAudioRouteChanged, notes, &Notes::OnRoute);
  AddAudioNotificationObserver(kAudioDevicePropertiesChanged, notes,
                               &Notes::OnProperties);
  service->OnAudioRouteChanged(kAudioRouteSpeakerPhone, kAudioRouteWiredHeadset);
  // One route change has to update the stored device of both directions, so each is looked up.
  for (int32_t direction : {1, 0}) {
    const std::optional<AudioDeviceInfo> d =
        service->GetStoredCurrentDevice(direction);
    // ASSERT stops the test here, because the next lines dereference the optional.
    ASSERT_TRUE(d);
    EXPECT_EQ("2", d->id);
    EXPECT_EQ("kWiredHeadset", d->name);
  }
  // An unchanged type is still reported for both sides, recorder first.
  service->OnVolumeTypeChanged(kVolumeTypeMedia, kVolumeTypeMedia);
  {
    // The handlers append under the same mutex, so the list is read under it too. Nothing is
    // settled beforehand: the notifications must have arrived when the service calls returned.
    std::lock_guard<std::mutex> hold(notes->mutex);
    // The route appears once although two directions changed, and the two property entries follow
    // in a fixed order.
    EXPECT_EQ((std::vector<std::string>{
                  "11 AudioDevice:audio route changed from kSpeakerPhone to "
                  "kWiredHeadset",
                  "25 Recorder", "25 Player"}),
              notes->events);
  }
}

}  // namespace
}  // namespace nuvela
