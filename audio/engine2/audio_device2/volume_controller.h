// VolumeController: the safe wrapper's cache of the current microphone's
// and speaker's volume, mute, application volume, decibel and boost values,
// and the debounce that reports their changes to the wrapper's listeners
// 2000 ms after the last change of a direction, only for what differs from
// the previous report.
//
//   auto controller = VolumeController::Create(GetMainDispatchQueue());
//   controller->AddListener(listener);
//   controller->SetCurrentDevice(speaker);          // fresh record
//   controller->OnVolumeChanged(speaker, 40);
//   controller->OnVolumeChanged(speaker, 45);
//   // 2000 ms later, on the main queue:
//   //   listener->OnDeviceVolumeChanged(speaker, 45)
//
// On the capture side a mute change that falls into the window of a volume
// change is reported only through the volume report; on the playout side
// both are reported, volume first.
//
// Threading: every operation may be called from any thread; one lock
// guards the records and the listener list, and listeners are called on
// the main queue outside it. Listeners are plain pointers: a listener
// removes itself before it goes away.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_VOLUME_CONTROLLER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_VOLUME_CONTROLLER_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/engine2/audio_device2/audio_system_api.h"
#include "audio/engine2/audio_device2/frequency_limited_task.h"
#include "nuvela_base/core/dispatch_queue.h"

namespace nuvela {

// One direction's values. A fresh record holds the defaults below.
struct VolumeState {
  uint32_t volume = 0;
  bool mute = false;
  uint32_t application_volume = 0;
  bool application_mute = false;
  VolumeDbInfo db;
  DeviceBoostInfo boost;
};

class VolumeController : public std::enable_shared_from_this<VolumeController> {
 public:
  // Reports the changes 2000 ms after the last one.
  static constexpr int64_t kReportDelayMs = 2000;

  // Notifications run on |main_queue| ("nuvela_main" in production).
  static std::shared_ptr<VolumeController> Create(
      std::shared_ptr<DispatchQueue> main_queue);
  VolumeController(const VolumeController&) = delete;
  VolumeController& operator=(const VolumeController&) = delete;
  ~VolumeController();

  // No duplicates; order of registration.
  void AddListener(AudioSystemApiListener* listener);
  void RemoveListener(AudioSystemApiListener* listener);

  // Starts the device's direction afresh; an empty id only drops the
  // records (the pending report stays as it was).
  void SetCurrentDevice(const AudioDeviceInfo& device);

  // Writes into the direction's record when there is one.
  void SetVolume(int32_t direction, uint32_t volume);
  void SetMute(int32_t direction, bool mute);
  void SetVolumeDB(int32_t direction, const VolumeDbInfo& db);
  void SetBoostInfo(const DeviceBoostInfo& info);  // capture
  void SetApplicationVolume(uint32_t volume);      // playout
  void SetApplicationMute(bool mute);              // playout

  // Whether the direction has a record (a current device with an id).
  bool HasState(int32_t direction);
  // The record's fields; defaults when there is no record.
  uint32_t GetVolume(int32_t direction);
  bool IsMute(int32_t direction);
  VolumeDbInfo GetVolumeDB(int32_t direction);
  DeviceBoostInfo GetBoostInfo();
  uint32_t GetApplicationVolume();
  bool GetApplicationMute();

  // Reports from the system: store, then (re)start the direction's window.
  void OnVolumeChanged(const AudioDeviceInfo& device, uint32_t volume);
  void OnMuteChanged(const AudioDeviceInfo& device, bool mute);
  void OnApplicationVolumeChanged(const AudioDeviceInfo& device,
                                  uint32_t volume,
                                  bool mute);

 private:
  struct Side {
    std::optional<VolumeState> state;
    std::optional<VolumeState> reported;
    std::unique_ptr<FrequencyLimitedTask<AudioDeviceInfo>> debounce;
  };

  explicit VolumeController(std::shared_ptr<DispatchQueue> main_queue);

  Side& SideOf(int32_t direction) {
    return direction == kCaptureDirection ? capture_ : playout_;
  }
  void PostReport(int32_t direction, const AudioDeviceInfo& device);
  void Notify(int32_t direction, const AudioDeviceInfo& device);

  const std::shared_ptr<DispatchQueue> main_queue_;
  std::mutex mutex_;
  std::vector<AudioSystemApiListener*> listeners_;
  Side capture_;
  Side playout_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_VOLUME_CONTROLLER_H_
