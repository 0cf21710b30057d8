// A scripted AudioSystemApi for the tests of the device layer: it records
// every call as a line ("SetVolume dev=spk 30") and answers the getters
// with values the test sets.
//
//   auto api = std::make_shared<test::ScriptedAudioSystemApi>();
//   api->volume = 55;
//   settings.factory = api->Factory();   // the wrapper's Init takes it
//   ...
//   api->calls();                        // {"Init", "AttachDevice dev=spk"}
//
// Threading: calls may come from any thread; the call log has its own lock.
// The answer fields are set before the calls that read them.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_TEST_SCRIPTED_AUDIO_SYSTEM_API_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_TEST_SCRIPTED_AUDIO_SYSTEM_API_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_system_api_safe_wrapper.h"

namespace nuvela {
namespace test {

class ScriptedAudioSystemApi
    : public AudioSystemApi,
      public std::enable_shared_from_this<ScriptedAudioSystemApi> {
 public:
  // Hands this object to the wrapper and keeps the wrapper's listener.
  AudioSystemApiFactory Factory();

  std::vector<std::string> calls();
  void ClearCalls();
  std::shared_ptr<AudioSystemApiListener> listener() { return listener_.lock(); }

  std::atomic<uint32_t> volume{0};
  std::atomic<bool> mute{false};
  std::atomic<int32_t> route{kAudioRouteSpeakerPhone};
  // Each call to SetVolume first runs this (to hold the device runner).
  std::function<void()> on_set_volume;

  void Init() override;
  void SetHardwareGainEnabled(const AudioDeviceInfo& device,
                              bool enabled) override;
  bool GetHardwareGainEnabled(const AudioDeviceInfo& device) override;
  void SetVolume(const AudioDeviceInfo& device, uint32_t volume) override;
  uint32_t GetVolume(const AudioDeviceInfo& device) override;
  void Mute(const AudioDeviceInfo& device, bool mute) override;
  bool IsMute(const AudioDeviceInfo& device) override;
  void SetVolumeDB(const AudioDeviceInfo& device, float db) override;
  VolumeDbInfo GetVolumeDB(const AudioDeviceInfo& device) override;
  void SetDeviceBoostLevel(const AudioDeviceInfo& device,
                           std::optional<int32_t> step,
                           float level) override;
  DeviceBoostInfo GetDeviceBoostInfo(const AudioDeviceInfo& device) override;
  void SetApplicationPlayVolume(const AudioDeviceInfo& device,
                                uint32_t volume) override;
  uint32_t GetApplicationPlayVolume(const AudioDeviceInfo& device) override;
  void SetApplicationPlayMuteState(const AudioDeviceInfo& device,
                                   bool mute) override;
  bool GetApplicationPlayMuteState(const AudioDeviceInfo& device) override;
  void AttachDevice(const AudioDeviceInfo& device) override;
  void DetachDevice(const AudioDeviceInfo& device) override;
  void SetBluetoothA2dpEnabled(bool enabled) override;
  void SetVoipMode(bool enabled) override;
  void SetPlayRoute(int32_t route) override;
  int32_t GetCurrentPlayRoute() override;
  void SetPreferredIOBufferDuration(double seconds) override;
  void SetAudioCaptureDirection(int32_t direction) override;
  void SetPlayRouteEx(int32_t route) override;

 private:
  void Record(const std::string& line);

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::weak_ptr<AudioSystemApiListener> listener_;
};

}  // namespace test
}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_TEST_SCRIPTED_AUDIO_SYSTEM_API_H_
