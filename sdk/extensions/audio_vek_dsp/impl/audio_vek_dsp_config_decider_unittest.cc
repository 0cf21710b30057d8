/*
 * Checks the configuration, scene and log lines that Decide produces from a device status, the
 * configuration keys and earlier detection results. Keys are set through free functions and
 * outlive the decider that reads them, so the fixture clears them around each test. A test sets
 * its keys and then calls Decide, which also picks up values set after the decider was built.
 * Table rows use a fresh decider, while other tests keep one to see how a later key, status or
 * detection result changes the answer.
 */
#include "sdk/extensions/audio_vek_dsp/impl/audio_vek_dsp_config_decider.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/common/audio_config_keys.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"

namespace nuvela {
namespace {

using Decider = AudioVekDspConfigDecider;
using KeyValues = std::vector<std::pair<const std::string*, int64_t>>;

const AudioConfigKeys& K() {
  return AudioConfigKeys::GetInstance();
}

class DeciderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is a process-wide singleton, so what it remembers of log sites would otherwise
    // carry over from earlier tests into those that count log lines.
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    ClearKeys();
  }
  void TearDown() override { ClearKeys(); }

  // Resets the kMemory layer only, and only the keys that All() lists; a key missing from that
  // list would keep its value between tests.
  static void ClearKeys() {
    for (const std::string* key : K().All())
      ResetConfig(*key, kMemory);
  }
  // Adds to the keys already set and clears none, so a later Set in the same test builds on the
  // earlier ones. The pairs point to strings inside the AudioConfigKeys singleton, which K()
  // returns by reference.
  static void Set(const KeyValues& values) {
    for (const auto& kv : values)
      SetConfigValue(*kv.first, kv.second, kMemory, std::nullopt);
  }

  static AudioDeviceStatus Speaker() {
    AudioDeviceStatus s;
    s.is_capturing = true;
    s.play_route = kAudioRouteSpeakerPhone;
    return s;
  }
};

// Expected fields of one row (the rest is not looked at).
struct Expected {
  int32_t scene;
  int32_t aec;
  int32_t ans;
  int32_t agc;
  int32_t model_id;
  int32_t ains_style;
};

TEST_F(DeciderTest, ScenesAndLevelsFollowKeysAndRoute) {
  AudioDeviceStatus wired = Speaker();
  wired.play_route = kAudioRouteWiredHeadset;
  AudioDeviceStatus custom_io = Speaker();
  custom_io.capture_device_type = kAudioDeviceCustomIo;
  // The last key makes the difference between two rows: with it, flag 64 gives kAsr; without it,
  // the same flag falls back to kDefault with AEC 100 and ANS 80.
  const KeyValues asr_keys = {{&K().smart_3a_strategy_flag, 64},
                              {&K().ai_module_enabled, 1},
                              {&K().enable_ai_ec_module, 1}};
  struct Case {
    const char* name;
    KeyValues keys;
    AudioDeviceStatus status;
    Expected expected;
  };
  // In these rows the strategy flags 8, 16, 32 and 64 lead to kSilence, kHifi, kKtv and kAsr once
  // the row's other keys are present. Not every forced level is taken: AEC 40 replaces 100, but 50
  // leaves it at 100. A forced ANS of 120 comes out as 100 while the AI module key is unset.
  const Case cases[] = {
      {"defaults", {}, Speaker(), {Decider::kDefault, 100, 80, 100, -1, 1}},
      {"asr", asr_keys, Speaker(), {Decider::kAsr, 120, 120, 0, 7, 5}},
      {"asr wired", asr_keys, wired, {Decider::kAsr, 60, 120, 0, 7, 5}},
      {"asr without ai ec",
       {{&K().smart_3a_strategy_flag, 64}, {&K().ai_module_enabled, 1}},
       Speaker(),
       {Decider::kDefault, 100, 80, 100, -1, 1}},
      {"custom io", {}, custom_io, {Decider::kClose3A, 0, 0, 0, -1, 1}},
      {"model type 5 hifi",
       {{&K().smart_3a_strategy_flag, 16},
        {&K().ai_module_enabled, 1},
        {&K().enable_ai_ec_module, 1},
        {&K().ai_ec_model_type, 5}},
       Speaker(),
       {Decider::kHifi, 120, 80, 100, 11, 1}},
      {"model type 7 asr",
       {{&K().smart_3a_strategy_flag, 64},
        {&K().ai_module_enabled, 1},
        {&K().enable_ai_ec_module, 1},
        {&K().ai_ec_model_type, 7}},
       Speaker(),
       {Decider::kAsr, 120, 120, 0, 16, 5}},
      {"model type 7 ktv",
       {{&K().smart_3a_strategy_flag, 32},
        {&K().ai_module_enabled, 1},
        {&K().enable_ai_ec_module, 1},
        {&K().ai_ec_model_type, 9}},
       Speaker(),
       {Decider::kKtv, 120, 80, 120, 10, 1}},
      {"forced ans 120 without ai",
       {{&K().force_set_ans_level, 120}},
       Speaker(),
       {Decider::kDefault, 100, 100, 100, -1, 1}},
      {"forced aec 50 ignored",
       {{&K().force_set_aec_level, 50}},
       Speaker(),
       {Decider::kDefault, 100, 80, 100, -1, 1}},
      {"forced aec 40 and agc 0",
       {{&K().force_set_aec_level, 40}, {&K().force_set_agc_level, 0}},
       Speaker(),
       {Decider::kDefault, 40, 80, 0, -1, 1}},
      {"style 7 ignored",
       {{&K().ains_style, 7},
        {&K().ai_module_enabled, 1},
        {&K().ans_version, 4}},
       Speaker(),
       {Decider::kDefault, 100, 80, 100, -1, 1}},
      {"silence",
       {{&K().smart_3a_strategy_flag, 8},
        {&K().ai_module_enabled, 1},
        {&K().ans_version, 4}},
       Speaker(),
       {Decider::kSilence, 60, 120, 100, -1, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set only adds, so without this the ai_module_enabled of the "asr" row would still be on in
    // "forced ans 120 without ai".
    ClearKeys();
    Set(c.keys);
    // A new decider for each row, because the scene, detection results and last configuration live
    // in the object.
    Decider decider;
    const VekDspConfig config = decider.Decide(c.status);
    EXPECT_EQ(decider.scene(), c.expected.scene);
    EXPECT_EQ(config.aec_level, c.expected.aec);
    EXPECT_EQ(config.ans_level, c.expected.ans);
    EXPECT_EQ(config.agc_level, c.expected.agc);
    EXPECT_EQ(config.model_id, c.expected.model_id);
    EXPECT_EQ(config.ains_style, c.expected.ains_style);
    EXPECT_EQ(config.asd_mode, -1);
    EXPECT_EQ(config.kws_model_id, -1);
  }
}

TEST_F(DeciderTest, DefaultsGiveTheDefaultSceneInFull) {
  Decider decider;
  const VekDspConfig c = decider.Decide(Speaker());
  EXPECT_EQ(decider.scene(), Decider::kDefault);
  EXPECT_EQ(c.aec_level, 100);
  EXPECT_EQ(c.ans_level, 80);
  EXPECT_EQ(c.agc_level, 100);
  EXPECT_EQ(c.agc_mode, 0);
  EXPECT_EQ(c.ains_style, 1);
  EXPECT_TRUE(c.use_32k_process);
  EXPECT_EQ(c.linear_filter_type, 0);
  EXPECT_TRUE(c.enable_aec_beginning_mute);
  EXPECT_EQ(c.adaptive_aec_mode, -1);
  EXPECT_TRUE(EnablesProcessing(c));
}

TEST_F(DeciderTest, SoundCardRouteAndMuteKeys) {
  AudioDeviceStatus card = Speaker();
  card.play_route = kAudioRouteSoundCard;
  card.is_playing = true;
  Decider decider;
  VekDspConfig c = decider.Decide(card);
  // The sound-card optimisation: stereo echo cancellation, no gain control.
  EXPECT_EQ(c.aec_level, 60);
  EXPECT_EQ(c.adaptive_aec_mode, 1);
  EXPECT_EQ(c.agc_level, 0);
  EXPECT_EQ(c.ans_level, 0);
  EXPECT_FALSE(c.enable_aec_beginning_mute);

  Set({{&K().aec_beginning_mute_config, 2}});
  c = decider.Decide(card);
  EXPECT_TRUE(c.enable_aec_beginning_mute);

  // With the optimisation disabled and nothing playing, the sound card gets kClose3A, where AEC,
  // ANS and AGC are all off. The mute key set above is still in place.
  Set({{&K().disable_3a_optimization_for_sound_card, 1}});
  card.is_playing = false;
  c = decider.Decide(card);
  EXPECT_EQ(decider.scene(), Decider::kClose3A);
  EXPECT_FALSE(EnablesProcessing(c));
}

TEST_F(DeciderTest, FarFieldStyleAndLinearFilterKey) {
  Set({{&K().ains_style, 4},
       {&K().ai_module_enabled, 1},
       {&K().ans_version, 4},
       {&K().ains_near_field_threshold, 150},
       {&K().vek_delay_estimate_mode, 4}});
  Decider decider;
  VekDspConfig c = decider.Decide(Speaker());
  EXPECT_EQ(c.ains_style, 4);
  EXPECT_FLOAT_EQ(c.far_field_threshold, 1.0f);
  // The HiFi scene takes the linear-filter choice: bit 2 of the
  // delay-estimate key selects 0 on the loudspeaker.
  Set({{&K().smart_3a_strategy_flag, 16}});
  c = decider.Decide(Speaker());
  EXPECT_EQ(decider.scene(), Decider::kHifi);
  EXPECT_EQ(c.linear_filter_type, 0);
  // Only this key goes. Flag 16 stays set, so the scene is still kHifi and the change from 0 to 1
  // comes from the missing bit 2 (value 4).
  ResetConfig(K().vek_delay_estimate_mode, kMemory);
  c = decider.Decide(Speaker());
  EXPECT_EQ(c.linear_filter_type, 1);
}

TEST_F(DeciderTest, HifiFollowsMusicDetection) {
  Set({{&K().smart_3a_strategy_flag, 16 | 4},
       {&K().ai_module_enabled, 1},
       {&K().ans_version, 4}});
  Decider decider;
  // No detection result has arrived, so the music state is kUndetermined and ANS is 80. After 0.0
  // (kOther) the same keys and status give ANS 120, style 2 and AEC 60.
  EXPECT_EQ(decider.Decide(Speaker()).ans_level, 80);
  test::LogCapture log;
  decider.SetMusicDetectResult(0.0f);
  EXPECT_EQ(log.Count("[vek-dsp]set music detect result: kOther"), 1);
  const VekDspConfig c = decider.Decide(Speaker());
  EXPECT_EQ(c.ans_level, 120);
  EXPECT_EQ(c.ains_style, 2);
  EXPECT_EQ(c.aec_level, 60);
  // 0.5 is neither 0.0 nor 1.0 within 1e-5, so it replaces the earlier kOther instead of leaving
  // it.
  decider.SetMusicDetectResult(0.5f);
  EXPECT_EQ(decider.music_detect_result(), Decider::kUndetermined);
}

TEST_F(DeciderTest, CloudLineCarries9999ForAbsentKeys) {
  Set({{&K().force_set_agc_level, 120}});
  test::LogCapture log;
  Decider decider;
  decider.Decide(Speaker());
  EXPECT_EQ(log.Count("[vek-dsp]Vek dsp config, aec level: 100, agc level: "
                      "120, ans level: 80, ains style: kSuperNoiseReduction, "
                      "adaptive aec mode: VekAdaptiveAecModeDisabled"),
            1);
  // Absent force keys print 9999 because 0 is a real forced level, as the row "forced aec 40 and
  // agc 0" shows. The last two keys print 0 when absent.
  EXPECT_EQ(log.Count(". cloud config, force_aec_level: 9999, "
                      "force_ans_level: 9999, force_agc_level: 120, "
                      "ains_style: 0, aec_beginning_mute_config: 0"),
            1);
  // An unchanged result is not logged again.
  decider.Decide(Speaker());
  EXPECT_EQ(log.Count("cloud config"), 1);
}

TEST_F(DeciderTest, NamesOfScenesAndEquality) {
  EXPECT_EQ(Decider::SceneName(Decider::kAsr), "kAsr");
  EXPECT_EQ(Decider::SceneName(9), "Scene::UN_DEF(9)");
  VekDspConfig a;
  VekDspConfig b;
  b.far_field_threshold = a.far_field_threshold + 5e-6f;
  EXPECT_TRUE(a == b);
  b.far_field_threshold = a.far_field_threshold + 1e-3f;
  EXPECT_TRUE(a != b);
  // Copying removes the threshold difference, so the next comparison can differ only through
  // kws_model_id.
  b = a;
  b.kws_model_id = 13;
  EXPECT_TRUE(a != b);
}

}  // namespace
}  // namespace nuvela
