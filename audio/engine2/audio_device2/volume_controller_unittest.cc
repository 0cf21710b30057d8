/*
 * Checks the debounce, the difference filter and the per-direction records of VolumeController.
 * Most tests run on a manual queue with virtual time, so listener events carry exact millisecond
 * stamps and nothing really waits. The fixture wires one queue, one controller and one recording
 * listener together, and RunAll drains the queue so that pending windows expire. The last test
 * uses the real main queue and clock instead.
 */
#include "audio/engine2/audio_device2/volume_controller.h"

#include <string>
#include <vector>

#include <atomic>

#include "base/synchronization/waitable_event.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"

namespace nuvela {
namespace {

// Direction 1 selects the capture record and 0 the playout record, as mic_ and speaker_ below use
// them.
AudioDeviceInfo VcDevice(const std::string& id, int32_t direction) {
  AudioDeviceInfo device;
  device.id = id;
  device.value0 = direction;
  return device;
}

// Records what it hears with the queue's virtual time.
class RecordingListener : public AudioSystemApiListener {
 public:
  explicit RecordingListener(test::ManualDispatchQueue* queue)
      : queue_(queue) {}
  void OnDeviceVolumeChanged(const std::optional<AudioDeviceInfo>& device,
                             int32_t volume) override {
    Add("volume " + (device ? device->id : std::string("-")) + " " +
        std::to_string(volume));
  }
  void OnDeviceMuteChanged(const std::optional<AudioDeviceInfo>& device,
                           bool mute) override {
    Add("mute " + (device ? device->id : std::string("-")) + " " +
        std::to_string(mute));
  }
  void OnApplicationVolumeChanged(const AudioDeviceInfo& device,
                                  int32_t volume,
                                  bool mute) override {
    Add("app " + device.id + " " + std::to_string(volume) + " " +
        std::to_string(mute));
  }
  void Add(const std::string& event) {
    // Virtual microseconds are divided down to whole milliseconds, so a report of volume 30 at
    // 4500000 us reads "volume spk 30 @4500".
    events.push_back(event + " @" + std::to_string(queue_->now_us() / 1000));
  }
  std::vector<std::string> events;

 private:
  test::ManualDispatchQueue* queue_;
};

class VolumeControllerTest : public ::testing::Test {
 protected:
  VolumeControllerTest() { controller_->AddListener(&listener_); }
  // The controller holds a plain pointer, so the listener is removed before the member is
  // destroyed. In the test that swaps controller_, this removal finds no entry and does nothing.
  ~VolumeControllerTest() override { controller_->RemoveListener(&listener_); }

  // Runs |action| inside a task due at |at_ms|.
  void At(int64_t at_ms, base::OnceClosure action) {
    queue_->PostDelayedTask(FROM_HERE, std::move(action),
                            base::TimeDelta::FromMilliseconds(at_ms));
  }
  void RunAll() {
    // The bound turns a task that keeps reposting itself into a failure instead of a hang. A
    // failed ASSERT leaves only this helper, not the test that called it.
    int guard = 0;
    while (queue_->RunNext())
      ASSERT_LT(++guard, 1000);
  }

  std::shared_ptr<test::ManualDispatchQueue> queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  std::shared_ptr<VolumeController> controller_ =
      VolumeController::Create(queue_);
  // Declared after queue_ because members are initialized in declaration order and the listener
  // needs the queue's pointer.
  RecordingListener listener_{queue_.get()};
  const AudioDeviceInfo mic_ = VcDevice("mic", 1);
  const AudioDeviceInfo speaker_ = VcDevice("spk", 0);
};

TEST_F(VolumeControllerTest, ReportsTheLastVolumeTwoSecondsAfterTheLastChange) {
  controller_->SetCurrentDevice(speaker_);
  // The window would end at 2000, moves to 3000 with the second change and to 4500 with the third.
  // Volumes 10 and 20 are overwritten in the record before any comparison, so only 30 is heard.
  for (auto [at, volume] : {std::pair<int64_t, uint32_t>{0, 10},
                            {1000, 20},
                            {2500, 30}}) {
    At(at, base::BindOnce(&VolumeController::OnVolumeChanged, controller_,
                          speaker_, volume));
  }
  RunAll();
  EXPECT_EQ(std::vector<std::string>{"volume spk 30 @4500"}, listener_.events);
}

TEST_F(VolumeControllerTest, ReportsOnlyWhatDiffersFromTheLastReport) {
  controller_->SetCurrentDevice(speaker_);
  controller_->OnVolumeChanged(speaker_, 40);
  RunAll();
  ASSERT_EQ(1u, listener_.events.size());
  controller_->OnVolumeChanged(speaker_, 50);
  // Both changes fall into one window. When it ends the record holds 40, which equals the last
  // reported volume, so the event count stays at one.
  controller_->OnVolumeChanged(speaker_, 40);  // back to what was reported
  RunAll();
  EXPECT_EQ(1u, listener_.events.size());
}

TEST_F(VolumeControllerTest, CaptureMuteFoldsIntoVolumeReportPlayoutReportsBoth) {
  struct FoldCase {
    AudioDeviceInfo device;
    std::vector<std::string> expected;
  };
  const FoldCase cases[] = {
      {mic_, {"volume mic 60 @2000"}},
      {speaker_, {"volume spk 60 @2000", "mute spk 1 @2000"}},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.device.id);
    // A fresh queue for each case restarts virtual time, so both cases can expect @2000. The new
    // controller does not know the fixture's listener, hence the local one.
    queue_ = std::make_shared<test::ManualDispatchQueue>();
    controller_ = VolumeController::Create(queue_);
    RecordingListener listener(queue_.get());
    controller_->AddListener(&listener);
    controller_->SetCurrentDevice(c.device);
    controller_->OnVolumeChanged(c.device, 60);
    controller_->OnMuteChanged(c.device, true);
    RunAll();
    EXPECT_EQ(c.expected, listener.events);
  }
}

TEST_F(VolumeControllerTest, ApplicationValuesAreReportedTogether) {
  controller_->SetCurrentDevice(speaker_);
  controller_->OnApplicationVolumeChanged(speaker_, 70, true);
  RunAll();
  EXPECT_EQ(std::vector<std::string>{"app spk 70 1 @2000"}, listener_.events);
}

TEST_F(VolumeControllerTest, EmptyIdStoresAndReportsNothing) {
  controller_->SetCurrentDevice(VcDevice("", 0));
  controller_->OnVolumeChanged(VcDevice("", 0), 30);
  // Neither the change report nor the direct setter may create a record; only SetCurrentDevice
  // with an id does.
  controller_->SetVolume(0, 30);
  EXPECT_FALSE(controller_->HasState(0));
  EXPECT_EQ(0u, controller_->GetVolume(0));
  RunAll();
  EXPECT_TRUE(listener_.events.empty());
}

TEST_F(VolumeControllerTest, NewDeviceDropsThePendingReportAndStartsFresh) {
  controller_->SetCurrentDevice(speaker_);
  // Written directly so that the checks below can show that the old device's mute does not carry
  // over to the headset.
  controller_->SetMute(0, true);
  controller_->OnVolumeChanged(speaker_, 80);
  queue_->RunNext();  // the window's timer starts
  const AudioDeviceInfo headset = VcDevice("headset", 0);
  controller_->SetCurrentDevice(headset);
  EXPECT_FALSE(controller_->IsMute(0));
  EXPECT_EQ(0u, controller_->GetVolume(0));
  // Draining the queue here runs whatever the replaced window left behind, and it must not produce
  // an event.
  RunAll();
  EXPECT_TRUE(listener_.events.empty());
  // The fresh record compares against zero volume.
  controller_->OnVolumeChanged(headset, 5);
  RunAll();
  // The clock already stood at 2000 when the headset's change came in, and its own window adds
  // another 2000.
  EXPECT_EQ(std::vector<std::string>{"volume headset 5 @4000"},
            listener_.events);
}

TEST_F(VolumeControllerTest, SettersWriteOnlyTheirDirection) {
  controller_->SetCurrentDevice(mic_);
  // Selecting the speaker must leave the microphone's record in place, since each direction has
  // its own.
  controller_->SetCurrentDevice(speaker_);
  controller_->SetVolume(1, 11);
  controller_->SetVolume(0, 22);
  DeviceBoostInfo boost;
  boost.current = 3.0f;
  // Boost always goes to the capture record and application volume to the playout record, which is
  // why neither setter takes a direction.
  controller_->SetBoostInfo(boost);
  controller_->SetApplicationVolume(44);
  EXPECT_EQ(11u, controller_->GetVolume(1));
  EXPECT_EQ(22u, controller_->GetVolume(0));
  EXPECT_EQ(3.0f, controller_->GetBoostInfo().current);
  EXPECT_EQ(44u, controller_->GetApplicationVolume());
  // Setting volumes is not a change report: nothing goes out.
  RunAll();
  EXPECT_TRUE(listener_.events.empty());
}

}  // namespace
}  // namespace nuvela

namespace nuvela {
namespace {

// Signals when a volume report arrives.
class SignalingListener : public AudioSystemApiListener {
 public:
  void OnDeviceVolumeChanged(const std::optional<AudioDeviceInfo>&,
                             int32_t volume) override {
    // Stored before the signal, so the waiting test thread reads the reported value and not the
    // initial -1.
    volume_ = volume;
    heard_.Signal();
  }
  base::WaitableEvent heard_{base::WaitableEvent::ResetPolicy::MANUAL,
                             base::WaitableEvent::InitialState::NOT_SIGNALED};
  std::atomic<int32_t> volume_{-1};
};

TEST(VolumeControllerRealTimeTest, ReportArrivesAfterTheDebounceOnMain) {
  auto controller = VolumeController::Create(GetMainDispatchQueue());
  SignalingListener listener;
  controller->AddListener(&listener);
  AudioDeviceInfo speaker;
  speaker.id = "spk";
  controller->SetCurrentDevice(speaker);
  const base::TimeTicks start = base::TimeTicks::Now();
  controller->OnVolumeChanged(speaker, 33);
  listener.heard_.Wait();
  // Only the lower bound is checked, because a busy machine may deliver the report later than 2000
  // ms.
  EXPECT_GE((base::TimeTicks::Now() - start).InMilliseconds(), 2000);
  EXPECT_EQ(33, listener.volume_.load());
  controller->RemoveListener(&listener);
  // A Notify already running on the main queue may have copied the listener pointer before the
  // removal. Waiting for a later task on that queue lets it finish before the stack listener is
  // destroyed.
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
}

}  // namespace
}  // namespace nuvela
