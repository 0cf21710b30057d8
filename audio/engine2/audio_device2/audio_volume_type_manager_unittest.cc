/*
 * Checks the manager's decision, the changes its listener hears and the VoIP switches that reach a
 * scripted platform API through a real safe wrapper. Decisions are made on the calling thread, so
 * they are read right after a setter, while the switches are posted to the device runner and need
 * a flush first. Configuration changes arrive on yet another queue, which has to be drained before
 * the outcome is stable. The last test walks through the decision rules with a new manager for
 * each row.
 */
#include "audio/engine2/audio_device2/audio_volume_type_manager.h"

#include <optional>
#include <string>
#include <vector>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_notifications.h"
#include "audio/engine2/audio_device2/test/scripted_audio_system_api.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/core/thread_manager.h"

namespace nuvela {
namespace {

// Keeps each change as an {old, new} pair in order. It has no lock, as these tests set the inputs
// and read the pairs on the same thread.
class TypeListener : public AudioVolumeTypeListener {
 public:
  void OnVolumeTypeChanged(int32_t old_type, int32_t new_type) override {
    changes.push_back({old_type, new_type});
  }
  std::vector<std::pair<int32_t, int32_t>> changes;
};

// Sets configuration keys in memory and removes them again.
class ScopedKeys {
 public:
  // The drain follows the resets so that their change notices are delivered before the next case
  // starts, and not in the middle of it.
  ~ScopedKeys() {
    for (const std::string& key : keys_)
      ResetConfig(key, kMemory);
    DrainMain();
  }
  void Set(const std::string& key, uint64_t value) {
    // The key is noted so that the destructor can reset it. Nothing is drained here, so several
    // keys can be set before one DrainMain.
    keys_.push_back(key);
    SetConfigValue(key, value, kMemory, std::nullopt);
  }
  // Observers hear of changes on "nuvela_main".
  static void DrainMain() {
    test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  }

 private:
  std::vector<std::string> keys_;
};

class VolumeTypeManagerTest : public ::testing::Test {
 protected:
  // The wrapper is initialized first because it drops setters before Init, and the recorded "Init"
  // is then cleared. AddListener gives the manager its event registrations; it keeps only a weak
  // pointer, so the fixture's listener_ member holds the listener alive.
  VolumeTypeManagerTest() {
    AudioSystemApiSafeWrapper::Settings settings;
    settings.device_queue = device_queue_;
    settings.main_queue = main_queue_;
    settings.factory = api_->Factory();
    wrapper_ = AudioSystemApiSafeWrapper::Create(std::move(settings));
    wrapper_->Init();
    api_->ClearCalls();
    manager_ = AudioVolumeTypeManagerImpl::Create(wrapper_);
    manager_->AddListener(listener_);
  }
  std::vector<std::string> VoipSwitches() {
    // The wrapper only posts the switch, so the runner must catch up before the calls are read.
    test::RunAndWait(device_queue_.get(), base::BindOnce([] {}));
    std::vector<std::string> switches;
    for (const std::string& call : api_->calls()) {
      // A search that may match only at position 0 is a prefix test, so the argument after the
      // name can be 0 or 1.
      if (call.rfind("SetVoipMode", 0) == 0)
        switches.push_back(call);
    }
    return switches;
  }

  std::shared_ptr<DispatchQueue> device_queue_ = GetDispatchQueue(100, -1, {});
  std::shared_ptr<test::ManualDispatchQueue> main_queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  std::shared_ptr<test::ScriptedAudioSystemApi> api_ =
      std::make_shared<test::ScriptedAudioSystemApi>();
  std::shared_ptr<AudioSystemApiSafeWrapper> wrapper_;
  std::shared_ptr<AudioVolumeTypeManagerImpl> manager_;
  std::shared_ptr<TypeListener> listener_ = std::make_shared<TypeListener>();
};

TEST_F(VolumeTypeManagerTest, CaptureOnSpeakerSwitchesVoipOnAndOff) {
  EXPECT_EQ(kVolumeTypeInvalid, manager_->GetDecidedVolumeType());
  test::LogCapture log;
  // The expected type is still the default kVolumeTypeAuto, so the capture flag alone moves the
  // decision.
  manager_->SetRecordNeedStart(true);
  EXPECT_EQ(kVolumeTypeVoip, manager_->GetDecidedVolumeType());
  manager_->SetRecordNeedStart(false);
  EXPECT_EQ(kVolumeTypeMedia, manager_->GetDecidedVolumeType());
  EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{
                {kVolumeTypeInvalid, kVolumeTypeVoip},
                {kVolumeTypeVoip, kVolumeTypeMedia}}),
            listener_->changes);
  EXPECT_EQ((std::vector<std::string>{"SetVoipMode 1", "SetVoipMode 0"}),
            VoipSwitches());
  EXPECT_EQ(1, log.Count("Current decided volume type changed from: kInvalid "
                         "to: kVoip"));
}

TEST_F(VolumeTypeManagerTest, RepeatedInputLogsAgainButChangesNothing) {
  // This first call already decides: without capture, kVolumeTypeAuto becomes kVolumeTypeMedia,
  // which makes the one change and the one switch counted below. The log capture starts after it,
  // so only the two repeats are counted there.
  manager_->SetExpectVolumeType(kVolumeTypeAuto);
  test::LogCapture log;
  manager_->SetExpectVolumeType(kVolumeTypeAuto);
  manager_->SetExpectVolumeType(kVolumeTypeAuto);
  EXPECT_EQ(2, log.Count("Set expect volume type: kAuto"));
  EXPECT_EQ(1u, listener_->changes.size());
  EXPECT_EQ(1u, VoipSwitches().size());
}

TEST_F(VolumeTypeManagerTest, UnknownExpectedTypeIsTheDecision) {
  manager_->SetRecordNeedStart(true);  // kVoip first
  test::LogCapture log;
  // Type 5 is not one of the types resolved from capture, so it is returned as it is. It also
  // differs from kVolumeTypeVoip, which is why the second switch turns the mode off.
  manager_->SetExpectVolumeType(5);
  EXPECT_EQ(5, manager_->GetDecidedVolumeType());
  EXPECT_EQ(1, log.Count("changed from: kVoip to: Unknown(5)"));
  EXPECT_EQ((std::vector<std::string>{"SetVoipMode 1", "SetVoipMode 0"}),
            VoipSwitches());
}

TEST_F(VolumeTypeManagerTest, BluetoothFlagsNeverDecide) {
  manager_->SetRecordNeedStart(true);
  const int32_t decided = manager_->GetDecidedVolumeType();
  // The flags start out different, A2DP false and SCO true; this sequence moves each of them in
  // both directions.
  for (bool flag : {true, false, true}) {
    manager_->SetBluetoothA2dp(flag);
    manager_->SetBluetoothSco(flag);
    EXPECT_EQ(decided, manager_->GetDecidedVolumeType());
  }
  EXPECT_EQ(1u, listener_->changes.size());
}

TEST_F(VolumeTypeManagerTest, RemoteTracksReachTheDecision) {
  manager_->SetExpectVolumeType(kVolumeTypeVoipWhenPlayAndCapture);
  manager_->SetRecordNeedStart(true);
  manager_->SetPlayoutNeedStart(true);
  // Capture and playout are both wanted, but this expected type also asks for a remote track, and
  // none has been reported.
  EXPECT_EQ(kVolumeTypeMedia, manager_->GetDecidedVolumeType());
  PostAudioNotification(kAudioRemoteTrackCountChanged,
                        AudioTrackCountChangedArgs{0, 2});
  // Read with no wait in between, so the test relies on the notification being handled before the
  // post returns.
  EXPECT_EQ(kVolumeTypeVoip, manager_->GetDecidedVolumeType());
  PostAudioNotification(kAudioRemoteTrackCountChanged,
                        AudioTrackCountChangedArgs{2, 0});
  EXPECT_EQ(kVolumeTypeMedia, manager_->GetDecidedVolumeType());
}

TEST_F(VolumeTypeManagerTest, DecisionTable) {
  const AudioConfigKeys& keys = AudioConfigKeys::GetInstance();
  // One row holds the inputs and the expected decision. The route is a plain number: -1 unknown, 0
  // speaker, 1 earpiece, 2 wired headset, 3 Bluetooth headset, 4 sound card.
  struct DecisionCase {
    const char* name;
    int32_t forced;        // 0: key unset
    int32_t expected;
    bool record;
    bool playout;
    bool remote;
    int32_t route;
    bool wired_media_key;
    // Three states: empty leaves the key unset, while false writes 0; both must leave the type
    // alone.
    std::optional<bool> bluetooth_voip_key;
    int32_t decision;
  };
  // Rows that differ in one input show which rule decides. With forced 3, capture, playout and a
  // remote track, route 0 gives kVolumeTypeVoip, but route 2 keeps the expected kVolumeTypeMedia.
  const DecisionCase cases[] = {
      {"no capture", 0, kVolumeTypeAuto, false, true, false, 0, false, {},
       kVolumeTypeMedia},
      {"capture on bluetooth, auto", 0, kVolumeTypeAuto, true, false, false,
       3, false, {}, kVolumeTypeVoip},
      {"capture on bluetooth, when capture", 0, kVolumeTypeVoipWhenCapture,
       true, false, false, 3, false, {}, kVolumeTypeMedia},
      {"capture on wired headset", 0, kVolumeTypeAuto, true, true, true, 2,
       false, {}, kVolumeTypeMedia},
      {"capture on sound card", 0, kVolumeTypeVoipWhenCapture, true, false,
       false, 4, false, {}, kVolumeTypeMedia},
      {"capture on earpiece, when capture", 0, kVolumeTypeVoipWhenCapture,
       true, false, false, 1, false, {}, kVolumeTypeVoip},
      {"unknown route counts as speaker", 0, kVolumeTypeAuto, true, false,
       false, -1, false, {}, kVolumeTypeVoip},
      {"forced 1", 1, kVolumeTypeMedia, false, false, false, 0, false, {},
       kVolumeTypeVoip},
      {"forced 2 with capture", 2, kVolumeTypeVoip, true, true, true, 0,
       false, {}, kVolumeTypeMedia},
      {"forced 2, bluetooth key on bluetooth", 2, kVolumeTypeAuto, true,
       false, false, 3, false, true, kVolumeTypeVoip},
      {"forced 2, bluetooth key false", 2, kVolumeTypeAuto, true, false,
       false, 3, false, false, kVolumeTypeMedia},
      {"forced 3, playout only", 3, kVolumeTypeVoip, false, true, false, 0,
       false, {}, kVolumeTypeMedia},
      {"forced 3, both, remote on speaker", 3, kVolumeTypeMedia, true, true,
       true, 0, false, {}, kVolumeTypeVoip},
      {"forced 3, both, remote on headset", 3, kVolumeTypeMedia, true, true,
       true, 2, false, {}, kVolumeTypeMedia},
      {"forced 3, capture only keeps expected", 3, kVolumeTypeMedia, true,
       false, true, 0, false, {}, kVolumeTypeMedia},
      {"forced 4, capture on speaker", 4, kVolumeTypeMedia, true, false,
       false, 0, false, {}, kVolumeTypeVoip},
      {"forced 4, capture on headset", 4, kVolumeTypeMedia, true, false,
       false, 2, false, {}, kVolumeTypeMedia},
      {"wired key on wired headset", 1, kVolumeTypeVoip, true, true, false, 2,
       true, {}, kVolumeTypeMedia},
      {"other forced value", 9, kVolumeTypeMedia, true, false, false, 0,
       false, {}, kVolumeTypeMedia},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the manager and so destroyed after it: the row's manager is gone when the
    // keys are reset.
    ScopedKeys scoped;
    if (c.forced != 0)
      scoped.Set(keys.force_system_volume_type, c.forced);
    if (c.wired_media_key)
      scoped.Set(keys.force_media_mode_with_wired_headset, 1);
    if (c.bluetooth_voip_key)
      scoped.Set(keys.force_voip_mode_with_bluetooth_headset,
                 *c.bluetooth_voip_key ? 1 : 0);
    // Delivers the notices of the new keys now; the fixture's own manager observes the forcing key
    // too and decides again on them.
    ScopedKeys::DrainMain();
    // The manager asks for the route at each decision, so the script must hold it before the last
    // setter runs.
    api_->route = c.route;
    auto manager = AudioVolumeTypeManagerImpl::Create(wrapper_);
    manager->SetExpectVolumeType(c.expected);
    manager->SetPlayoutNeedStart(c.playout);
    // Without a listener this manager never runs Init, so the notification below does not reach it
    // and its remote flag stays false.
    if (c.remote)
      manager->AddListener(listener_);  // registers for remote tracks
    PostAudioNotification(kAudioRemoteTrackCountChanged,
                          AudioTrackCountChangedArgs{0, c.remote ? 1u : 0u});
    // Called last and for every row, also with false, because each setter decides anew and this
    // one sees all inputs in place.
    manager->SetRecordNeedStart(c.record);
    EXPECT_EQ(c.decision, manager->GetDecidedVolumeType());
  }
}

}  // namespace
}  // namespace nuvela
