/*
 * Checks the route manager against a simulated iOS audio session: which number each port type maps
 * to, how the requested and reported routes combine, and what the platform actions change or log.
 * The tests share one AudioRouteManager instance, so a test sets the values it depends on before
 * it looks at a result. Outcomes are read in three places: the manager's getters, the session's
 * preferred input and recorded calls, and captured log lines. The iPad cases first build a
 * microphone with chosen data sources, then set a capture direction, and only then ask for the
 * orientation update.
 */
#include "audio/engine2/audio_device2/ios/audio_route_manager.h"

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_types.h"
#include "audio/engine2/audio_device2/test/ios_session_fixture.h"
#include "nuvela_base/core/test/log_capture.h"

namespace nuvela {
namespace {

class AudioRouteManagerTest : public test::IosSessionTest {
 protected:
  AudioRouteManager* routes() { return AudioRouteManager::GetInstance(); }

  // A built-in microphone with front and bottom sources (no back one).
  PortRef IpadMic() {
    PortRef mic = MakeAudioSessionPort(AVAudioSessionPortBuiltInMic);
    auto front = std::make_shared<AVAudioSessionDataSourceDescription>();
    front->location = AVAudioSessionLocationUpper;
    front->orientation = AVAudioSessionOrientationFront;
    // Only the front source supports the cardioid pattern. The orientation tests expect that
    // pattern to be chosen, and one of them empties this list to provoke a failure.
    front->supportedPolarPatterns = {AVAudioSessionPolarPatternCardioid,
                                     AVAudioSessionPolarPatternOmnidirectional};
    auto bottom = std::make_shared<AVAudioSessionDataSourceDescription>();
    bottom->location = AVAudioSessionLocationLower;
    bottom->orientation = AVAudioSessionOrientationBottom;
    bottom->supportedPolarPatterns = {AVAudioSessionPolarPatternOmnidirectional};
    // The order matters: tests reach the front source as dataSources[1], so putting another source
    // before it would make them alter the wrong one.
    mic->dataSources = {bottom, front};
    session()->SetAvailableInputs({mic});
    session()->SetCurrentRoute({mic}, {MakeAudioSessionPort(
                                          AVAudioSessionPortBuiltInSpeaker)});
    return mic;
  }
};

TEST_F(AudioRouteManagerTest, PortClassification) {
  // Values are 0 speaker, 1 earpiece, 2 wired, 3 Bluetooth, 4 USB. The three Bluetooth port types
  // share 3, and "CarAudio", which has no value of its own, comes out as 2.
  const std::pair<const char*, int32_t> outputs[] = {
      {AVAudioSessionPortBuiltInSpeaker, 0}, {AVAudioSessionPortBuiltInReceiver, 1},
      {AVAudioSessionPortBluetoothA2DP, 3},  {AVAudioSessionPortBluetoothLE, 3},
      {AVAudioSessionPortBluetoothHFP, 3},   {AVAudioSessionPortUSBAudio, 4},
      {AVAudioSessionPortHeadphones, 2},     {"CarAudio", 2}};
  for (const auto& [type, route] : outputs) {
    const std::string text = type;
    EXPECT_EQ(route, ClassifyOutputPort(&text)) << type;
  }
  // A headset microphone counts as wired (2), while the built-in microphone is 0, the number that
  // means speaker on the output side.
  const std::pair<const char*, int32_t> inputs[] = {
      {AVAudioSessionPortBuiltInMic, 0}, {AVAudioSessionPortBluetoothHFP, 3},
      {AVAudioSessionPortUSBAudio, 4},   {AVAudioSessionPortHeadsetMic, 2}};
  for (const auto& [type, route] : inputs) {
    const std::string text = type;
    EXPECT_EQ(route, ClassifyInputPort(&text)) << type;
  }
  EXPECT_EQ(-1, ClassifyOutputPort(nullptr));
  EXPECT_EQ(-1, ClassifyInputPort(nullptr));
  SetRoute("", "");
  EXPECT_EQ(-1, GetCurrentOutputRoute());
  EXPECT_FALSE(IsBuiltInMicCurrentInput());
}

// Each row gives the system route, the user's request, the compatible mode and the expected
// result.
TEST_F(AudioRouteManagerTest, EffectiveRouteTable) {
  struct EffectiveCase {
    int32_t system;
    int32_t user_request;
    bool compatible;
    int32_t effective;
  };
  // In {1, 7, false, 0} the request 7 is stored as -1 and the system's earpiece is not an external
  // device, so the speaker is the answer. {1, 0, true, 1} shows compatible mode ignoring a valid
  // request for the speaker, and {-1, 1, false, 1} shows that a request alone is enough while the
  // system route is unknown.
  const EffectiveCase cases[] = {
      {0, kAudioRouteWiredHeadset, false, 0},  // stored as -1
      {3, 1, false, 3},   {3, 1, true, 3},   {1, 0, true, 1},
      {-1, -1, false, -1}, {-1, 1, false, 1}, {2, 0, false, 2},
      {4, 1, false, 4},   {1, 7, false, 0},  {0, -5, false, 0},
  };
  for (const EffectiveCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.system << " " << c.user_request << " "
                                    << c.compatible);
    // The instance is shared, so each row starts from the initial values instead of those left by
    // the row before.
    routes()->ResetForTesting();
    routes()->SetCurrentSystemOutputRoute(c.system);
    routes()->SetUserPreferredOutputRoute(c.user_request);
    routes()->SetCompatibleMode(c.compatible);
    EXPECT_EQ(c.effective, routes()->GetEffectiveOutputRoute());
  }
  routes()->SetUserPreferredOutputRoute(kAudioRouteWiredHeadset);
  EXPECT_EQ(-1, routes()->GetUserPreferredOutputRoute());
}

TEST_F(AudioRouteManagerTest, CaptureDirectionNames) {
  const std::pair<int32_t, const char*> names[] = {
      {0, "Default"}, {1, "Front"}, {2, "Back"}, {3, "Unknown"}, {-1, "Unknown"}};
  for (const auto& [direction, name] : names) {
    // A fresh capture per direction keeps the count of 1 below about this call alone.
    test::LogCapture log;
    routes()->SetCaptureDirection(direction);
    // Unlike the user's route, an unknown direction is not replaced by -1: 3 is stored as 3 and
    // only its name becomes "Unknown".
    EXPECT_EQ(direction, routes()->GetCaptureDirection());
    EXPECT_EQ(1, log.Count(std::string("set audio capture direction=") + name));
  }
  // An unknown direction on an iPad has no data-source target: it fails.
  IpadMic();
  UseDevice("iPad13,1", "17.0");
  test::LogCapture log;
  routes()->SetCaptureDirection(3);
  routes()->UpdateBuiltInMicOrientation();
  EXPECT_EQ(1, log.Count("Update built in microphone orientation failed"));
}

TEST_F(AudioRouteManagerTest, UserRouteLogIsLimitedButEveryValueStored) {
  test::LogCapture log;
  routes()->SetUserPreferredOutputRoute(kAudioRouteEarPhone);
  // This call follows the first one at once, so the limiter swallows its log line, but the value
  // must still be stored.
  routes()->SetUserPreferredOutputRoute(kAudioRouteSpeakerPhone);
  EXPECT_EQ(kAudioRouteSpeakerPhone, routes()->GetUserPreferredOutputRoute());
  // The shared prefix shows that one line was written in total, and the next check that it came
  // from the first call.
  EXPECT_EQ(1, log.Count("set user preferred output route="));
  EXPECT_EQ(1, log.Count("set user preferred output route=kEarPhone"));
}

TEST_F(AudioRouteManagerTest, MicOrientationOnlyOnIpad) {
  PortRef mic = IpadMic();
  routes()->SetCaptureDirection(1);
  // Drops the calls recorded during setup, so an empty list afterwards proves that the update
  // itself made none.
  session()->ClearCalls();
  routes()->UpdateBuiltInMicOrientation();  // an iPhone
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(mic->preferredDataSource);

  UseDevice("iPad13,1", "17.0");
  test::LogCapture log;
  routes()->UpdateBuiltInMicOrientation();
  ASSERT_TRUE(mic->preferredDataSource);
  EXPECT_EQ(AVAudioSessionOrientationFront, mic->preferredDataSource->orientation);
  EXPECT_EQ(AVAudioSessionPolarPatternCardioid,
            mic->preferredDataSource->preferredPolarPattern);
  EXPECT_EQ(mic, session()->preferredInput());
  EXPECT_EQ(1, log.Count("Update built in microphone orientation successfully"));
  // Already in place: nothing more.
  session()->ClearCalls();
  routes()->UpdateBuiltInMicOrientation();
  EXPECT_TRUE(Calls().empty());
}

TEST_F(AudioRouteManagerTest, MissingBackSourceFails) {
  IpadMic();
  UseDevice("iPad13,1", "17.0");
  routes()->SetCaptureDirection(2);
  test::LogCapture log;
  routes()->UpdateBuiltInMicOrientation();
  EXPECT_EQ(1, log.Count("Datasource with location 'Upper' and orientation "
                         "'Back' is not available on this device"));
  EXPECT_EQ(1, log.Count("Update built in microphone orientation failed"));
  // The missing source is found out before the microphone is made the preferred input, so a failed
  // update leaves no preference behind.
  EXPECT_FALSE(session()->preferredInput());
}

TEST_F(AudioRouteManagerTest, RefusedCallsAndUnsupportedPatternFail) {
  PortRef mic = IpadMic();
  UseDevice("iPad13,1", "17.0");
  routes()->SetCaptureDirection(1);
  // Makes the front source refuse its setter, which must surface as a logged API error and a
  // failed update.
  mic->dataSources[1]->fail_code = 7;
  test::LogCapture log;
  routes()->UpdateBuiltInMicOrientation();
  EXPECT_EQ(1, log.Count("AudioSessionApiCall error, api: "
                         "setPreferredPolarPattern, reason:"));
  EXPECT_EQ(1, log.Count("orientation failed"));
  mic->dataSources[1]->fail_code = 0;
  // With the refusal lifted, an empty pattern list fails the update earlier, at the check for a
  // supported pattern.
  mic->dataSources[1]->supportedPolarPatterns = {};
  routes()->UpdateBuiltInMicOrientation();
  EXPECT_EQ(1, log.Count("Polar pattern 'Cardioid' is not in supported polar "
                         "patterns"));
  // The capture spans both updates, so 2 means one failure from each.
  EXPECT_EQ(2, log.Count("orientation failed"));
}

TEST_F(AudioRouteManagerTest, DefaultDirectionClearsOnlyBuiltInMicPreference) {
  PortRef mic = IpadMic();
  UseDevice("iPad13,1", "17.0");
  routes()->SetCaptureDirection(0);
  PortRef usb = MakeAudioSessionPort(AVAudioSessionPortUSBAudio);
  // A preference for another device has to survive the default direction; only one for the
  // built-in microphone is cleared, as the second half shows.
  ASSERT_TRUE(session()->setPreferredInput_error(usb, nullptr));
  routes()->UpdateBuiltInMicOrientation();
  EXPECT_EQ(usb, session()->preferredInput());
  ASSERT_TRUE(session()->setPreferredInput_error(mic, nullptr));
  routes()->UpdateBuiltInMicOrientation();
  EXPECT_FALSE(session()->preferredInput());
}

TEST_F(AudioRouteManagerTest, ForceSwitchToBluetoothNeedsKeyOne) {
  const std::string& key = IosAudioConfigKeys::GetInstance()
      .ios_enable_switch_to_bluetooth_forcely_on_interruption_ended;
  PortRef hfp = MakeAudioSessionPort(AVAudioSessionPortBluetoothHFP);
  session()->SetAvailableInputs(
      {MakeAudioSessionPort(AVAudioSessionPortBuiltInMic), hfp});
  // Any non-zero value is not enough: 2 must leave the preferred input unset although a Bluetooth
  // input is available.
  SetKey(key, 2);
  routes()->ForceSwitchToBluetooth();
  EXPECT_FALSE(session()->preferredInput());
  SetKey(key, 1);
  test::LogCapture log;
  routes()->ForceSwitchToBluetooth();
  EXPECT_EQ(hfp, session()->preferredInput());
  EXPECT_EQ(1, log.Count("Force to switch bluetooth successfully"));
}

}  // namespace
}  // namespace nuvela
