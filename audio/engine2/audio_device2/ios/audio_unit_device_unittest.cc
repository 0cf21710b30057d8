/*
 * Exercises the player and the recorder through one shared wrapper, against an audio-unit engine
 * whose time the tests move by hand. The fixture builds these objects on a device queue, and each
 * start or stop is sent there through OnDevice, which blocks until the task has run.
 * NuvelaAudioUnitAdvanceMs then makes audio flow, and one Upper object gathers the samples, tags
 * and errors that come back. Failures are provoked by setting the permission status, the
 * application state or the engine's fault settings before a start. The live-unit count shows
 * whether a stop or a failed start released its unit.
 */
#include "audio/engine2/audio_device2/ios/audio_unit_device.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/test/ios_session_fixture.h"
#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/system/app_state_monitor.h"
#include "platform/audio_toolbox/nuvela_audio_unit_engine.h"
#include "platform/avfoundation/av_capture_device.h"
#include "platform/system_configuration/reachability.h"
#include "platform/uikit/ui_application.h"

namespace nuvela {
namespace {

// Plays all the upper-layer roles at once: source, sink and event listener. The counters are
// atomic and the error list has a mutex, so a test body can read them while the device queue or a
// callback writes.
class Upper : public AudioPlayDataSource,
              public AudioCaptureDataSink,
              public AudioDeviceStateListener {
 public:
  void OnPlayData(int32_t, int32_t, void* buffer, int32_t length, const void*,
                  int32_t tag) override {
    int16_t* s = static_cast<int16_t*>(buffer);
    // The length is in bytes and a sample takes two, so 1920 bytes give 960 samples of 77.
    for (int32_t i = 0; i < length / 2; ++i)
      s[i] = 77;
    ++played;
    last_tag = tag;
  }
  void OnCaptureData(int32_t, int32_t, const void*, int32_t, int32_t tag,
                     const void* source) override {
    ++captured;
    last_tag = tag;
    null_source = source == nullptr;
  }
  void OnError(const AudioApiResult& result, const std::string& message,
               const AudioDeviceProperties&, int32_t) override {
    std::lock_guard<std::mutex> hold(mutex);
    errors.push_back(std::to_string(result.code) + " " + message);
    error_seen.Signal();
  }
  void OnInterrupted() override {}
  void OnResumed() override {}
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> hold(mutex);
    return errors;
  }

  std::atomic<int> played{0};
  std::atomic<int> captured{0};
  std::atomic<int> last_tag{-1};
  std::atomic<bool> null_source{false};
  std::mutex mutex;
  std::vector<std::string> errors;
  base::WaitableEvent error_seen{base::WaitableEvent::ResetPolicy::AUTOMATIC,
                                 base::WaitableEvent::InitialState::NOT_SIGNALED};
};

class AudioUnitDeviceTest : public test::IosSessionTest {
 protected:
  // The engine is reset and configured before the wrapper exists, so no state of an earlier test
  // reaches it. Microphone permission starts out granted; tests that need another answer change it
  // before they start the recorder.
  AudioUnitDeviceTest() {
    NuvelaAudioUnitResetForTesting();
    NuvelaAudioUnitEngineConfig config;
    config.stepped = true;
    config.playout = playout_;
    NuvelaAudioUnitConfigure(config);
    AVCaptureDeviceSetAudioAuthorizationStatus(3);
    AVCaptureDeviceSetPromptAnswer(true);
    OnDevice([this] {
      wrapper_ = AudioUnitWrapper2::Create(queue_);
      player_ = std::make_shared<AudioUnitPlayer>(wrapper_);
      recorder_ = std::make_shared<AudioUnitRecorder>(wrapper_);
      player_->SetDataSource(upper_);
      player_->SetEventListener(upper_);
      recorder_->SetDataSink(upper_);
      recorder_->SetEventListener(upper_);
    });
  }
  // Player and recorder are stopped and released before the wrapper they share. Because OnDevice
  // waits, the teardown has finished on the queue before the engine is reset and the members go
  // away.
  ~AudioUnitDeviceTest() override {
    OnDevice([this] {
      recorder_->Stop();
      player_->Stop();
      recorder_.reset();
      player_.reset();
      wrapper_.reset();
    });
    AVCaptureDeviceSetAudioAuthorizationStatus(3);
    NuvelaAudioUnitResetForTesting();
  }
  // BindOnce does not accept a lambda with captures, so f travels as a bound argument of a
  // captureless one. The wait is what lets callers capture locals by reference.
  template <class F>
  void OnDevice(F f) {
    test::RunAndWait(queue_.get(), base::BindOnce([](F g) { g(); }, f));
  }

  // The same thread type, 100, that AudioUnitWrapper2::Create uses when it is given no queue.
  std::shared_ptr<DispatchQueue> queue_ = GetDispatchQueue(100, -1, {});
  std::shared_ptr<NuvelaAudioUnitPlayout> playout_ =
      std::make_shared<NuvelaAudioUnitPlayout>();
  std::shared_ptr<Upper> upper_ = std::make_shared<Upper>();
  std::shared_ptr<AudioUnitWrapper2> wrapper_;
  std::shared_ptr<AudioUnitPlayer> player_;
  std::shared_ptr<AudioUnitRecorder> recorder_;
};

TEST_F(AudioUnitDeviceTest, PlayerPullsItsSourceAndASecondStartOnlyLogs) {
  OnDevice([this] { player_->Start(); });
  NuvelaAudioUnitAdvanceMs(30);
  EXPECT_EQ(3, upper_->played.load());
  EXPECT_EQ(0, upper_->last_tag.load());
  const std::vector<int16_t> tap = playout_->TakeTap();
  // 30 ms at 48 frames per ms in two channels is 30 * 48 * 2 = 2880 samples, or 960 for each of
  // the three pulls.
  ASSERT_EQ(2880u, tap.size());
  EXPECT_EQ(77, tap.back());
  test::LogCapture log;
  OnDevice([this] { player_->Start(); });
  EXPECT_EQ(1, log.Count("AudioUnitPlayer already started!"));
  // Zero or null buffers are ignored.
  player_->OnPlayData(48000, 2, 0, tap.empty() ? nullptr : &upper_);
  // This call goes to the player directly, past the wrapper's own buffer checks, so the player has
  // to reject the buffer itself; the count stays at 3.
  player_->OnPlayData(48000, 2, 1920, nullptr);
  EXPECT_EQ(3, upper_->played.load());
  OnDevice([this] { player_->Stop(); });
  EXPECT_EQ(0, NuvelaAudioUnitLiveCount());
}

TEST_F(AudioUnitDeviceTest, RecorderDeliversWithTagZeroAndNullSource) {
  OnDevice([this] { recorder_->Start(); });
  NuvelaAudioUnitAdvanceMs(20);
  // Capture also comes in 10 ms steps, so 20 ms make two deliveries.
  EXPECT_EQ(2, upper_->captured.load());
  EXPECT_EQ(0, upper_->last_tag.load());
  EXPECT_TRUE(upper_->null_source.load());
  EXPECT_GT(recorder_->GetLatencyMs(), 0);
}

TEST_F(AudioUnitDeviceTest, DeniedPermissionReportsOnceAndStartsNothing) {
  AVCaptureDeviceSetAudioAuthorizationStatus(2);
  OnDevice([this] { recorder_->Start(); });
  // Nothing waits between the start and this check, so the refusal must have reached the listener
  // by the time the start task is done.
  EXPECT_EQ((std::vector<std::string>{"-2 no microphone permission"}),
            upper_->Errors());
  EXPECT_EQ(0, NuvelaAudioUnitLiveCount());
}

// Undetermined: the start follows the grant; a Stop before the answer
// cancels it.
TEST_F(AudioUnitDeviceTest, UndeterminedPermissionStartsAfterTheGrant) {
  AVCaptureDeviceSetAudioAuthorizationStatus(0);
  OnDevice([this] { recorder_->Start(); });
  // The answer comes on a thread of its own and is posted to the device
  // runner, where the start then runs.
  bool recording = false;
  while (!recording)
    OnDevice([&] { recording = wrapper_->IsRecording(); });
  OnDevice([this] { recorder_->Stop(); });

  AVCaptureDeviceSetAudioAuthorizationStatus(0);
  // Capturing begins before the request, so the line that reports the answer cannot slip by
  // unseen.
  test::LogCapture log;
  // Both calls share one task. The answer is posted to this same queue, so it cannot run between
  // them and finds the recorder already stopped.
  OnDevice([this] {
    recorder_->Start();
    recorder_->Stop();
  });
  while (log.Count("Request recording permission done. granted=1") == 0)
    OnDevice([] {});
  // One more round trip lets a start posted close to the log line run before the units are
  // counted.
  OnDevice([] {});
  EXPECT_EQ(0, NuvelaAudioUnitLiveCount());
  EXPECT_TRUE(upper_->Errors().empty());
}

TEST_F(AudioUnitDeviceTest, StartFailuresCarryTheLayerCodes) {
  // Two failures, one for each of the two starts below. The injected status -4 must not show up in
  // the errors: each layer reports a code of its own.
  NuvelaAudioUnitFaults()->start_failures = 2;
  NuvelaAudioUnitFaults()->start_status = -4;
  OnDevice([this] { player_->Start(); });
  OnDevice([this] { recorder_->Start(); });
  const std::vector<std::string> errors = upper_->Errors();
  ASSERT_EQ(2u, errors.size());
  EXPECT_EQ("-16 AudioUnitPlayer start failed. ", errors[0]);
  EXPECT_EQ("-15 AudioUnitRecorder start failed.", errors[1]);
  EXPECT_EQ(0, NuvelaAudioUnitLiveCount());
}

// The platform announces the transition on its main queue, where the
// application-state monitor hears of it.
bool AnnounceAndWait(UIApplicationTransition transition, bool active) {
  UIApplicationAnnounce(transition);
  // The transition takes effect asynchronously, so the state is polled every millisecond. After 20
  // seconds the function gives up with false, which ends the calling test through ASSERT_TRUE.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (VoxCore_ZRCAppStateMonitor::isAppActive() != active) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A recorder start refused with '!rec' or '!pla' while the application is
// not active is -25; any other failure, or one while active, is -15.
TEST_F(AudioUnitDeviceTest, StartRefusedWhileInactiveIsMinus25) {
  VoxCore_ZRCAppStateMonitor::start();
  // Begins from a known active state, so the wait for inactivity in the first case sees a real
  // change.
  ASSERT_TRUE(AnnounceAndWait(kUIApplicationTransitionDidBecomeActive, true));
  struct Case {
    bool active;
    int32_t status;
    const char* error;
  } cases[] = {
      {false, kAudioSessionCannotStartRecordingError,
       "-25 AudioUnitRecorder start failed when app in background."},
      {false, kAudioSessionCannotStartPlayingError,
       "-25 AudioUnitRecorder start failed when app in background."},
      {false, -4, "-15 AudioUnitRecorder start failed."},
      {true, kAudioSessionCannotStartRecordingError,
       "-15 AudioUnitRecorder start failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    if (!c.active) {
      ASSERT_TRUE(
          AnnounceAndWait(kUIApplicationTransitionWillResignActive, false));
    }
    NuvelaAudioUnitFaults()->start_failures = 1;
    NuvelaAudioUnitFaults()->start_status = c.status;
    // Stopping within the same task leaves the recorder idle before the application turns active
    // again, so the restart check that follows an activation has no recording to revive.
    OnDevice([this] {
      recorder_->Start();
      recorder_->Stop();
    });
    ASSERT_TRUE(AnnounceAndWait(kUIApplicationTransitionDidBecomeActive, true));
    EXPECT_EQ((std::vector<std::string>{c.error}), upper_->Errors());
    EXPECT_EQ(0, NuvelaAudioUnitLiveCount());
    // Errors() takes this same mutex, so it has to be called before the lock is held here.
    // Clearing the list lets the next case expect exactly one error.
    std::lock_guard<std::mutex> hold(upper_->mutex);
    upper_->errors.clear();
  }
}

}  // namespace
}  // namespace nuvela
