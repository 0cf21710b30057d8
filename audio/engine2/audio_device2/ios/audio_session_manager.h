// AudioSessionManager: configures the platform audio session around the
// life of the engine's I/O unit. BeginConfiguration saves the application's
// category, mode and options, derives what the use needs (playout only,
// recording, VoIP), applies it, activates the session and lines up the
// output route; EndConfiguration deactivates the session and restores the
// application's settings. In between it applies play-route requests, the
// Bluetooth A2DP preference, capture-direction changes and route changes,
// and tells the API listener about output-route changes.
//
//   AudioSessionManager* manager = AudioSessionManager::GetInstance();
//   manager->BeginConfiguration(/*record_enabled=*/false, /*voip=*/false);
//   // Playback, Default, MixWithOthers, 48000 Hz, 0.01 s
//   manager->SetPlayRoute(kAudioRouteEarPhone);   // PlayAndRecord, no override
//   manager->EndConfiguration();                  // the app's settings back
//
// Durations are seconds, rates Hz. Threading: every operation runs on the
// audio device runner (thread type 100); the manager takes no lock.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_SESSION_MANAGER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_SESSION_MANAGER_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/common/audio_types.h"
#include "audio/engine2/audio_device2/audio_system_api.h"
#include "audio/engine2/audio_device2/ios/audio_session_hook.h"

namespace nuvela {

// The inputs of every decision.
struct SessionRequirements {
  bool voip_mode = false;
  bool record_enabled = false;
  bool bluetooth_a2dp_enabled = false;
  double io_buffer_duration = 0.01;  // seconds
  int32_t output_route = kAudioRouteSpeakerPhone;
};

// Derived from the requirements whenever needed; never stored.
struct AudioSessionConfig {
  std::string category;
  std::string mode;
  uint64_t options = 0;
  double sample_rate = 48000.0;
  int64_t input_channels = 2;
  int64_t output_channels = 2;
  double io_buffer_duration = 0.01;
};

// Where SetVoipMode goes: the AudioUnit wrapper registers it.
using VoipModeHandler = std::function<void(bool enabled)>;
void SetVoipModeHandler(VoipModeHandler handler);

class AudioSessionManager {
 public:
  static AudioSessionManager* GetInstance();
  AudioSessionManager();
  AudioSessionManager(const AudioSessionManager&) = delete;
  AudioSessionManager& operator=(const AudioSessionManager&) = delete;

  void InstallHook();
  std::shared_ptr<AudioSessionHook> hook() const { return hook_; }
  void SetListener(std::weak_ptr<AudioSystemApiListener> listener);

  AudioApiResult BeginConfiguration(bool record_enabled, bool voip_mode);
  AudioApiResult EndConfiguration();
  std::string GetSessionDescription();
  std::optional<int64_t> GetLastOutputRouteSwitchTime() const;
  void SetPlayRoute(int32_t route);
  void SetBluetoothA2dpEnabled(bool enabled);
  void SetPreferredIOBufferDuration(double seconds);
  void SetAudioCaptureDirection(int32_t direction);
  void SetAvRoutePickerCompatibleMode(bool enabled);
  void SetVoipMode(bool enabled);
  void OnRouteChange(int32_t reason,
                     int32_t previous_input,
                     int32_t current_input,
                     int32_t previous_output,
                     int32_t current_output);
  int32_t GetOutputVolume();

  bool configured() const { return configured_; }
  AudioSessionConfig DeriveConfig() const;
  const SessionRequirements& requirements() const { return requirements_; }
  // Back to the initial state (tests).
  void ResetForTesting();

 private:
  AudioApiResult ApplyCategoryModeOptions(const std::string& category,
                                          const std::string& mode,
                                          uint64_t options);
  AudioApiResult SetCategoryOnly(const std::string& category);
  void ApplySampleRate(double rate);
  void ApplyIOBufferDuration(double seconds);
  void UpdateRoute();
  void SwitchOutputRoute(int32_t target);
  void NotifyRouteChange(int32_t before, int32_t after);
  void NotifyVolumeTypeIfChanged(bool was_voip);
  bool IsVoipSession();
  AudioApiResult Restore();
  void ReassertPlayAndRecord();

  bool configured_ = false;
  bool route_notification_pending_ = true;
  std::optional<std::string> saved_category_;
  std::optional<std::string> saved_mode_;
  uint64_t saved_options_ = 0;
  SessionRequirements requirements_;
  std::optional<int64_t> last_switch_us_;
  std::weak_ptr<AudioSystemApiListener> listener_;
  std::shared_ptr<AudioSessionHook> hook_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_SESSION_MANAGER_H_
