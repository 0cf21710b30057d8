// AudioDeviceServiceImpl2: the audio device service (service id 4), the
// platform-neutral front of the device layer. It forwards requests to the
// recorder and player managers, the volume-type manager and the system-API
// safe wrapper, hands the audio I/O service the recorder and player, keeps
// the playout device running while the recorder runs, and turns what the
// managers and the safe wrapper report into domain-1 notifications (11,
// 12, 17 to 22, 24, 25) and into the device values of the state stores.
//
//   InstallAudioDeviceService();    // the registry makes it on first use
//   std::shared_ptr<AudioDeviceService> devices;
//   ServiceRegistry::GetService(kAudioDeviceServiceId, &devices);
//   // "AudioDevice2.0 initialized!"
//   devices->CreateRecorder()->Start();   // the player idles along
//
// Threading: requests from any thread; events on the thread that reports
// them ("nuvela_main" for the safe wrapper's); notifications run their
// observers synchronously on the posting thread. No lock of its own but
// for the two throttled tasks.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_SERVICE_IMPL2_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_SERVICE_IMPL2_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <optional>

#include "audio/engine2/audio_device2/audio_device_manager_listener.h"
#include "audio/engine2/audio_device2/audio_device_service.h"
#include "audio/engine2/audio_device2/audio_recorder_manager/audio_recorder_manager.h"
#include "audio/engine2/audio_device2/audio_system_api.h"
#include "audio/engine2/audio_device2/audio_volume_type_manager.h"
#include "audio/engine2/audio_device2/frequency_limited_task.h"

namespace nuvela {

class AudioSystemApiSafeWrapper;

class AudioDeviceServiceImpl2
    : public AudioDeviceService,
      public AudioSystemApiListener,
      public AudioVolumeTypeListener,
      public AudioRecorderStateObserver,
      public std::enable_shared_from_this<AudioDeviceServiceImpl2> {
 public:
  static constexpr int64_t kPlayRouteIntervalMs = 200;
  static constexpr int64_t kA2dpIntervalMs = 500;

  AudioDeviceServiceImpl2();
  AudioDeviceServiceImpl2(const AudioDeviceServiceImpl2&) = delete;
  AudioDeviceServiceImpl2& operator=(const AudioDeviceServiceImpl2&) = delete;
  ~AudioDeviceServiceImpl2() override;

  std::shared_ptr<AudioDeviceServiceImpl2> GetSharedSelf() {
    return shared_from_this();
  }
  // RegisteredService: Init.
  void Initialize() override { Init(); }
  void Init();
  void Reset();

  void SetHardwareGainEnabled(bool enabled);
  bool GetHardwareGainEnabled();
  // AudioDeviceService:
  void SetSystemVolumeType(int32_t volume_type) override;
  std::shared_ptr<AudioRecorderCommonWrapper> CreateRecorder() override;
  std::shared_ptr<AudioPlayerCommonWrapper> CreatePlayer() override;
  AudioDeviceProperties GetCurrentDeviceStatus(int32_t source) override;

  void SetPlayRoute(int32_t route);
  int32_t GetCurrentPlayRoute();
  void SetBluetoothA2dpEnabled(bool enabled);
  void SetPreferredIOBufferDuration(double seconds);
  void SetAudioCaptureDirection(int32_t direction);
  void SetPlayRouteEx(int32_t route);
  void SetExpectDevice(const AudioDeviceInfo& device);
  // |direction| 1: the microphone, else the speaker.
  AudioDeviceInfo GetCurrentDevice(int32_t direction);
  void SetDeviceVolume(int32_t direction, uint32_t volume);
  uint32_t GetDeviceVolume(int32_t direction);
  void SetDeviceMute(int32_t direction, bool mute);
  bool IsDeviceMute(int32_t direction);
  void SetMicrophoneVolumeDB(float db);
  VolumeDbInfo GetMicrophoneVolumeDB();
  void SetApplicationPlayVolume(uint32_t volume);
  uint32_t GetApplicationPlayVolume();
  void SetApplicationPlayMuteState(bool mute);
  bool GetApplicationPlayMuteState();
  void SetDeviceBoostLevel(std::optional<int32_t> step, float level);
  DeviceBoostInfo GetDeviceBoostInfo();

  // The current microphone (1) or speaker (other) as the device values of
  // the capture and playout state: set by route and device-properties
  // changes, none after Reset. (The shared state stores hold integers only,
  // so the service keeps these itself.)
  std::optional<AudioDeviceInfo> GetStoredCurrentDevice(int32_t direction);

  // Microphone events.
  void OnMicrophoneAdded(const AudioDeviceInfo& device);
  void OnMicrophoneRemoved(const AudioDeviceInfo& device);
  void OnDefaultMicrophoneChanged(const AudioDeviceInfo& device);
  void OnCurrentMicrophoneChanged(const AudioDeviceInfo& from,
                                  const AudioDeviceInfo& to);
  void OnMicrophoneVolumeChanged(const AudioDeviceInfo& device,
                                 uint32_t volume);
  void OnMicrophoneMuteChanged(const AudioDeviceInfo& device, bool mute);
  void OnMicrophoneBoostChanged(const AudioDeviceInfo& device,
                                const DeviceBoostInfo& boost);
  // Speaker events.
  void OnSpeakerAdded(const AudioDeviceInfo& device);
  void OnSpeakerRemoved(const AudioDeviceInfo& device);
  void OnDefaultSpeakerChanged(const AudioDeviceInfo& device);
  void OnCurrentSpeakerChanged(const AudioDeviceInfo& from,
                               const AudioDeviceInfo& to);
  void OnSpeakerVolumeChanged(const AudioDeviceInfo& device, uint32_t volume);
  void OnSpeakerMuteChanged(const AudioDeviceInfo& device, bool mute);
  void OnSpeakerApplicationVolumeChanged(const AudioDeviceInfo& device,
                                         uint32_t volume, bool mute);

  // AudioSystemApiListener:
  void OnAudioRouteChanged(int32_t from, int32_t to) override;
  void OnSystemVolumeTypeChanged(int32_t volume_type) override;
  // AudioVolumeTypeListener:
  void OnVolumeTypeChanged(int32_t old_type, int32_t new_type) override;
  // AudioRecorderStateObserver:
  void OnRecorderStarted() override;
  void OnRecorderStopped() override;

 private:
  class MicrophoneFace;
  class SpeakerFace;

  void ApplyPlayRoute(const int32_t& route);
  void ApplyBluetoothA2dp(const bool& enabled);
  void ReportPropertiesChange(const AudioDeviceProperties& previous,
                              const AudioDeviceProperties& current);
  void UpdateStateStores(const AudioDeviceInfo& device);
  void PostDeviceList(int32_t event, const char* what, const char* kind,
                      const AudioDeviceInfo& device);

  std::mutex properties_mutex_;
  AudioDeviceProperties recorder_properties_;
  AudioDeviceProperties player_properties_;
  std::optional<AudioDeviceInfo> current_microphone_;
  std::optional<AudioDeviceInfo> current_speaker_;
  std::mutex tasks_mutex_;
  std::unique_ptr<FrequencyLimitedTask<int32_t>> play_route_task_;
  std::unique_ptr<FrequencyLimitedTask<bool>> a2dp_task_;
  std::shared_ptr<AudioSystemApiSafeWrapper> safe_wrapper_;
  std::shared_ptr<MicrophoneFace> microphone_face_;
  std::shared_ptr<SpeakerFace> speaker_face_;
};

// Makes service id 4 an AudioDeviceServiceImpl2 on the AudioUnit stand-in
// (tests: ServiceRegistry::ResetForTesting first when one was made).
void InstallAudioDeviceService();

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_SERVICE_IMPL2_H_
