// AudioPowerSaveController: decides which expensive record-filter features
// to switch off while the preprocessing thread falls behind capture, and
// brings the two 3A features back once it has caught up. It only decides;
// the preprocessor applies the list to its filters.
//
//   nuvela::AudioPowerSaveController controller;
//   auto downgraded = controller.Check(2000, {1, 4});   // backlog ms,
//                                                       // filter positions
//   // after the 20 s grace period, one more feature per 5 s:
//   // {kHowlingProcess}, then {kHowlingProcess, kDspAiec}, ...
//
// Off unless bit 1 (value 2) of "Nuvela.Audio.common.restart.unhealthy.
// device.enabled" is set. Reads the AEC and ANS levels in use from the
// capture state (120: the AI level).
//
// Threading: one thread (the preprocessing thread); no locks of its own.
#ifndef AUDIO_ENGINE2_IO_SERVICE_PREPROCESSOR_AUDIO_POWER_SAVE_CONTROLLER_H_
#define AUDIO_ENGINE2_IO_SERVICE_PREPROCESSOR_AUDIO_POWER_SAVE_CONTROLLER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "audio/common/audio_state.h"
#include "base/time/time.h"

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

enum PowerSaveFeature : int32_t {
  kHowlingProcess = 0,
  kDspAiec = 1,
  kSceneDetect = 2,
  kMusicDetect = 3,
  kDspAins = 4,
  kAIVoiceChanger = 5,
  kVoiceBeauty = 6,
};

// "kDspAiec", ...; other values "PowerSaveFeature::UN_DEF(<value>)".
std::string PowerSaveFeatureToString(int32_t feature);

class AudioPowerSaveController : public AudioCaptureStateHolder {
 public:
  // The 3A level that marks the AI processing.
  static constexpr int32_t kAiLevel = 120;

  // |clock| (null: the process-wide one) must outlive the controller.
  explicit AudioPowerSaveController(const base::TickClock* clock = nullptr);
  AudioPowerSaveController(const AudioPowerSaveController&) = delete;
  AudioPowerSaveController& operator=(const AudioPowerSaveController&) =
      delete;

  // |backlog_ms|: the capture track's cached duration; |positions|: the
  // ascending positions of the attached record filters. Returns the
  // downgraded features in the order of downgrading; empty while the
  // configuration bit is clear.
  std::vector<PowerSaveFeature> Check(int32_t backlog_ms,
                                      const std::vector<int32_t>& positions);

  int32_t recovery_count() const { return recovery_count_; }

 private:
  bool Has(PowerSaveFeature feature) const;
  void Remove(PowerSaveFeature feature);
  void TryDowngrade(const std::vector<int32_t>& positions,
                    base::TimeTicks now);
  void TryRecover(base::TimeTicks now);

  const base::TickClock* const clock_;
  std::vector<PowerSaveFeature> downgraded_;
  bool first_check_done_ = false;
  base::TimeTicks last_check_time_;
  const base::TimeTicks creation_time_;
  bool first_downgrade_check_done_ = false;
  base::TimeTicks last_downgrade_check_time_;
  bool has_downgraded_ = false;
  base::TimeTicks last_3a_downgrade_time_;
  int32_t recovery_count_ = 0;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_PREPROCESSOR_AUDIO_POWER_SAVE_CONTROLLER_H_
