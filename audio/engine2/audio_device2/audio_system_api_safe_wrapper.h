// AudioSystemApiSafeWrapper: the one process-wide object through which the
// device layer talks to the platform's system audio API.
// - Every call that changes the system runs on the audio device runner
//   (thread type 100), in posting order; the caller never waits.
// - Getters answer on the caller's thread, from the VolumeController cache
//   when a current device of the asked direction is known, else from the
//   system API.
// - The system API's events move to "nuvela_main" and reach the listeners
//   there; volume, mute and application-volume reports of a known device go
//   through the VolumeController's 2000 ms debounce.
//
//   auto wrapper = AudioSystemApiSafeWrapper::GetInstance();
//   wrapper->Init();                       // blocks until the API is made
//   wrapper->AddListener(this);
//   wrapper->SetCurrentDevice(speaker);
//   wrapper->SetVolume(0, 30);             // posted: DoSetVolume
//   wrapper->GetVolume(0);                 // 30, from the cache, at once
//
// A Do twin or getter that takes more than 5000 ms logs "timeout,
// threshold(ms): 5000 cost(ms):<ms>".
//
// Threading: every operation may be called from any thread, except Init on
// the audio device runner itself (it would wait for a task queued behind
// it; there it runs inline instead). One lock guards the listener list and
// the current devices; listeners are called on "nuvela_main" outside it.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_SYSTEM_API_SAFE_WRAPPER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_SYSTEM_API_SAFE_WRAPPER_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/engine2/audio_device2/audio_system_api.h"
#include "audio/engine2/audio_device2/volume_controller.h"
#include "nuvela_base/core/dispatch_queue.h"

namespace nuvela {

// Makes the platform's AudioSystemApi, reporting to |listener|.
using AudioSystemApiFactory = std::function<std::shared_ptr<AudioSystemApi>(
    std::weak_ptr<AudioSystemApiListener> listener)>;

// The factory the process-wide wrapper's Init uses; the platform's device
// layer registers it before the device service starts. Without one, Init
// leaves the wrapper without a system API.
void SetAudioSystemApiFactory(AudioSystemApiFactory factory);

class AudioSystemApiSafeWrapper
    : public AudioSystemApiListener,
      public std::enable_shared_from_this<AudioSystemApiSafeWrapper> {
 public:
  static constexpr int64_t kCallTimeoutMs = 5000;

  // Where the wrapper runs its work; empty members take the production
  // queues and the registered factory.
  struct Settings {
    std::shared_ptr<DispatchQueue> device_queue;  // thread type 100
    std::shared_ptr<DispatchQueue> main_queue;    // "nuvela_main"
    AudioSystemApiFactory factory;
  };

  // The process-wide wrapper, made on first use.
  static std::shared_ptr<AudioSystemApiSafeWrapper> GetInstance();
  // A wrapper of its own (tests, benchmarks).
  static std::shared_ptr<AudioSystemApiSafeWrapper> Create(Settings settings);

  AudioSystemApiSafeWrapper(const AudioSystemApiSafeWrapper&) = delete;
  AudioSystemApiSafeWrapper& operator=(const AudioSystemApiSafeWrapper&) =
      delete;
  ~AudioSystemApiSafeWrapper() override;

  // Makes the system API on the device runner and waits for its Init.
  void Init();

  void AddListener(AudioSystemApiListener* listener);
  void RemoveListener(AudioSystemApiListener* listener);

  // Replaces the current device of |device|'s direction and refreshes the
  // cache from the system API; the device runner detaches the old device
  // and attaches the new one.
  void SetCurrentDevice(const AudioDeviceInfo& device);

  void SetHardwareGainEnabled(bool enabled);
  bool GetHardwareGainEnabled();
  void SetVolume(int32_t direction, uint32_t volume);
  uint32_t GetVolume(int32_t direction);
  void Mute(int32_t direction, bool mute);
  bool IsMute(int32_t direction);
  void SetVolumeDB(int32_t direction, float db);
  VolumeDbInfo GetVolumeDB(int32_t direction);
  void SetDeviceBoostLevel(std::optional<int32_t> step, float level);
  DeviceBoostInfo GetDeviceBoostInfo();
  void SetApplicationPlayVolume(uint32_t volume);
  uint32_t GetApplicationPlayVolume();
  void SetApplicationPlayMuteState(bool mute);
  bool GetApplicationPlayMuteState();
  void SetBluetoothA2dpEnabled(bool enabled);
  void SetVoipMode(bool enabled);
  void SetPlayRoute(int32_t route);
  // -1 before Init.
  int32_t GetCurrentPlayRoute();
  void SetPreferredIOBufferDuration(double seconds);
  void SetAudioCaptureDirection(int32_t direction);
  void SetPlayRouteEx(int32_t route);

  // AudioSystemApiListener, the system API's reports; moved to the main
  // queue.
  void OnDeviceVolumeChanged(const std::optional<AudioDeviceInfo>& device,
                             int32_t volume) override;
  void OnDeviceMuteChanged(const std::optional<AudioDeviceInfo>& device,
                           bool mute) override;
  void OnAudioRouteChanged(int32_t from, int32_t to) override;
  void OnSystemVolumeTypeChanged(int32_t volume_type) override;
  void OnAudioSystemEvent(const AudioEventReason& reason) override;
  void OnBluetoothScoChanged(bool on) override;
  void OnDeviceAdded(const AudioDeviceInfo& device) override;
  void OnDeviceRemoved(const AudioDeviceInfo& device) override;
  void OnDefaultDeviceChanged(const AudioDeviceInfo& device) override;
  void OnApplicationVolumeChanged(const AudioDeviceInfo& device,
                                  int32_t volume,
                                  bool mute) override;
  void OnBoostLevelChanged(const AudioDeviceInfo& device,
                           const DeviceBoostInfo& info) override;
  void OnDeviceParameterChanged(const AudioDeviceInfo& device,
                                int32_t value) override;

 private:
  explicit AudioSystemApiSafeWrapper(Settings settings);

  std::shared_ptr<AudioSystemApi> api();
  AudioDeviceInfo DeviceOf(int32_t direction);
  bool IsCurrent(const AudioDeviceInfo& device);
  std::vector<AudioSystemApiListener*> Listeners();
  // Posts |call| to the device runner, holding the wrapper.
  void PostToDevice(std::function<void(AudioSystemApiSafeWrapper*)> call);
  void PostToMain(std::function<void(AudioSystemApiSafeWrapper*)> call);
  void CreateApi();
  void LogNotCurrent(const AudioDeviceInfo& device);

  void HandleDeviceVolume(const std::optional<AudioDeviceInfo>& device,
                          int32_t volume);
  void HandleDeviceMute(const std::optional<AudioDeviceInfo>& device,
                        bool mute);

  void DoSetHardwareGainEnabled(bool enabled);
  void DoSetVolume(int32_t direction, uint32_t volume);
  void DoMute(int32_t direction, bool mute);
  void DoSetVolumeDB(int32_t direction, float db);
  void DoSetDeviceBoostLevel(std::optional<int32_t> step, float level);
  void DoSetApplicationPlayVolume(uint32_t volume);
  void DoSetApplicationPlayMuteState(bool mute);
  void DoSetVoipMode(bool enabled);
  void DoSetPlayRoute(int32_t route);
  void DoSetAudioCaptureDirection(int32_t direction);
  void DoSetPlayRouteEx(int32_t route);

  const std::shared_ptr<DispatchQueue> device_queue_;
  const std::shared_ptr<DispatchQueue> main_queue_;
  const AudioSystemApiFactory factory_;
  const std::shared_ptr<VolumeController> volume_controller_;

  std::mutex mutex_;
  std::shared_ptr<AudioSystemApi> api_;
  std::vector<AudioSystemApiListener*> listeners_;
  AudioDeviceInfo capture_device_;
  AudioDeviceInfo playout_device_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_SYSTEM_API_SAFE_WRAPPER_H_
