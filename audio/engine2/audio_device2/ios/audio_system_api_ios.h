// AudioSystemApiIOS: the iOS system audio API behind the safe wrapper. Most
// operations do not apply on iOS and are empty or answer fixed values; play
// route, Bluetooth A2DP, VoIP mode, buffer duration and capture direction go
// to the audio session manager, the current route comes from the route
// manager. It forwards the device event monitor's output volume, other
// audio, volume type and route changes to the wrapper's listener face.
//
//   SetAudioSystemApiFactory(&AudioSystemApiIOS::Create);
//   AudioSystemApiSafeWrapper::GetInstance()->Init();   // makes this object
//
// Threading: every operation runs on the audio device runner; the object
// takes no lock.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_SYSTEM_API_IOS_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_SYSTEM_API_IOS_H_

#include <memory>
#include <string>

#include "audio/engine2/audio_device2/audio_system_api.h"
#include "audio/engine2/audio_device2/ios/audio_device_event_monitor.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"

namespace nuvela {

class AudioSessionManager;

class AudioSystemApiIOS
    : public AudioSystemApi,
      public AudioDeviceEventListener,
      public ConfigObserver,
      public std::enable_shared_from_this<AudioSystemApiIOS> {
 public:
  // The factory the safe wrapper uses on iOS.
  static std::shared_ptr<AudioSystemApi> Create(
      std::weak_ptr<AudioSystemApiListener> listener);
  // With the monitor and the queue for configuration changes given (tests);
  // null takes the process-wide ones.
  static std::shared_ptr<AudioSystemApiIOS> CreateWith(
      std::weak_ptr<AudioSystemApiListener> listener,
      std::shared_ptr<AudioDeviceEventMonitor> monitor,
      std::shared_ptr<DispatchQueue> device_queue);
  ~AudioSystemApiIOS() override;

  // AudioSystemApi.
  void Init() override;
  void SetHardwareGainEnabled(const AudioDeviceInfo&, bool) override {}
  bool GetHardwareGainEnabled(const AudioDeviceInfo&) override { return true; }
  void SetVolume(const AudioDeviceInfo&, uint32_t) override {}
  // 100 for capture, else the output volume × 100.
  uint32_t GetVolume(const AudioDeviceInfo& device) override;
  void Mute(const AudioDeviceInfo&, bool) override {}
  bool IsMute(const AudioDeviceInfo&) override { return false; }
  void SetVolumeDB(const AudioDeviceInfo&, float) override {}
  VolumeDbInfo GetVolumeDB(const AudioDeviceInfo&) override {
    return VolumeDbInfo();
  }
  void SetDeviceBoostLevel(const AudioDeviceInfo&,
                           std::optional<int32_t>,
                           float) override {}
  DeviceBoostInfo GetDeviceBoostInfo(const AudioDeviceInfo&) override {
    return DeviceBoostInfo();
  }
  void SetApplicationPlayVolume(const AudioDeviceInfo&, uint32_t) override {}
  uint32_t GetApplicationPlayVolume(const AudioDeviceInfo&) override {
    return 0;
  }
  void SetApplicationPlayMuteState(const AudioDeviceInfo&, bool) override {}
  bool GetApplicationPlayMuteState(const AudioDeviceInfo&) override {
    return true;
  }
  void AttachDevice(const AudioDeviceInfo&) override {}
  void DetachDevice(const AudioDeviceInfo&) override {}
  void SetBluetoothA2dpEnabled(bool enabled) override;
  void SetVoipMode(bool enabled) override;
  void SetPlayRoute(int32_t route) override;
  int32_t GetCurrentPlayRoute() override;
  void SetPreferredIOBufferDuration(double seconds) override;
  void SetAudioCaptureDirection(int32_t direction) override;
  void SetPlayRouteEx(int32_t) override {}

  // AudioDeviceEventListener.
  void OnRouteChange(uint32_t reason,
                     int32_t previous_input,
                     int32_t current_input,
                     int32_t previous_output,
                     int32_t current_output) override;
  void OnSystemVolumeChanged(int32_t volume) override;
  void OnOtherAudioPlayingChanged(bool playing) override;
  void OnSystemVolumeTypeChanged(bool voip) override;

  // ConfigObserver: re-posted to the device runner.
  void OnConfigChanged(const std::string& key) override;

 private:
  AudioSystemApiIOS(std::weak_ptr<AudioSystemApiListener> listener,
                    std::shared_ptr<AudioDeviceEventMonitor> monitor,
                    std::shared_ptr<DispatchQueue> device_queue);
  void ApplyConfig(const std::string& key);

  AudioSessionManager* const session_manager_;
  const std::weak_ptr<AudioSystemApiListener> listener_;
  const std::shared_ptr<AudioDeviceEventMonitor> monitor_;
  const std::shared_ptr<DispatchQueue> device_queue_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_SYSTEM_API_IOS_H_
