// AudioVekDspConfigDecider: turns the audio device status, the audio
// configuration keys and the latest detection results into the VekDspConfig
// the audio-processing filter applies. It picks a scene, builds that scene's
// settings, then adjusts them for sound cards, forced cloud values and
// whether AI modules are allowed.
//
//   AudioVekDspConfigDecider decider;
//   AudioDeviceStatus status;
//   status.play_route = kAudioRouteSpeakerPhone;
//   VekDspConfig c = decider.Decide(status);
//   // with default keys: scene kDefault, AEC 100, ANS 80, AGC 100 (mode 0),
//   // ains style 1, use_32k_process, linear_filter_type 0
//
// Threading: one thread (the capture processing thread) for every call.
#ifndef SDK_EXTENSIONS_AUDIO_VEK_DSP_IMPL_AUDIO_VEK_DSP_CONFIG_DECIDER_H_
#define SDK_EXTENSIONS_AUDIO_VEK_DSP_IMPL_AUDIO_VEK_DSP_CONFIG_DECIDER_H_

#include <stdint.h>

#include <string>

#include "audio/common/audio_types.h"
#include "audio/engine2/io_service/vek_dsp_config.h"

namespace nuvela {

// Every field equal; the far-field threshold within 1e-5.
bool operator==(const VekDspConfig& a, const VekDspConfig& b);
bool operator!=(const VekDspConfig& a, const VekDspConfig& b);
// Whether AEC, ANS or AGC runs.
bool EnablesProcessing(const VekDspConfig& config);
// "Vek dsp config, aec level: ..." on one line.
std::string VekDspConfigToString(const VekDspConfig& config);

class AudioVekDspConfigDecider {
 public:
  enum Scene : int32_t {
    kClose3A = 0,
    kDefault = 1,
    kSilence = 2,
    kHifi = 3,
    kKtv = 4,
    kAsr = 5,
  };
  enum MusicDetectResult : int32_t {
    kUndetermined = 0,
    kMusic = 1,
    kOther = 2,
  };
  enum AnsSceneResult : int32_t {
    QuietIndoor = 0,
    NoisyIndoor = 1,
    QuietOutdoor = 2,
    NoisyOutdoor = 3,
    Music = 4,
    PureNoise = 5,
  };

  AudioVekDspConfigDecider() = default;
  AudioVekDspConfigDecider(const AudioVekDspConfigDecider&) = delete;
  AudioVekDspConfigDecider& operator=(const AudioVekDspConfigDecider&) = delete;

  // The configuration for |status| under the current keys; logs the status,
  // a scene change and a changed result.
  VekDspConfig Decide(const AudioDeviceStatus& status);

  void SetStereoStatus(bool stereo);
  // 1.0 is music, 0.0 other (within 1e-5), anything else undetermined.
  void SetMusicDetectResult(float probability);
  // 0..5 (AnsSceneResult), reported by the library every 30 s.
  void SetAnsSceneResult(int32_t result);

  Scene scene() const { return scene_; }
  MusicDetectResult music_detect_result() const { return music_result_; }

  static std::string SceneName(int32_t scene);

 // The configuration keys of one decision (defined in the .cc).
  struct Keys;

 private:

  Scene ChooseScene(const AudioDeviceStatus& status, const Keys& keys) const;
  VekDspConfig BuildScene(const AudioDeviceStatus& status,
                          const Keys& keys) const;
  void AdjustHifi(const AudioDeviceStatus& status,
                  const Keys& keys,
                  VekDspConfig* config) const;

  VekDspConfig last_config_;
  AudioDeviceStatus last_status_;
  Scene scene_ = kDefault;
  bool stereo_status_ = false;
  MusicDetectResult music_result_ = kUndetermined;
  int32_t ans_scene_result_ = -1;
};

}  // namespace nuvela

#endif  // SDK_EXTENSIONS_AUDIO_VEK_DSP_IMPL_AUDIO_VEK_DSP_CONFIG_DECIDER_H_
