/*
 * Runs the recorder end to end: a fake broadcast extension posts notifications and sends audio
 * over a Unix socket to an application object made for each test, which calls the recorder's
 * delegate, and a Recording collects the packets and errors that come out. The work happens on
 * other threads, so a test sends something, waits on the Recording's condition variable and then
 * checks. To prove that a packet was dropped, a second plain delegate, the witness, counts what
 * the application object delivered. Some tests call the recorder's event methods directly, where
 * the order of two events has to be fixed.
 */
#include "audio/engine2/audio_device2/ios/audio_loopback_recorder.h"

#include <chrono>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "audio/engine2/audio_device2/ios/audio_unit_device.h"
#include "base/bind.h"
#include "gtest/gtest.h"
#include "nuvela_base/apple/ios_replaykit/test/fake_broadcast_extension.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/logger/log_filter.h"
#include "platform/foundation/ns_app_group.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/test/scoped_sandbox_root.h"

namespace nuvela {
namespace audio {
namespace {

using Bytes = std::vector<uint8_t>;
// An upper bound for each wait. A wait ends as soon as its condition holds, so a large value costs
// time only when a test fails.
constexpr int kWaitMs = 10000;
constexpr char kAppId[] = "com.example.loopback";
constexpr char kGroup[] = "group.com.example.loopback";

// Records captured audio and errors; errors note whether they came on the
// audio device runner.
class Recording : public AudioCaptureDataSink, public AudioDeviceStateListener {
 public:
  struct Capture {
    int32_t rate;
    int32_t channels;
    Bytes pcm;
  };
  // Copies the packet while the call lasts, because the test thread compares it later. The length
  // is in bytes, not in frames.
  void OnCaptureData(int32_t sample_rate, int32_t channels, const void* buffer,
                     int32_t length, int32_t tag, const void* source) override {
    std::lock_guard<std::mutex> hold(mutex);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    captures.push_back({sample_rate, channels, Bytes(bytes, bytes + length)});
    EXPECT_EQ(0, tag);
    EXPECT_EQ(nullptr, source);
    changed.notify_all();
  }
  void OnError(const AudioApiResult& result, const std::string& message,
               const AudioDeviceProperties& properties, int32_t) override {
    std::lock_guard<std::mutex> hold(mutex);
    errors.push_back(result.code);
    // Joins both texts, so a test that expects "" here shows that the result's message and the
    // separate message are both empty.
    error_messages.push_back(result.message + message);
    on_runner.push_back(GetDispatchQueue(100, -1, {})->IsCurrentThread());
    // No test sets device properties, so the error has to carry the default ones.
    EXPECT_EQ(AudioDeviceProperties().ToString(), properties.ToString());
    changed.notify_all();
  }
  void OnInterrupted() override {}
  void OnResumed() override {}

  // Runs the predicate with the mutex held, so a predicate may read the fields but must not lock
  // the mutex itself. Returns false if the condition still doesn't hold after kWaitMs.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::milliseconds(kWaitMs), pred);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Capture> captures;
  std::vector<int32_t> errors;
  std::vector<std::string> error_messages;
  std::vector<bool> on_runner;
  // Counts kept by the witness delegates, not by the sink: packets and extension starts that the
  // application object delivered, whether or not the recorder forwarded them. Guarded by the mutex
  // like the vectors.
  int witnessed = 0;
  int witnessed_starts = 0;
};

// Waits until what was posted to the audio device runner before has run.
void DrainDeviceRunner() {
  // The task gets raw pointers to these locals. They stay valid because the function returns only
  // after the task has set the flag. Calling this on the device runner itself would block forever,
  // since the task could never run.
  std::mutex mutex;
  std::condition_variable done;
  bool ran = false;
  GetDispatchQueue(100, -1, {})->PostTask(
      FROM_HERE, base::BindOnce(
                     [](std::mutex* m, std::condition_variable* d, bool* r) {
                       // Notifying under the lock keeps the waiter from returning, and so
                       // destroying the condition variable, while notify_all still uses it.
                       std::lock_guard<std::mutex> hold(*m);
                       *r = true;
                       d->notify_all();
                     },
                     &mutex, &done, &ran));
  std::unique_lock<std::mutex> hold(mutex);
  // The flag covers the case where the task ran before this wait began; a bare wait would then
  // miss the notification.
  done.wait(hold, [&] { return ran; });
}

class AudioLoopbackRecorderTest : public testing::Test {
 protected:
  // The bundle identifier and the group are process-wide values, set before the application object
  // is created. TearDown clears them so that they don't leak into other tests.
  void SetUp() override {
    ASSERT_TRUE(sandbox_.IsValid());
    NuvelaSetMainBundleInfo("CFBundleIdentifier", kAppId);
    NuvelaSetApplicationGroups({kGroup});
    app_ = VoxCore_ZRReplayKitApp::Create();
  }
  void TearDown() override {
    // Stops the application object while the group and the sandbox still exist. The recorders of
    // the test body are already gone unless a pending task holds one.
    app_->stop();
    NuvelaSetApplicationGroups({});
    NuvelaSetMainBundleInfo("CFBundleIdentifier", nullptr);
  }

  // The recorder keeps the sink and the listener only as weak pointers, so the test must hold the
  // Recording for as long as it expects calls.
  std::shared_ptr<AudioLoopbackRecorder> MakeRecorder(
      const std::shared_ptr<Recording>& recording) {
    auto recorder = AudioLoopbackRecorder::Create(app_);
    recorder->SetDataSink(recording);
    recorder->SetEventListener(recording);
    return recorder;
  }

  // Brings up a connection in a fixed order: observe first, so that the listen notification can't
  // be missed, then start the application object, announce the extension, and connect once
  // listening is reported. A failed ASSERT leaves only this helper, not the calling test.
  void Connect(FakeBroadcastExtension* extension) {
    extension->Observe(kBroadcastNotificationListen);
    app_->startWithAppGroup(kGroup);
    extension->Post(kBroadcastExtensionStarted);
    ASSERT_TRUE(extension->WaitForNotification(kBroadcastNotificationListen, kWaitMs));
    // The socket file lies in the container of the app group, so the lookup needs the group that
    // SetUp registered.
    const std::string path =
        *NSFileManagerContainerURLForSecurityApplicationGroupIdentifier(kGroup) +
        "/" + kReplayKitSocketFileName;
    ASSERT_TRUE(extension->ConnectUnix(path));
    ASSERT_TRUE(extension->WaitForFrames(2, kWaitMs));
  }

  // Declared before app_ and therefore destroyed after it, so the sandbox outlives the application
  // object.
  ScopedSandboxRoot sandbox_;
  std::shared_ptr<VoxCore_ZRReplayKitApp> app_;
};

TEST_F(AudioLoopbackRecorderTest, StartTwiceRegistersOnceAndWarns) {
  test::LogCapture log;
  auto recording = std::make_shared<Recording>();
  auto recorder = MakeRecorder(recording);
  EXPECT_FALSE(recorder->IsStarted());
  recorder->Start();
  recorder->Start();
  EXPECT_TRUE(recorder->IsStarted());
  EXPECT_TRUE(app_->hasDelegateWithKey(recorder->delegate_key()));
  // The two counts tell the calls apart: both calls to Start leave a line with the method's name,
  // but just the first reports that the recorder started.
  EXPECT_EQ(1, log.Count("AudioLoopbackRecorder started."));
  EXPECT_EQ(2, log.Count("StartSystemAudioLoopback"));
  EXPECT_EQ(0, recorder->GetLatencyMs());
  recorder->Stop();
  EXPECT_FALSE(recorder->IsStarted());
  EXPECT_FALSE(app_->hasDelegateWithKey(recorder->delegate_key()));
  recorder->Start();  // the same adapter again
  EXPECT_TRUE(app_->hasDelegateWithKey(recorder->delegate_key()));
}

TEST_F(AudioLoopbackRecorderTest, PacketsReachTheSinkUnchanged) {
  auto recording = std::make_shared<Recording>();
  auto recorder = MakeRecorder(recording);
  recorder->Start();
  FakeBroadcastExtension extension(kAppId);
  Connect(&extension);
  // 1920 bytes are 480 stereo frames of 4 bytes, which is 10 ms at 48000 Hz. The mono packet below
  // holds 882 / 2 = 441 frames, 10 ms at 44100 Hz.
  Bytes stereo(1920);
  // Multiplying by 7 modulo 256 runs through all 256 byte values before it repeats, so swapped or
  // shifted bytes would show in the comparison.
  for (size_t i = 0; i < stereo.size(); ++i)
    stereo[i] = static_cast<uint8_t>(i * 7);
  const Bytes mono(882, 0x3C);
  // A plain delegate sees each packet and start on the same output-queue
  // task as the recorder, after it.
  auto witness = std::make_shared<ZRReplayKitAppDelegate>();
  witness->onReceiveAudioPacket =
      [recording](std::unique_ptr<replayKit::AudioPacket>*) {
        std::lock_guard<std::mutex> hold(recording->mutex);
        recording->witnessed++;
        recording->changed.notify_all();
      };
  witness->onBroadcastExtStarted = [recording] {
    std::lock_guard<std::mutex> hold(recording->mutex);
    recording->witnessed_starts++;
    recording->changed.notify_all();
  };
  app_->addDelegateWithKey("witness", witness);
  ASSERT_TRUE(extension.SendAudio(48000, 2, stereo));
  // Another format within the stream is dropped; a new start of the
  // extension begins a stream that may have its own.
  ASSERT_TRUE(extension.SendAudio(44100, 1, mono));
  // Waits for both deliveries before counting captures. Without this, a count of 1 might only mean
  // that the mono packet had not arrived yet.
  ASSERT_TRUE(recording->WaitFor([&] { return recording->witnessed == 2; }));
  EXPECT_EQ(1u, recording->captures.size());
  extension.Post(kBroadcastExtensionStarted);
  // The start travels as a notification and the audio through the socket, so their order isn't
  // given. Sent too early, the mono packet could still be judged against the old 48000 Hz stereo
  // stream and be dropped.
  ASSERT_TRUE(recording->WaitFor([&] { return recording->witnessed_starts == 1; }));
  ASSERT_TRUE(extension.SendAudio(44100, 1, mono));
  ASSERT_TRUE(recording->WaitFor([&] { return recording->captures.size() == 2; }));
  EXPECT_EQ(48000, recording->captures[0].rate);
  EXPECT_EQ(2, recording->captures[0].channels);
  EXPECT_EQ(stereo, recording->captures[0].pcm);
  EXPECT_EQ(44100, recording->captures[1].rate);
  EXPECT_EQ(1, recording->captures[1].channels);
  EXPECT_EQ(mono, recording->captures[1].pcm);
}

TEST_F(AudioLoopbackRecorderTest, FinishGivesOneErrorThenDropsUntilNextStart) {
  auto recording = std::make_shared<Recording>();
  auto recorder = MakeRecorder(recording);
  recorder->Start();
  FakeBroadcastExtension extension(kAppId);
  Connect(&extension);
  extension.Post(kBroadcastExtensionFinish);
  // The second finish finds a recorder that is no longer started and must add no error; the count
  // at the end of the test checks this.
  extension.Post(kBroadcastExtensionFinish);
  ASSERT_TRUE(recording->WaitFor([&] { return recording->errors.size() == 1; }));
  EXPECT_EQ(-32, recording->errors[0]);
  EXPECT_EQ("", recording->error_messages[0]);
  EXPECT_TRUE(recording->on_runner[0]);
  // A plain delegate sees the packet on the same output-queue task as the
  // recorder: once it has, the recorder has dropped it.
  auto witness = std::make_shared<ZRReplayKitAppDelegate>();
  witness->onReceiveAudioPacket =
      [recording](std::unique_ptr<replayKit::AudioPacket>*) {
        std::lock_guard<std::mutex> hold(recording->mutex);
        recording->witnessed++;
        recording->changed.notify_all();
      };
  witness->onBroadcastExtStarted = [recording] {
    std::lock_guard<std::mutex> hold(recording->mutex);
    recording->witnessed_starts++;
    recording->changed.notify_all();
  };
  app_->addDelegateWithKey("witness", witness);
  ASSERT_TRUE(extension.SendAudio(48000, 2, Bytes(8, 1)));  // dropped
  ASSERT_TRUE(recording->WaitFor([&] { return recording->witnessed == 1; }));
  EXPECT_TRUE(recording->captures.empty());
  // The extension starts again: forwarding resumes.
  extension.Post(kBroadcastExtensionStarted);
  ASSERT_TRUE(recording->WaitFor([&] { return recording->witnessed_starts == 1; }));
  // True without another call to Start: the extension's own start is enough to resume a recorder
  // that is still registered.
  EXPECT_TRUE(recorder->IsStarted());
  // Six bytes are three mono frames. The format differs from the dropped packet's, which is
  // allowed because the new start began a new stream.
  ASSERT_TRUE(extension.SendAudio(16000, 1, Bytes(6, 2)));
  ASSERT_TRUE(recording->WaitFor([&] { return recording->captures.size() == 1; }));
  EXPECT_EQ(16000, recording->captures[0].rate);
  EXPECT_EQ(1u, recording->errors.size());
}

// Frames any local process may send once it announced a start: none may
// reach the sink, each leaves a warning line, and good audio of the
// stream's format still passes between them.
TEST_F(AudioLoopbackRecorderTest, HostileFramesAreDroppedWithALogLine) {
  // The drop line is limited per interval: earlier drops must not hide it.
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  auto recording = std::make_shared<Recording>();
  auto recorder = MakeRecorder(recording);
  recorder->Start();
  FakeBroadcastExtension extension(kAppId);
  Connect(&extension);
  // The rows isolate the checks. 4000000000 fits the packet's unsigned rate but not the sink's
  // int32_t. 65 channels need 130 bytes a frame, so that packet is exactly one frame and only its
  // channel count is wrong. 1921 bytes are 480 stereo frames and one byte over. An empty packet
  // divides evenly into frames, so it needs a check of its own.
  const struct {
    const char* name;
    uint32_t rate;
    uint32_t channels;
    Bytes pcm;
    const char* problem;
  } hostile[] = {
      {"0 Hz, 0 channels", 0, 0, Bytes(1920, 1), "sample rate out of range"},
      {"4e9 Hz", 4000000000u, 2, Bytes(1920, 1), "sample rate out of range"},
      {"0 channels", 48000, 0, Bytes(1920, 1), "channel count out of range"},
      {"65 channels", 48000, 65, Bytes(130, 1), "channel count out of range"},
      {"half a frame", 48000, 2, Bytes(1921, 1), "not a whole number of frames"},
      {"empty", 48000, 2, Bytes(), "no samples"},
  };
  const Bytes good(1920, 7);
  // Sets the stream's format to 48000 Hz stereo before any bad packet arrives. The 16000 Hz packet
  // near the end is plausible by itself and is dropped only because it differs from this.
  ASSERT_TRUE(extension.SendAudio(48000, 2, good));
  ASSERT_TRUE(recording->WaitFor([&] { return recording->captures.size() == 1; }));
  for (const auto& h : hostile) {
    SCOPED_TRACE(h.name);
    ASSERT_TRUE(extension.SendAudio(h.rate, h.channels, h.pcm));
    // A good packet after each bad one shows that the drop didn't disturb the stream or the
    // connection.
    ASSERT_TRUE(extension.SendAudio(48000, 2, good));
  }
  // A change of format within the stream.
  ASSERT_TRUE(extension.SendAudio(16000, 1, Bytes(320, 3)));
  ASSERT_TRUE(extension.SendAudio(48000, 2, good));
  // 1 first packet + 6 after the bad rows + 1 after the format change = 8. The fill bytes of the
  // bad packets differ from the good 7, so one that got through would fail the comparison below.
  const size_t expected = 1 + std::size(hostile) + 1;
  ASSERT_TRUE(recording->WaitFor([&] { return recording->captures.size() == expected; }));
  for (const auto& capture : recording->captures) {
    EXPECT_EQ(48000, capture.rate);
    EXPECT_EQ(2, capture.channels);
    EXPECT_EQ(good, capture.pcm);
  }
  // One line per interval: the first drop is logged with its reason.
  EXPECT_GE(log.Count("dropped extension audio of 0 Hz, 0 channel(s), 1920 "
                      "bytes: sample rate out of range"),
            1);
}

// The extension's connection closes without the end of the broadcast (it
// was killed): one -33 with its reason, and audio is dropped afterwards.
TEST_F(AudioLoopbackRecorderTest, ALostExtensionIsReportedOnce) {
  auto recording = std::make_shared<Recording>();
  // A short grace keeps the test from waiting out the default of 2000 ms.
  auto recorder = AudioLoopbackRecorder::Create(app_, /*grace_ms=*/100);
  recorder->SetDataSink(recording);
  recorder->SetEventListener(recording);
  recorder->Start();
  {
    FakeBroadcastExtension extension(kAppId);
    Connect(&extension);
    ASSERT_TRUE(extension.SendAudio(48000, 2, Bytes(40, 1)));
    ASSERT_TRUE(recording->WaitFor([&] { return recording->captures.size() == 1; }));
    // Closes the socket without posting a finish, so the recorder learns of the end only through
    // the lost connection.
    extension.Close();
  }
  ASSERT_TRUE(recording->WaitFor([&] { return recording->errors.size() == 1; }));
  EXPECT_EQ(AudioLoopbackRecorder::kExtensionLostError, recording->errors[0]);
  EXPECT_EQ("the broadcast extension closed the connection without ending "
            "the broadcast",
            recording->error_messages[0]);
  EXPECT_TRUE(recording->on_runner[0]);
  EXPECT_FALSE(recorder->IsStarted());
}

// The usual end: the notification and the close race; whichever comes
// first, the broadcast ends with one -32 and no loss.
TEST_F(AudioLoopbackRecorderTest, AnEndedBroadcastIsNotALostOne) {
  auto recording = std::make_shared<Recording>();
  // A grace far beyond the test: only the end can settle it.
  auto recorder = AudioLoopbackRecorder::Create(app_, /*grace_ms=*/600000);
  recorder->SetDataSink(recording);
  recorder->SetEventListener(recording);
  recorder->Start();
  // Called directly rather than through the extension, where the notification and the close could
  // arrive in either order. The loss report is now waiting for its grace, and the finish has to
  // void it.
  recorder->OnExtensionDisconnected();
  recorder->OnBroadcastExtFinished();
  ASSERT_TRUE(recording->WaitFor([&] { return recording->errors.size() == 1; }));
  EXPECT_EQ(-32, recording->errors[0]);
  // And the other order, with a grace of none: the finish voids nothing
  // left to report, since the recorder is no longer started.
  auto second = std::make_shared<Recording>();
  auto other = AudioLoopbackRecorder::Create(app_, /*grace_ms=*/0);
  other->SetDataSink(second);
  other->SetEventListener(second);
  other->Start();
  other->OnBroadcastExtFinished();
  other->OnExtensionDisconnected();
  ASSERT_TRUE(second->WaitFor([&] { return second->errors.size() == 1; }));
  // With no grace, a wrong loss report would come at once. Draining the runner lets an error task
  // queued so far run before the list is compared as a whole.
  DrainDeviceRunner();
  EXPECT_EQ(std::vector<int32_t>{-32}, second->errors);
}

TEST_F(AudioLoopbackRecorderTest, TwoRecordersBothGetEveryPacket) {
  auto first = std::make_shared<Recording>();
  auto second = std::make_shared<Recording>();
  auto a = MakeRecorder(first);
  auto b = MakeRecorder(second);
  // A recorder removes its registration by key when destroyed, so with equal keys one recorder
  // could remove the other's.
  EXPECT_NE(a->delegate_key(), b->delegate_key());
  a->Start();
  b->Start();
  FakeBroadcastExtension extension(kAppId);
  Connect(&extension);
  // Each packet is filled with its own index, so the comparison checks order as well as
  // completeness. 40 bytes are 10 stereo frames.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(extension.SendAudio(48000, 2, Bytes(40, static_cast<uint8_t>(i))));
  for (Recording* r : {first.get(), second.get()}) {
    ASSERT_TRUE(r->WaitFor([&] { return r->captures.size() == 5; }));
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(Bytes(40, static_cast<uint8_t>(i)), r->captures[i].pcm);
  }
}

TEST_F(AudioLoopbackRecorderTest, DestroyedRecorderLeavesNoEntryInAnyState) {
  auto recording = std::make_shared<Recording>();
  std::string key;
  {
    auto recorder = MakeRecorder(recording);
    recorder->Start();
    // The finish ends forwarding but leaves the delegate registered, which is the state in which
    // the recorder is destroyed here.
    recorder->OnBroadcastExtFinished();  // registered but idle
    key = recorder->delegate_key();
    EXPECT_TRUE(app_->hasDelegateWithKey(key));
  }
  // The error task held the recorder; it ran and let go.
  ASSERT_TRUE(recording->WaitFor([&] { return recording->errors.size() == 1; }));
  // The wait above is woken from inside OnError, when the task may still own the last reference.
  // Once the runner is drained that task has ended, and the recorder's destructor has removed the
  // key.
  DrainDeviceRunner();
  EXPECT_FALSE(app_->hasDelegateWithKey(key));
  auto next = MakeRecorder(recording);
  EXPECT_NE(key, next->delegate_key());
}

TEST(AudioDeviceRecorderFactoryTest, SourceChoosesTheDevice) {
  AudioDeviceProperties props;
  props.source = kAudioSourceLoopbackRecorder;
  auto loopback = CreateDeviceRecorder(props);
  EXPECT_NE(nullptr, dynamic_cast<AudioLoopbackRecorder*>(loopback.get()));
  props.source = kAudioSourceRecorder;
  EXPECT_NE(nullptr, dynamic_cast<AudioUnitRecorder*>(CreateDeviceRecorder(props).get()));
  // A player source has no recorder, so the factory returns null and callers have to check for it.
  props.source = kAudioSourcePlayer;
  EXPECT_EQ(nullptr, CreateDeviceRecorder(props));
}

}  // namespace
}  // namespace audio
}  // namespace nuvela
