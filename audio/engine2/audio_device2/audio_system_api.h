// The platform's system audio operations as the device layer sees them
// (AudioSystemApi) and the events the platform reports back
// (AudioSystemApiListener). The safe wrapper (audio_system_api_safe_wrapper.h)
// is the only caller of an AudioSystemApi; everything else talks to the
// wrapper.
//
// Volumes are 0..100, decibel values in dB, buffer durations in seconds.
// A device record whose first value (value0) is 1 is a capture device; any
// other value is a playout device.
//
// Threading: an AudioSystemApi is made and called on the audio device
// runner (thread type 100), its getters also on the wrapper's callers'
// threads. It reports events on any thread.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_SYSTEM_API_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_SYSTEM_API_H_

#include <stdint.h>

#include <memory>
#include <optional>

#include "audio/common/audio_types.h"

namespace nuvela {

// A direction argument of kCaptureDirection selects the capture device; any
// other value the playout device.
constexpr int32_t kCaptureDirection = 1;

inline bool IsCaptureDevice(const AudioDeviceInfo& device) {
  return device.value0 == kCaptureDirection;
}

// A device's decibel range; -1 where unknown.
struct VolumeDbInfo {
  float current_db = -1.0f;
  float min_db = -1.0f;
  float max_db = -1.0f;
  float step_db = -1.0f;
  float hardware_db = -1.0f;
};

// A microphone boost; -1 where unknown.
struct DeviceBoostInfo {
  float current = -1.0f;
  float minimum = -1.0f;
  float maximum = -1.0f;
  float step = -1.0f;
  bool valid = false;
};

// Receives the system's audio events. Every operation has an empty default.
// An optional device that is absent stands for the system as a whole (the
// iOS output volume).
class AudioSystemApiListener {
 public:
  virtual void OnDeviceVolumeChanged(const std::optional<AudioDeviceInfo>&,
                                     int32_t /*volume*/) {}
  virtual void OnDeviceMuteChanged(const std::optional<AudioDeviceInfo>&,
                                   bool /*mute*/) {}
  virtual void OnAudioRouteChanged(int32_t /*from*/, int32_t /*to*/) {}
  virtual void OnSystemVolumeTypeChanged(int32_t /*volume_type*/) {}
  virtual void OnAudioSystemEvent(const AudioEventReason&) {}
  virtual void OnBluetoothScoChanged(bool) {}
  virtual void OnDeviceAdded(const AudioDeviceInfo&) {}
  virtual void OnDeviceRemoved(const AudioDeviceInfo&) {}
  virtual void OnDefaultDeviceChanged(const AudioDeviceInfo&) {}
  virtual void OnApplicationVolumeChanged(const AudioDeviceInfo&,
                                          int32_t /*volume*/,
                                          bool /*mute*/) {}
  virtual void OnBoostLevelChanged(const AudioDeviceInfo&,
                                   const DeviceBoostInfo&) {}
  virtual void OnDeviceParameterChanged(const AudioDeviceInfo&, int32_t) {}
  virtual ~AudioSystemApiListener() = default;
};

class AudioSystemApi {
 public:
  virtual ~AudioSystemApi() = default;

  virtual void Init() = 0;
  virtual void SetHardwareGainEnabled(const AudioDeviceInfo& device,
                                      bool enabled) = 0;
  virtual bool GetHardwareGainEnabled(const AudioDeviceInfo& device) = 0;
  virtual void SetVolume(const AudioDeviceInfo& device, uint32_t volume) = 0;
  virtual uint32_t GetVolume(const AudioDeviceInfo& device) = 0;
  virtual void Mute(const AudioDeviceInfo& device, bool mute) = 0;
  virtual bool IsMute(const AudioDeviceInfo& device) = 0;
  virtual void SetVolumeDB(const AudioDeviceInfo& device, float db) = 0;
  virtual VolumeDbInfo GetVolumeDB(const AudioDeviceInfo& device) = 0;
  virtual void SetDeviceBoostLevel(const AudioDeviceInfo& device,
                                   std::optional<int32_t> step,
                                   float level) = 0;
  virtual DeviceBoostInfo GetDeviceBoostInfo(const AudioDeviceInfo& device) = 0;
  virtual void SetApplicationPlayVolume(const AudioDeviceInfo& device,
                                        uint32_t volume) = 0;
  virtual uint32_t GetApplicationPlayVolume(const AudioDeviceInfo& device) = 0;
  virtual void SetApplicationPlayMuteState(const AudioDeviceInfo& device,
                                           bool mute) = 0;
  virtual bool GetApplicationPlayMuteState(const AudioDeviceInfo& device) = 0;
  virtual void AttachDevice(const AudioDeviceInfo& device) = 0;
  virtual void DetachDevice(const AudioDeviceInfo& device) = 0;
  virtual void SetBluetoothA2dpEnabled(bool enabled) = 0;
  virtual void SetVoipMode(bool enabled) = 0;
  virtual void SetPlayRoute(int32_t route) = 0;
  // AudioRoute.
  virtual int32_t GetCurrentPlayRoute() = 0;
  virtual void SetPreferredIOBufferDuration(double seconds) = 0;
  virtual void SetAudioCaptureDirection(int32_t direction) = 0;
  virtual void SetPlayRouteEx(int32_t route) = 0;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_SYSTEM_API_H_
