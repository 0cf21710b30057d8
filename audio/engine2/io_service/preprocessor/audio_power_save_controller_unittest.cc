/*
 * Drives the controller with a fake clock and checks the returned list at the exact edges of its
 * time and backlog limits. The fixture enables the feature, sets both 3A levels to the AI level
 * and attaches positions 1 and 4; the tests then vary backlog, levels, positions or configuration.
 * Configuration and capture state are reached through global functions, so the fixture's
 * destructor restores them. Times add up within a test, since each step advances the same clock.
 */
#include "audio/engine2/io_service/preprocessor/audio_power_save_controller.h"

#include <optional>
#include <string>
#include <vector>

#include "audio/common/audio_config_keys.h"
#include "audio/common/test/fake_audio_clock.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"

namespace nuvela {
namespace {

using Features = std::vector<PowerSaveFeature>;

class PowerSaveTest : public ::testing::Test {
 protected:
  PowerSaveTest() {
    // 3 sets bit values 1 and 2; the controller tests only the latter.
    SetKey(keys().restart_unhealthy_device_enabled, 3);
    SetLevels(AudioPowerSaveController::kAiLevel,
              AudioPowerSaveController::kAiLevel);
  }
  // Without these resets the key values and levels would carry over into later tests in the same
  // process.
  ~PowerSaveTest() override {
    ResetConfig(keys().restart_unhealthy_device_enabled, kMemory);
    ResetConfig(keys().adaptive_ans_mode, kMemory);
    ReleaseAudioCaptureState();
  }
  static const AudioConfigKeys& keys() { return AudioConfigKeys::GetInstance(); }
  static void SetKey(const std::string& key, uint64_t value) {
    SetConfigValue(key, value, kMemory, std::nullopt);
  }
  static void SetLevels(int32_t aec, int32_t ans) {
    GetAudioCaptureState()->aec_level.Set(aec);
    GetAudioCaptureState()->ans_level.Set(ans);
  }
  // Advances the clock by |seconds| and checks with |backlog_ms|.
  Features CheckAfter(int seconds, int32_t backlog_ms) {
    clock_.AdvanceMs(seconds * 1000);
    return controller_.Check(backlog_ms, positions_);
  }

  // Declared before the controller, which reads the clock while being constructed and keeps a
  // pointer to it.
  test::FakeAudioClock clock_;
  AudioPowerSaveController controller_{&clock_};
  std::vector<int32_t> positions_ = {1, 4};
};

// The checks fall at 0, 10, 19 and 20 s after construction; the grace period ends at exactly 20 s,
// inclusive.
TEST_F(PowerSaveTest, NothingDuringTheGracePeriod) {
  EXPECT_EQ(Features{}, CheckAfter(0, 2000));
  EXPECT_EQ(Features{}, CheckAfter(10, 2000));
  EXPECT_EQ(Features{}, CheckAfter(9, 2000));
  EXPECT_EQ(Features{kHowlingProcess}, CheckAfter(1, 2000));
}

// Downgrades come at 20, 25 and 30 s, and the check at 24 s is one second early. kSceneDetect is
// passed over because the ANS mode is 0.
TEST_F(PowerSaveTest, OneDowngradePerFiveSecondsInRuleOrder) {
  EXPECT_EQ(Features{kHowlingProcess}, CheckAfter(20, 2000));
  EXPECT_EQ(Features{kHowlingProcess}, CheckAfter(4, 2000));
  EXPECT_EQ((Features{kHowlingProcess, kDspAiec}), CheckAfter(1, 2000));
  EXPECT_EQ((Features{kHowlingProcess, kDspAiec, kDspAins}),
            CheckAfter(5, 2000));
  // Nothing left for positions 1 and 4; a backlog between the thresholds
  // changes nothing either.
  EXPECT_EQ((Features{kHowlingProcess, kDspAiec, kDspAins}),
            CheckAfter(5, 2000));
  EXPECT_EQ((Features{kHowlingProcess, kDspAiec, kDspAins}),
            CheckAfter(60, 1000));
}

TEST_F(PowerSaveTest, RulesFollowPositionsLevelsAndAnsMode) {
  struct Case {
    const char* name;
    std::vector<int32_t> positions;
    int32_t aec;
    int32_t ans;
    uint64_t ans_mode;
    Features expected;  // after five downgrade checks
  };
  const Case kCases[] = {
      {"effects only", {7, 8}, 120, 120, 0, {kAIVoiceChanger, kVoiceBeauty}},
      {"scene detect with ans mode bit 1",
       {1},
       120,
       120,
       2,
       {kDspAiec, kSceneDetect, kDspAins}},
      {"classic 3A levels", {1, 4}, 80, 60, 0, {kHowlingProcess}},
      {"nothing attached", {}, 120, 120, 2, {}},
  };
  // Each case builds its own controller, so lists and timers start fresh although the fake clock
  // runs on from case to case.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetKey(keys().adaptive_ans_mode, c.ans_mode);
    SetLevels(c.aec, c.ans);
    AudioPowerSaveController controller(&clock_);
    // Moves to the end of this controller's grace period, so the first of the five checks can
    // already downgrade.
    clock_.AdvanceMs(20000);
    Features result;
    for (int i = 0; i < 5; ++i) {
      // 1501 is the smallest backlog that downgrades. The 5 s steps let every check reach the
      // rules, and five checks are more than the longest expected list needs.
      result = controller.Check(1501, c.positions);
      clock_.AdvanceMs(5000);
    }
    EXPECT_EQ(c.expected, result);
  }
}

// kDspAiec is added at T = 25 s, so the first recovery is possible from 65 s. It happens at 66 s,
// when the AEC level has left 120.
TEST_F(PowerSaveTest, RecoveryWaitsLongerEachTimeAndNeedsNonAiLevel) {
  CheckAfter(20, 2000);                      // kHowlingProcess
  const Features both = {kHowlingProcess, kDspAiec};
  EXPECT_EQ(both, CheckAfter(5, 2000));      // kDspAiec at T
  // ANS stays: with "adaptive.ans.mode" 0 kDspAins needs level 120; make the
  // next check find nothing to add by lowering ANS.
  SetLevels(120, 0);
  EXPECT_EQ(both, CheckAfter(39, 50)) << "T + 39 s is too early";
  EXPECT_EQ(both, CheckAfter(1, 50)) << "the AEC level is still the AI one";
  SetLevels(80, 0);
  EXPECT_EQ(Features{kHowlingProcess}, CheckAfter(1, 50));
  EXPECT_EQ(1, controller_.recovery_count());

  // A second 3A downgrade; the next recovery waits 80 s after it.
  SetLevels(120, 0);
  // The second downgrade falls at 71 s. With one recovery done the wait is 80 s, so 150 s is too
  // early and 151 s recovers.
  EXPECT_EQ(both, CheckAfter(5, 2000));
  SetLevels(0, 0);
  EXPECT_EQ(both, CheckAfter(79, 50));
  EXPECT_EQ(Features{kHowlingProcess}, CheckAfter(1, 50));
  EXPECT_EQ(2, controller_.recovery_count());
}

// kDspAins is added last, at 30 s, and both waits count from there: it recovers at 70 s and
// kDspAiec at 110 s, although a recovery took place in between.
TEST_F(PowerSaveTest, AinsRecoversBeforeAiec) {
  CheckAfter(20, 2000);
  CheckAfter(5, 2000);
  EXPECT_EQ((Features{kHowlingProcess, kDspAiec, kDspAins}),
            CheckAfter(5, 2000));
  SetLevels(0, 0);
  EXPECT_EQ((Features{kHowlingProcess, kDspAiec}), CheckAfter(40, 50));
  // The second recovery waits 80 s after the last 3A downgrade.
  EXPECT_EQ((Features{kHowlingProcess, kDspAiec}), CheckAfter(39, 50));
  EXPECT_EQ(Features{kHowlingProcess}, CheckAfter(1, 50));
}

TEST_F(PowerSaveTest, AtMostFiveRecoveries) {
  positions_ = {1};
  SetLevels(120, 0);
  EXPECT_EQ(Features{kDspAiec}, CheckAfter(20, 2000));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    SetLevels(0, 0);
    // Round i waits exactly 40 * (i + 1) seconds after the last downgrade, 40 s at first and 200 s
    // in the fifth round.
    EXPECT_EQ(Features{}, CheckAfter(40 * (i + 1), 50));
    SetLevels(120, 0);
    // Puts the feature back on the list, so the fifth round ends with it downgraded and there is
    // something left for a sixth recovery to refuse.
    EXPECT_EQ(Features{kDspAiec}, CheckAfter(5, 2000));
  }
  EXPECT_EQ(5, controller_.recovery_count());
  SetLevels(0, 0);
  EXPECT_EQ(Features{kDspAiec}, CheckAfter(1000, 50)) << "a sixth never comes";
}

TEST_F(PowerSaveTest, ChecksWithinOneSecondChangeNothing) {
  clock_.AdvanceMs(25000);
  // A small backlog changes nothing but starts the one-second interval; the large backlog 999 ms
  // later is therefore ignored, and the one at 1000 ms counts.
  controller_.Check(50, positions_);  // the first check
  clock_.AdvanceMs(999);
  EXPECT_EQ(Features{}, controller_.Check(2000, positions_));
  clock_.AdvanceMs(1);
  EXPECT_EQ(Features{kHowlingProcess}, controller_.Check(2000, positions_));
}

TEST_F(PowerSaveTest, ConfigurationBitClearGivesEmptyListKeepingState) {
  CheckAfter(20, 2000);
  SetKey(keys().restart_unhealthy_device_enabled, 1);
  EXPECT_EQ(Features{}, CheckAfter(5, 2000));
  ResetConfig(keys().restart_unhealthy_device_enabled, kMemory);
  EXPECT_EQ(Features{}, CheckAfter(5, 2000)) << "off by default";
  SetKey(keys().restart_unhealthy_device_enabled, 2);
  // kHowlingProcess was added before the bit was cleared. Its return together with kDspAiec shows
  // that the list was kept and that downgrading goes on from it.
  EXPECT_EQ((Features{kHowlingProcess, kDspAiec}), CheckAfter(5, 2000));
}

TEST(PowerSaveFeatureTest, Names) {
  EXPECT_EQ("kHowlingProcess", PowerSaveFeatureToString(kHowlingProcess));
  EXPECT_EQ("kDspAins", PowerSaveFeatureToString(kDspAins));
  EXPECT_EQ("kVoiceBeauty", PowerSaveFeatureToString(kVoiceBeauty));
  // The function takes an int32_t, so values outside the enum are valid input and are printed with
  // their number.
  EXPECT_EQ("PowerSaveFeature::UN_DEF(9)", PowerSaveFeatureToString(9));
  EXPECT_EQ("PowerSaveFeature::UN_DEF(-1)", PowerSaveFeatureToString(-1));
}

}  // namespace
}  // namespace nuvela
