/*
 * Turns the capture backlog into a list of switched-off features that grows or shrinks by at most
 * one entry per call. Check gates on the configuration and on time, then sends a small backlog to
 * TryRecover and a large one to TryDowngrade. TryDowngrade appends the first feature whose rule
 * matches the attached positions and the levels in use; TryRecover takes back only kDspAins and
 * kDspAiec. The list and timestamps persist between calls, so the caller keeps one controller and
 * calls Check regularly.
 */
#include "audio/engine2/io_service/preprocessor/audio_power_save_controller.h"

#include <algorithm>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_log_tags.h"
#include "base/time/default_tick_clock.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {

namespace {

constexpr base::TimeDelta kCheckInterval = base::TimeDelta::FromSeconds(1);
constexpr base::TimeDelta kGracePeriod = base::TimeDelta::FromSeconds(20);
constexpr base::TimeDelta kDowngradeInterval = base::TimeDelta::FromSeconds(5);
constexpr int64_t kRecoveryStepSeconds = 40;
constexpr int32_t kMaxRecoveries = 5;
// A backlog of 100 to 1500 ms changes nothing; the gap between the two thresholds keeps the list
// from flipping around a single limit.
constexpr int32_t kRecoverBelowMs = 99;       // backlog at or below
constexpr int32_t kDowngradeFromMs = 1501;    // backlog at or above
constexpr int32_t kEnabledBit = 2;

void LogFeature(const char* change, PowerSaveFeature feature) {
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                 "%sPowerSaveFeature %s: %s", "", change,
                 PowerSaveFeatureToString(feature).c_str());
}

bool HasPosition(const std::vector<int32_t>& positions, int32_t position) {
  return std::find(positions.begin(), positions.end(), position) !=
         positions.end();
}

}  // namespace

std::string PowerSaveFeatureToString(int32_t feature) {
  switch (feature) {
    case kHowlingProcess:
      return "kHowlingProcess";
    case kDspAiec:
      return "kDspAiec";
    case kSceneDetect:
      return "kSceneDetect";
    case kMusicDetect:
      return "kMusicDetect";
    case kDspAins:
      return "kDspAins";
    case kAIVoiceChanger:
      return "kAIVoiceChanger";
    case kVoiceBeauty:
      return "kVoiceBeauty";
  }
  return "PowerSaveFeature::UN_DEF(" + std::to_string(feature) + ")";
}

// clock_ is declared before creation_time_, so it is already set when the grace period's starting
// point is read from it.
AudioPowerSaveController::AudioPowerSaveController(const base::TickClock* clock)
    : clock_(clock ? clock : base::DefaultTickClock::GetInstance()),
      creation_time_(clock_->NowTicks()) {}

std::vector<PowerSaveFeature> AudioPowerSaveController::Check(
    int32_t backlog_ms,
    const std::vector<int32_t>& positions) {
  const AudioConfigKeys& keys = AudioConfigKeys::GetInstance();
  // The default of 1 leaves bit value 2 clear, so an unset key gives an empty list. The stored
  // list and timers stay untouched and count again once the bit is set.
  if (!(GetConfigInt(keys.restart_unhealthy_device_enabled, 1) & kEnabledBit))
    return {};
  const base::TimeTicks now = clock_->NowTicks();
  // The flag lets the very first call through, as last_check_time_ holds no real time yet. Calls
  // less than a second after a full check get the stored list, whatever their backlog.
  if (first_check_done_ && now - last_check_time_ < kCheckInterval)
    return downgraded_;
  first_check_done_ = true;
  last_check_time_ = now;
  if (backlog_ms <= kRecoverBelowMs) {
    TryRecover(now);
  } else if (backlog_ms >= kDowngradeFromMs &&
             now - creation_time_ >= kGracePeriod) {
    TryDowngrade(positions, now);
  }
  return downgraded_;
}

bool AudioPowerSaveController::Has(PowerSaveFeature feature) const {
  return std::find(downgraded_.begin(), downgraded_.end(), feature) !=
         downgraded_.end();
}

void AudioPowerSaveController::Remove(PowerSaveFeature feature) {
  downgraded_.erase(
      std::remove(downgraded_.begin(), downgraded_.end(), feature),
      downgraded_.end());
}

void AudioPowerSaveController::TryDowngrade(
    const std::vector<int32_t>& positions,
    base::TimeTicks now) {
  if (first_downgrade_check_done_ &&
      now - last_downgrade_check_time_ < kDowngradeInterval) {
    return;
  }
  // The five seconds start here even if no rule below matches, so a new filter or level may wait
  // that long to be considered.
  first_downgrade_check_done_ = true;
  last_downgrade_check_time_ = now;

  std::shared_ptr<AudioCaptureState> state = AudioCaptureStateHolder::Get();
  const bool has_3a = HasPosition(positions, 1);
  const int32_t ans_mode =
      GetConfigInt(AudioConfigKeys::GetInstance().adaptive_ans_mode, 0);
  // The else-if chain adds one feature per pass, and Has makes the next pass move on to the next
  // rule. Positions {1, 4} with both levels at 120 and ans_mode 0 give kHowlingProcess, kDspAiec,
  // then kDspAins.
  if (HasPosition(positions, 4) && !Has(kHowlingProcess)) {
    downgraded_.push_back(kHowlingProcess);
    LogFeature("downgraded", kHowlingProcess);
  } else if (has_3a && !Has(kDspAiec) && state->aec_level.Get(0) == kAiLevel) {
    downgraded_.push_back(kDspAiec);
    // Only the two 3A rules set this flag and time; without such a downgrade TryRecover returns at
    // once.
    has_downgraded_ = true;
    last_3a_downgrade_time_ = now;
    LogFeature("downgraded", kDspAiec);
  } else if (has_3a && !Has(kSceneDetect) && (ans_mode & 2)) {
    downgraded_.push_back(kSceneDetect);
    LogFeature("downgraded", kSceneDetect);
  } else if (has_3a && !Has(kDspAins) && state->ans_level.Get(0) == kAiLevel) {
    downgraded_.push_back(kDspAins);
    has_downgraded_ = true;
    last_3a_downgrade_time_ = now;
    LogFeature("downgraded", kDspAins);
  } else if (HasPosition(positions, 8) && !Has(kAIVoiceChanger)) {
    downgraded_.push_back(kAIVoiceChanger);
    LogFeature("downgraded", kAIVoiceChanger);
  } else if (HasPosition(positions, 7) && !Has(kVoiceBeauty)) {
    downgraded_.push_back(kVoiceBeauty);
    LogFeature("downgraded", kVoiceBeauty);
  }
}

void AudioPowerSaveController::TryRecover(base::TimeTicks now) {
  if (!has_downgraded_ || recovery_count_ >= kMaxRecoveries)
    return;
  // The wait grows with each recovery: 40, 80, 120, 160, then 200 s, measured from the last 3A
  // downgrade and not from the last recovery.
  const base::TimeDelta wait = base::TimeDelta::FromSeconds(
      recovery_count_ * kRecoveryStepSeconds + kRecoveryStepSeconds);
  if (now - last_3a_downgrade_time_ < wait)
    return;
  std::shared_ptr<AudioCaptureState> state = AudioCaptureStateHolder::Get();
  // kDspAins goes first. While it is listed and ANS is still at the AI level, kDspAiec is not
  // looked at either.
  if (Has(kDspAins)) {
    if (state->ans_level.Get(0) == kAiLevel)
      return;
    Remove(kDspAins);
    LogFeature("recovered", kDspAins);
    ++recovery_count_;
  } else if (Has(kDspAiec)) {
    if (state->aec_level.Get(0) == kAiLevel)
      return;
    Remove(kDspAiec);
    LogFeature("recovered", kDspAiec);
    ++recovery_count_;
  }
}

}  // namespace nuvela
