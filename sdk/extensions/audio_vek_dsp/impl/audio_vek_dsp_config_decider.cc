/*
 * Turns the device status, the cloud keys and the latest detector results into one DSP
 * configuration. Decide picks a scene, lets BuildScene fill in that scene's base values, and then
 * applies the sound-card rules, the forced cloud values and the limits set by the enabled AI
 * modules, in that order, so later steps win. The setters only store stereo, music and noise-scene
 * state, which takes effect at the next Decide. The previous configuration is kept as well, both
 * to log changes and as the base of the closed scene.
 */
#include "sdk/extensions/audio_vek_dsp/impl/audio_vek_dsp_config_decider.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <optional>

#include "audio/common/audio_config_keys.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

constexpr LogTag kTag{"vek-dsp", true};
constexpr int32_t kLogInfo = 0;

#define DECIDER_LOG(severity, ...) \
  LogPrintTagged((severity), __FILE__, __LINE__, &kTag, __VA_ARGS__)

// Absent force keys print as this.
constexpr int32_t kAbsentKey = 9999;

// Library AEC model ids by the model-type key, for HiFi, KTV and ASR.
struct AecModelRow {
  int32_t hifi;
  int32_t ktv;
  int32_t asr;
};
// Indexed by the model-type key. The default type 4 selects the fifth row: 3 for HiFi, 10 for KTV
// and 7 for ASR.
constexpr AecModelRow kAecModels[] = {
    {3, 6, 7},  {3, 6, 7},   {3, 6, 7},   {3, 6, 7},
    {3, 10, 7}, {11, 10, 7}, {15, 10, 7}, {15, 10, 16},
};

// Out-of-range types use the nearest row instead of reading past the table: -1 takes row 0 and 9
// takes row 7.
AecModelRow AecModels(int32_t type) {
  if (type < 0)
    type = 0;
  return kAecModels[std::min<int32_t>(type, 7)];
}

bool IsOneOf(int32_t value, std::initializer_list<int32_t> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

const char* AinsStyleName(int32_t style) {
  switch (style) {
    case 0: return "kNull";
    case 1: return "kSuperNoiseReduction";
    case 2: return "kVoiceProtection";
    case 3: return "kMusicProtection";
    case 4: return "kFarFieldReduction";
    case 5: return "kAsrFriendly";
    case 6: return "kMeeting";
    default: return "AinsStyle Invalid";
  }
}

const char* AdaptiveAecModeName(int32_t mode) {
  switch (mode) {
    case -1: return "VekAdaptiveAecModeDisabled";
    case 0: return "VekAdaptiveAecModeMono";
    case 1: return "VekAdaptiveAecModeStereo";
    default: return "InvalidAdaptiveAecMode";
  }
}

const char* AgcModeName(int32_t mode) {
  switch (mode) {
    case 0: return "VekAgcModeAdaptive";
    case 1: return "VekAgcModeFixed";
    case 2: return "VekAgcModeEbuR128";
    default: return "InvalidAgcMode";
  }
}

const char* MusicResultName(int32_t result) {
  switch (result) {
    case 1: return "kMusic";
    case 2: return "kOther";
    default: return "kUndetermined";
  }
}

const char* AnsSceneName(int32_t result) {
  switch (result) {
    case 0: return "QuietIndoor";
    case 1: return "NoisyIndoor";
    case 2: return "QuietOutdoor";
    case 3: return "NoisyOutdoor";
    case 4: return "Music";
    case 5: return "PureNoise";
    default: return "Unknown";
  }
}

// A sound card counts as a headset here, so the HiFi, KTV and ASR scenes start from AEC level 60
// on that route instead of 120.
bool IsHeadsetRoute(int32_t route) {
  return route == kAudioRouteWiredHeadset ||
         route == kAudioRouteBluetoothHeadset || route == kAudioRouteSoundCard;
}

}  // namespace

// Decide uses this to tell whether a new configuration must be logged, so a field left out here
// could change without a log line. The threshold is a float and is compared with a tolerance.
bool operator==(const VekDspConfig& a, const VekDspConfig& b) {
  return a.aec_level == b.aec_level && a.ans_level == b.ans_level &&
         a.agc_level == b.agc_level && a.asd_mode == b.asd_mode &&
         a.adaptive_aec_mode == b.adaptive_aec_mode &&
         a.ains_style == b.ains_style &&
         a.use_32k_process == b.use_32k_process &&
         a.linear_filter_type == b.linear_filter_type &&
         a.enable_aec_beginning_mute == b.enable_aec_beginning_mute &&
         a.model_id == b.model_id && a.agc_mode == b.agc_mode &&
         fabsf(a.far_field_threshold - b.far_field_threshold) <= 1e-5f &&
         a.enable_ains_weak_suppress == b.enable_ains_weak_suppress &&
         a.enable_audio_content_detect == b.enable_audio_content_detect &&
         a.kws_model_id == b.kws_model_id &&
         a.aec_stereo_reference_pcm_strategy ==
             b.aec_stereo_reference_pcm_strategy &&
         a.enable_dsp_dc_suppress == b.enable_dsp_dc_suppress;
}

bool operator!=(const VekDspConfig& a, const VekDspConfig& b) {
  return !(a == b);
}

// One nonzero level is enough. The other fields, such as the style or the filter type, do not
// count as processing on their own.
bool EnablesProcessing(const VekDspConfig& config) {
  return config.aec_level != 0 || config.ans_level != 0 ||
         config.agc_level != 0;
}

// snprintf cuts the text off at 639 characters plus the terminator, so a longer format needs a
// larger buffer to be logged whole.
std::string VekDspConfigToString(const VekDspConfig& c) {
  char text[640];
  snprintf(text, sizeof(text),
           "Vek dsp config, aec level: %d, agc level: %d, ans level: %d, "
           "ains style: %s, adaptive aec mode: %s, use_32k_process: %d, "
           "linear_filter_type: %d, enable_aec_beginning_mute: %d, "
           "agc_mode: %s, model_id: %d, far_field_threshold: %f, "
           "enable_ains_weak_suppress: %d, asd_mode: %d, "
           "enable_audio_content_detect: %d, kws_model_id: %d",
           c.aec_level, c.agc_level, c.ans_level, AinsStyleName(c.ains_style),
           AdaptiveAecModeName(c.adaptive_aec_mode), c.use_32k_process ? 1 : 0,
           c.linear_filter_type, c.enable_aec_beginning_mute ? 1 : 0,
           AgcModeName(c.agc_mode), c.model_id, c.far_field_threshold,
           c.enable_ains_weak_suppress ? 1 : 0, c.asd_mode,
           c.enable_audio_content_detect ? 1 : 0, c.kws_model_id);
  return text;
}

// The keys of one decision, read once each.
struct AudioVekDspConfigDecider::Keys {
  // Optional because 0 is a real forced value that turns a stage off, which must stay distinct
  // from an absent key.
  std::optional<int32_t> force_aec;
  std::optional<int32_t> force_ans;
  std::optional<int32_t> force_agc;
  bool ai_module = false;
  bool ai_ec_module = false;
  int32_t ai_ec_model_type = 4;
  int32_t agc_version = 2;
  int32_t ans_version = 2;
  int32_t ains_style = 0;
  int32_t smart_flag = 0;
  int32_t near_field = 50;
  bool sound_card_off = false;
  int32_t mute = 0;
  int32_t delay_estimate_mode = 0;
  int32_t adaptive_ans = 0;
  int32_t disable_stereo = 5;

  static Keys Read() {
    const AudioConfigKeys& k = AudioConfigKeys::GetInstance();
    Keys keys;
    keys.force_aec = GetConfigOptionalInt(k.force_set_aec_level, std::nullopt);
    keys.force_ans = GetConfigOptionalInt(k.force_set_ans_level, std::nullopt);
    keys.force_agc = GetConfigOptionalInt(k.force_set_agc_level, std::nullopt);
    keys.ai_module = GetConfigBool(k.ai_module_enabled, false);
    keys.ai_ec_module = GetConfigBool(k.enable_ai_ec_module, false);
    keys.ai_ec_model_type = GetConfigInt(k.ai_ec_model_type, 4);
    keys.agc_version = GetConfigInt(k.agc_version, 2);
    keys.ans_version = GetConfigInt(k.ans_version, 2);
    keys.ains_style = GetConfigInt(k.ains_style, 0);
    keys.smart_flag = GetConfigInt(k.smart_3a_strategy_flag, 0);
    keys.near_field = GetConfigInt(k.ains_near_field_threshold, 50);
    keys.sound_card_off =
        GetConfigBool(k.disable_3a_optimization_for_sound_card, false);
    keys.mute = GetConfigInt(k.aec_beginning_mute_config, 0);
    keys.delay_estimate_mode = GetConfigInt(k.vek_delay_estimate_mode, 0);
    keys.adaptive_ans = GetConfigInt(k.adaptive_ans_mode, 0);
    keys.disable_stereo = GetConfigInt(k.disable_stereo_3a_processing, 5);
    return keys;
  }

  bool ai() const { return ai_module; }
  // Needs the general AI switch too; the echo module key alone has no effect.
  bool ai_ec() const { return ai_module && ai_ec_module; }
  bool ai_ans() const { return ai_module && ans_version == 4; }
  // Tests presence, not validity. A forced level that Decide later rejects, such as 50, still
  // makes this false and so keeps ChooseScene from closing processing.
  bool no_forced_level() const {
    return !force_aec && !force_ans && !force_agc;
  }
  // Bits count from 0. A flag of 24 sets bits 3 and 4, which asks for the silence scene when AI is
  // on and otherwise for HiFi outside VOIP mode.
  bool smart(int bit) const { return (smart_flag >> bit) & 1; }
  bool adaptive(int bit) const { return (adaptive_ans >> bit) & 1; }
};

namespace {

using Keys = AudioVekDspConfigDecider::Keys;

// A sound card qualifies by route or by capture device, while a wired headset qualifies only
// together with stereo. VOIP mode or the disabling key rules out all of them.
bool SoundCardOptimisation(const AudioDeviceStatus& s,
                           const Keys& keys,
                           bool stereo) {
  if (keys.sound_card_off || s.is_VOIP_mode)
    return false;
  return s.play_route == kAudioRouteSoundCard ||
         (s.play_route == kAudioRouteWiredHeadset && stereo) ||
         s.capture_device_type == kAudioDeviceSoundcard;
}

// Returns 0 in VOIP mode and on headset routes. Elsewhere it returns 1 unless the bit of value 4
// is set in the delay-estimate key, so a key of 4 or 6 gives 0 and a key of 3 gives 1.
int32_t LinearFilterChoice(const AudioDeviceStatus& s, const Keys& keys) {
  if (s.is_VOIP_mode || IsHeadsetRoute(s.play_route))
    return 0;
  return (keys.delay_estimate_mode & 4) ? 0 : 1;
}

bool BeginningMute(const AudioDeviceStatus& s) {
  return !(s.is_VOIP_mode || s.play_route == kAudioRouteSoundCard ||
           s.capture_device_type == kAudioDeviceSoundcard);
}

// Content detection with the voice-protection style, when the adaptive-ANS
// key asks for it.
void ContentDetectRule(const Keys& keys, VekDspConfig* c) {
  if (keys.adaptive(1)) {
    c->enable_audio_content_detect = true;
    c->ains_style = kAinsVoiceProtection;
  }
}

}  // namespace

std::string AudioVekDspConfigDecider::SceneName(int32_t scene) {
  switch (scene) {
    case kClose3A: return "kClose3A";
    case kDefault: return "kDefault";
    case kSilence: return "kSilence";
    case kHifi: return "kHifi";
    case kKtv: return "kKtv";
    case kAsr: return "kAsr";
    default: return "Scene::UN_DEF(" + std::to_string(scene) + ")";
  }
}

// The first matching rule wins, so the order of the checks is the priority: closing comes before
// the strategy flag, and within the flag the lower bits come first.
AudioVekDspConfigDecider::Scene AudioVekDspConfigDecider::ChooseScene(
    const AudioDeviceStatus& s,
    const Keys& keys) const {
  const bool voip = s.is_VOIP_mode;
  if (s.capture_device_type == kAudioDeviceCustomIo && keys.no_forced_level()) {
    // Custom capture stays open only when adaptive bit 0 is set, the mode is not VOIP and the
    // stream is not stereo. Failing one of these closes processing.
    if (!(keys.adaptive(0) && !voip) || stereo_status_)
      return kClose3A;
  }
  // For a sound card SoundCardOptimisation is false only in VOIP mode or with the disabling key
  // set, so this rule covers just those cases, and only while capturing without playback.
  if ((s.play_route == kAudioRouteSoundCard ||
       s.capture_device_type == kAudioDeviceSoundcard) &&
      keys.no_forced_level() &&
      !SoundCardOptimisation(s, keys, stereo_status_) && s.is_capturing &&
      !s.is_playing) {
    return kClose3A;
  }
  if (keys.smart(3) && keys.ai())
    return kSilence;
  if (keys.smart(4) && !voip)
    return kHifi;
  if (keys.smart(5) && !voip && keys.ai())
    return kKtv;
  if (keys.smart(6) && !voip && keys.ai() && keys.ai_ec())
    return kAsr;
  return kDefault;
}

// Refines the noise settings that the HiFi case has already filled in. It reads c->model_id, so
// the model must be chosen before the call. Strategy bits 1 and 2 enable it; with neither set, or
// in VOIP mode, the scene values stand.
void AudioVekDspConfigDecider::AdjustHifi(const AudioDeviceStatus& s,
                                          const Keys& keys,
                                          VekDspConfig* c) const {
  if (s.is_VOIP_mode || !(keys.smart(1) || keys.smart(2)))
    return;
  // Needs a definite non-music result; an undetermined one falls through to the rules below. The
  // early return keeps those rules from changing the levels chosen here.
  if (keys.smart(2) && music_result_ == kOther) {
    c->aec_level = 60;
    c->use_32k_process = true;
    c->ans_level = keys.ai_ans() ? 120 : 80;
    c->ains_style = kAinsVoiceProtection;
    return;
  }
  if (keys.smart(1))
    c->ans_level = keys.adaptive(0) ? 20 : 40;
  // Model 15 is in the HiFi column for types 6 and 7 only, and it is assigned only with AI echo
  // cancellation on a non-headset route. This replaces the 20 or 40 set just above.
  if (keys.smart(1) && c->model_id == 15 && s.is_playing) {
    c->ans_level = 120;
    c->ains_style = kAinsMeeting;
    c->enable_ains_weak_suppress = true;
  }
  // Comes last, so a noisy outdoor scene raises the level to 120 whatever the rules above chose.
  // If the AI module is off, Decide later lowers that to 100.
  if (keys.adaptive(2) && ans_scene_result_ == NoisyOutdoor &&
      music_result_ == kOther) {
    c->ans_level = 120;
    c->enable_ains_weak_suppress = true;
  }
}

// Works from the scene_ member, not from a parameter, so Decide must store the new scene before
// calling it. The result is a starting point that Decide still overrides.
VekDspConfig AudioVekDspConfigDecider::BuildScene(const AudioDeviceStatus& s,
                                                  const Keys& keys) const {
  const bool headset = IsHeadsetRoute(s.play_route);
  const AecModelRow models = AecModels(keys.ai_ec_model_type);
  VekDspConfig c;
  switch (scene_) {
    case kClose3A:
      // Starts from the last configuration so that closing mainly zeroes the three levels and does
      // not also switch filter, model or style.
      c = last_config_;
      c.aec_level = 0;
      c.ans_level = 0;
      c.agc_level = 0;
      break;
    case kSilence:
      c.aec_level = 60;
      c.ans_level = 120;
      c.agc_mode = 1;
      c.agc_level = 100;
      c.ains_style = keys.ai_ans() ? kAinsMeeting : kAinsNull;
      c.use_32k_process = true;
      c.linear_filter_type = LinearFilterChoice(s, keys);
      break;
    case kHifi:
      if (!keys.ai_ec() || headset) {
        c.aec_level = 60;
        c.linear_filter_type = LinearFilterChoice(s, keys);
      } else {
        c.aec_level = 120;
        c.model_id = models.hifi;
        // Models 11 and 15 take filter type 0 and the others in the HiFi column take 1. With the
        // default type 4 the model is 3, so the filter type is 1.
        c.linear_filter_type = (c.model_id == 11 || c.model_id == 15) ? 0 : 1;
      }
      c.use_32k_process = true;
      c.ans_level = 80;
      c.agc_mode = keys.agc_version == 6 ? 2 : 0;
      c.agc_level = 100;
      ContentDetectRule(keys, &c);
      AdjustHifi(s, keys, &c);
      break;
    case kKtv:
      c.aec_level = 60;
      if (keys.ai_ec() && !headset) {
        c.aec_level = 120;
        c.model_id = models.ktv;
      }
      // Depends on the model set just above. With AI echo cancellation off a headset, type 4
      // selects model 10 and so filter type 2, while type 0 selects model 6 and so filter type 0.
      c.linear_filter_type = c.model_id == 10 ? 2 : 0;
      c.use_32k_process = true;
      c.ans_level = 80;
      c.agc_mode = 0;
      c.agc_level = 120;
      ContentDetectRule(keys, &c);
      break;
    case kAsr:
      // This scene is only chosen with AI echo cancellation enabled, so the later module checks
      // leave the 120 in place. A headset gets 60 but keeps the ASR model id.
      c.aec_level = headset ? 60 : 120;
      c.model_id = models.asr;
      c.use_32k_process = true;
      c.linear_filter_type = 0;
      c.agc_mode = 0;
      c.agc_level = 0;
      c.ans_level = 120;
      c.ains_style = kAinsAsrFriendly;
      break;
    case kDefault:
    default:
      c.aec_level = 100;
      c.ans_level = 80;
      c.agc_mode = 0;
      c.agc_level = 100;
      c.use_32k_process = true;
      c.linear_filter_type = 0;
      ContentDetectRule(keys, &c);
      break;
  }
  // Applied to every scene, so in the closed scene it replaces the value copied from the last
  // configuration. The mute key can still override it in Decide.
  c.enable_aec_beginning_mute = BeginningMute(s);
  return c;
}

// Each call reads the keys afresh, so a cloud change takes effect at the next decision. The order
// of the steps is part of the result: device rules override the scene, forced values override
// both, and the AI module limits come last.
VekDspConfig AudioVekDspConfigDecider::Decide(const AudioDeviceStatus& s) {
  if (s != last_status_)
    DECIDER_LOG(kLogInfo, "%s", s.ToString().c_str());
  last_status_ = s;

  const Keys keys = Keys::Read();
  const Scene scene = ChooseScene(s, keys);
  if (scene != scene_) {
    DECIDER_LOG(kLogInfo, "old scene: %s, new scene: %s",
                SceneName(scene_).c_str(), SceneName(scene).c_str());
    // Stored before BuildScene runs, since that method switches on the member.
    scene_ = scene;
  }
  VekDspConfig c = BuildScene(s, keys);
  const bool voip = s.is_VOIP_mode;

  // The closed scene skips the device rules, so its zero levels and the rest of the copied
  // configuration stay as they are.
  if (scene_ != kClose3A) {
    if (SoundCardOptimisation(s, keys, stereo_status_)) {
      c.aec_level = 60;
      c.adaptive_aec_mode = 1;
      c.agc_level = 0;
      c.use_32k_process = true;
      c.linear_filter_type = 0;
      // Noise suppression stays off unless strategy bit 1 is set, in which case it is 40, or 0
      // when adaptive bit 0 is set as well.
      c.ans_level =
          (keys.smart(1) && !voip) ? (keys.adaptive(0) ? 0 : 40) : 0;
    } else {
      c.adaptive_aec_mode = -1;
      // Reached by a sound card when the optimisation is ruled out by VOIP mode or the key. All
      // three stages are turned off, though a forced level below can turn one on again.
      if (s.play_route == kAudioRouteSoundCard ||
          s.capture_device_type == kAudioDeviceSoundcard) {
        c.aec_level = 0;
        c.ans_level = 0;
        c.agc_level = 0;
        c.linear_filter_type = 0;
      }
    }
  }

  // Cloud values.
  if (keys.force_aec && IsOneOf(*keys.force_aec, {0, 40, 60, 80, 100, 120}))
    c.aec_level = *keys.force_aec;
  // Level 120 needs the AI echo module. The check follows the forced value so that it covers a
  // forced 120 too, and it resets the filter type along with the level.
  if (c.aec_level == 120 && !keys.ai_ec()) {
    c.aec_level = 60;
    c.linear_filter_type = 0;
  }
  if (keys.force_agc && IsOneOf(*keys.force_agc, {0, 100, 120}))
    c.agc_level = *keys.force_agc;
  if (keys.force_ans &&
      IsOneOf(*keys.force_ans, {0, 10, 20, 40, 60, 80, 100, 120})) {
    // A forced 120 with AI on resets the related noise options too. With AI off it takes the other
    // branch, is stored as 120, and is lowered to 100 further down.
    if (*keys.force_ans == 120 && keys.ai()) {
      c.ans_level = 120;
      c.use_32k_process = true;
      c.enable_ains_weak_suppress = false;
      c.enable_audio_content_detect = false;
      if (!keys.ai_ans())
        c.ains_style = kAinsNull;
      // With noise suppression forced to 120, echo cancellation does not stay at 120 unless the
      // model is 9. No row of the model table holds 9, so a model taken from it drops to 60.
      if (c.aec_level == 120 && c.model_id != 9)
        c.aec_level = 60;
    } else {
      c.ans_level = *keys.force_ans;
    }
  }
  // A key of 0 keeps the style chosen by the scene. Values 1 to 6 replace it, but only with AI
  // noise suppression.
  if (keys.ains_style >= 1 && keys.ains_style <= 6 && keys.ai_ans()) {
    c.ains_style = keys.ains_style;
    if (keys.ains_style == kAinsFarFieldReduction)
      c.far_field_threshold = std::min(keys.near_field, 100) / 100.0f;
  }
  // Placed after the style override so that it sees the final style, whether it came from the
  // scene or from the key.
  if (c.ains_style == kAinsMeeting)
    c.enable_audio_content_detect = false;
  // Values other than 1 and 2 keep the choice BuildScene made from the device.
  if (keys.mute == 1)
    c.enable_aec_beginning_mute = false;
  else if (keys.mute == 2)
    c.enable_aec_beginning_mute = true;
  if (!keys.ai() && c.ans_level == 120)
    c.ans_level = 100;
  if (c.aec_level == 120 && !keys.ai_ec())
    c.aec_level = 60;

  // Set for every scene, so these two fields do not depend on the scene or on the copied
  // configuration.
  c.asd_mode = -1;
  c.kws_model_id = -1;

  // Must compare before last_config_ is overwritten below; repeated decisions with the same
  // outcome then log nothing.
  if (c != last_config_) {
    DECIDER_LOG(
        kLogInfo,
        "%s. cloud config, force_aec_level: %d, force_ans_level: %d, "
        "force_agc_level: %d, ains_style: %d, aec_beginning_mute_config: %u, "
        "smart_3a_strategy_flag: %u, is_enable_ai_ec_module: %d, "
        "is_ai_module_enabled: %d, disable_3a_optimization_for_sound_card: "
        "%d, ai_ec_model_type: %d, ains_near_field_probability_threshold: %u, "
        "ans_version: %u, disable_stereo_3a_processing: %u, "
        "vek_delay_estimate_mode: %u, adaptive_ans_mode: %u",
        VekDspConfigToString(c).c_str(), keys.force_aec.value_or(kAbsentKey),
        keys.force_ans.value_or(kAbsentKey),
        keys.force_agc.value_or(kAbsentKey), keys.ains_style,
        static_cast<uint32_t>(keys.mute),
        static_cast<uint32_t>(keys.smart_flag), keys.ai_ec_module ? 1 : 0,
        keys.ai_module ? 1 : 0, keys.sound_card_off ? 1 : 0,
        keys.ai_ec_model_type, static_cast<uint32_t>(keys.near_field),
        static_cast<uint32_t>(keys.ans_version),
        static_cast<uint32_t>(keys.disable_stereo),
        static_cast<uint32_t>(keys.delay_estimate_mode),
        static_cast<uint32_t>(keys.adaptive_ans));
  }
  last_config_ = c;
  return c;
}

void AudioVekDspConfigDecider::SetStereoStatus(bool stereo) {
  if (stereo != stereo_status_) {
    DECIDER_LOG(kLogInfo, "old stereo status: %d, new status: %d",
                stereo_status_ ? 1 : 0, stereo ? 1 : 0);
  }
  stereo_status_ = stereo;
}

// Only values within 1e-5 of 1 or 0 count as a verdict. Anything between, such as 0.5, resets the
// result to undetermined, which disables the non-music rules in AdjustHifi.
void AudioVekDspConfigDecider::SetMusicDetectResult(float probability) {
  MusicDetectResult result = kUndetermined;
  if (fabsf(probability - 1.0f) <= 1e-5f)
    result = kMusic;
  else if (fabsf(probability) <= 1e-5f)
    result = kOther;
  if (result != music_result_)
    DECIDER_LOG(kLogInfo, "set music detect result: %s",
                MusicResultName(result));
  music_result_ = result;
}

// Stores codes without a range check. An unknown code is logged as "Unknown" and matches no rule,
// since AdjustHifi tests for NoisyOutdoor alone.
void AudioVekDspConfigDecider::SetAnsSceneResult(int32_t result) {
  if (result != ans_scene_result_)
    DECIDER_LOG(kLogInfo, "set adaptive ans scene detect result: %s",
                AnsSceneName(result));
  ans_scene_result_ = result;
}

}  // namespace nuvela
