// AudioRecorderManagerImpl and its one AudioRecorderCommonWrapperImpl: the
// capture twins of the player manager and its wrapper. The wrapper passes
// every captured buffer from the real-time thread to the audio I/O
// service's data sink (and to the "audio_raw_capture" dump), reports the
// first captured frame, errors and interruptions, and tells its state
// observer (the device service) of every Start and Stop request, so that
// the playout device runs whenever the microphone does.
//
//   auto recorder = AudioRecorderManagerImpl::GetInstance()->CreateRecorder();
//   recorder->SetDataSink(weak_io_service);
//   recorder->SetEventListener(weak_io_listener);
//   recorder->Start();   // "Try to start recorder."; first frame: OnStarted
//   recorder->GetFirstFrameState();   // 0 idle, 1 waiting, 2 seen
//
// Threading: as the player side: requests from any thread, the state
// machine on "nuvela_main", device work on the device runner, the capture
// callback on the real-time thread without waiting on a lock.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_RECORDER_MANAGER_AUDIO_RECORDER_MANAGER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_RECORDER_MANAGER_AUDIO_RECORDER_MANAGER_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_device_manager_listener.h"
#include "audio/engine2/audio_device2/audio_device_service.h"
#include "audio/engine2/audio_device2/audio_device_state_listener.h"
#include "audio/engine2/audio_device2/audio_system_api.h"
#include "audio/engine2/audio_device2/frequency_limited_task.h"
#include "audio/engine2/audio_device2/swap_lock.h"
#include "base/memory/weak_ptr.h"
#include "nuvela_base/state_machine/state_machine.h"

namespace nuvela {

class AudioDeviceRecorder;
class AudioSystemApiSafeWrapper;

// Told of every recorder Start and Stop request (the device service).
class AudioRecorderStateObserver {
 public:
  virtual void OnRecorderStarted() = 0;
  virtual void OnRecorderStopped() = 0;
  virtual ~AudioRecorderStateObserver() = default;
};

class AudioRecorderCommonWrapperImpl
    : public AudioRecorderCommonWrapper,
      public AudioCaptureDataSink,
      public AudioDeviceStateListener,
      public AudioDeviceManagerListener,
      public StateMachineDelegate,
      public std::enable_shared_from_this<AudioRecorderCommonWrapperImpl> {
 public:
  static constexpr int64_t kRestartDebounceMs = 200;
  static constexpr int32_t kLatencyRefreshCalls = 100;
  enum FirstFrameState : int32_t { kIdle = 0, kWaiting = 1, kSeen = 2 };

  AudioRecorderCommonWrapperImpl();
  AudioRecorderCommonWrapperImpl(const AudioRecorderCommonWrapperImpl&) =
      delete;
  AudioRecorderCommonWrapperImpl& operator=(
      const AudioRecorderCommonWrapperImpl&) = delete;
  ~AudioRecorderCommonWrapperImpl() override;

  // AudioRecorderCommonWrapper:
  void Start() override;
  void Stop() override;
  // True from a Start until the next Stop (also while starting).
  bool IsRunning() const override { return requested_; }
  void SetDataSink(std::weak_ptr<AudioRecorderDataSink> sink) override;
  void SetEventListener(
      std::weak_ptr<AudioRecorderEventListener> listener) override;
  // The cached input latency (0 after a stop).
  int32_t GetRecordDelayMs() const override { return latency_ms_; }

  int32_t GetFirstFrameState() const { return first_frame_state_; }
  void SetStateObserver(std::weak_ptr<AudioRecorderStateObserver> observer);

  // AudioCaptureDataSink (from the device recorder):
  void OnCaptureData(int32_t sample_rate, int32_t channels, const void* buffer,
                     int32_t length, int32_t tag, const void* source) override;
  // AudioDeviceStateListener:
  void OnError(const AudioApiResult& result, const std::string& message,
               const AudioDeviceProperties& properties,
               int32_t platform_code) override;
  void OnInterrupted() override;
  void OnResumed() override;
  // StateMachineDelegate:
  void DoStart() override;
  void DoRestart() override;
  void DoStop() override;
  // AudioDeviceManagerListener:
  void OnCurrentDeviceChanged(const AudioDeviceInfo& from,
                              const AudioDeviceInfo& to) override;

  StateMachine::State state() const { return state_; }

 private:
  AudioDeviceProperties BuildDeviceProperties(const AudioDeviceInfo& device);
  void StartDevice(AudioDeviceProperties properties);
  void StopDevice();
  void RestartDevice(AudioDeviceProperties properties);
  void RequestRestart(const AudioDeviceProperties& properties);
  void OnMachine(void (AudioRecorderCommonWrapperImpl::*call)());
  void MachineStart();
  void MachineStop();
  void MachineRestart();
  void UpdateState();
  void AttachDevice();
  std::shared_ptr<AudioRecorderEventListener> Listener();

  SwapLock mutex_;  // the weak references the setters replace
  CallbackRef<AudioRecorderDataSink> sink_;
  CallbackRef<AudioRecorderEventListener> listener_;
  std::weak_ptr<AudioRecorderStateObserver> observer_;
  std::shared_ptr<AudioDeviceRecorder> device_recorder_;  // device runner
  std::atomic<AudioDeviceRecorder*> live_recorder_{nullptr};
  std::unique_ptr<StateMachine> machine_;  // "nuvela_main"
  std::atomic<StateMachine::State> state_{StateMachine::kIdle};
  std::atomic<bool> requested_{false};
  std::atomic<int64_t> start_us_{0};
  std::atomic<int32_t> first_frame_state_{kIdle};
  std::atomic<int32_t> latency_ms_{0};
  std::atomic<int32_t> counter_{0};
  std::mutex properties_mutex_;
  AudioDeviceProperties properties_;
  std::unique_ptr<FrequencyLimitedTask<AudioDeviceProperties>> restart_limiter_;
  base::WeakPtrFactory<StateMachineDelegate> weak_delegate_{this};
};

class AudioRecorderManagerImpl
    : public AudioSystemApiListener,
      public std::enable_shared_from_this<AudioRecorderManagerImpl> {
 public:
  static std::shared_ptr<AudioRecorderManagerImpl> GetInstance();
  AudioRecorderManagerImpl(const AudioRecorderManagerImpl&) = delete;
  AudioRecorderManagerImpl& operator=(const AudioRecorderManagerImpl&) = delete;
  ~AudioRecorderManagerImpl() override;

  void Init();
  void AddListener(std::weak_ptr<AudioDeviceManagerListener> listener);
  void RemoveListener(std::weak_ptr<AudioDeviceManagerListener> listener);
  std::shared_ptr<AudioRecorderCommonWrapperImpl> CreateRecorder();
  std::vector<AudioDeviceInfo> GetDeviceList(bool exclude_hdmi);
  void SetExpectDevice(const AudioDeviceInfo& device);
  AudioDeviceInfo GetCurrentDevice();
  void SetDeviceMute(const AudioDeviceInfo& device, bool mute);
  bool IsDeviceMute(const AudioDeviceInfo& device);
  void SetDeviceVolume(const AudioDeviceInfo& device, uint32_t volume);
  uint32_t GetDeviceVolume(const AudioDeviceInfo& device);
  void SetDeviceVolumeDB(const AudioDeviceInfo& device, float db);
  VolumeDbInfo GetDeviceVolumeDB(const AudioDeviceInfo& device);
  void SetHardwareGainEnabled(const AudioDeviceInfo& device, bool enabled);
  bool GetHardwareGainEnabled(const AudioDeviceInfo& device);
  void SetDeviceBoostLevel(const AudioDeviceInfo& device,
                           std::optional<int32_t> step, float level);
  DeviceBoostInfo GetDeviceBoostInfo(const AudioDeviceInfo& device);

  // AudioSystemApiListener:
  void OnDeviceVolumeChanged(const std::optional<AudioDeviceInfo>& device,
                             int32_t volume) override;
  void OnDeviceMuteChanged(const std::optional<AudioDeviceInfo>& device,
                           bool mute) override;
  void OnDeviceAdded(const AudioDeviceInfo& device) override;
  void OnDeviceRemoved(const AudioDeviceInfo& device) override;
  void OnDefaultDeviceChanged(const AudioDeviceInfo& device) override;
  void OnBoostLevelChanged(const AudioDeviceInfo& device,
                           const DeviceBoostInfo& boost) override;

 private:
  AudioRecorderManagerImpl() = default;
  void ApplyCurrentDeviceChange(const AudioDeviceInfo& old_device,
                                const AudioDeviceInfo& new_device);
  std::vector<std::shared_ptr<AudioDeviceManagerListener>> Listeners();

  std::mutex mutex_;
  std::vector<std::weak_ptr<AudioDeviceManagerListener>> listeners_;
  std::shared_ptr<AudioRecorderCommonWrapperImpl> wrapper_;
  std::shared_ptr<AudioSystemApiSafeWrapper> safe_wrapper_;
  bool initialized_ = false;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_RECORDER_MANAGER_AUDIO_RECORDER_MANAGER_H_
