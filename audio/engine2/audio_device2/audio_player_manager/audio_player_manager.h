// AudioPlayerManagerImpl and its one AudioPlayerCommonWrapperImpl: the
// playout side of the device layer. The manager keeps the current speaker
// (this platform enumerates none: the empty speaker record), re-sends the
// safe wrapper's speaker events to its listeners and forwards volume and
// mute to the safe wrapper. The wrapper is the player the device service
// hands the audio I/O service: its Start and Stop drive a StateMachine
// whose transitions start, stop and restart the AudioUnitPlayer on the
// audio device runner; each render request goes straight to the I/O
// service's data source.
//
//   auto player = AudioPlayerManagerImpl::GetInstance()->CreatePlayer();
//   player->SetDataSource(weak_io_service);
//   player->SetEventListener(weak_io_listener);
//   player->Start();   // "Try to start player."; OnStarted at the first frame
//   player->Stop();    // OnStopped once the device stopped
//
// Idle run (EnableIdleRun, from the device service while the microphone
// runs) keeps the device running without a Start; Start and Stop then only
// change their flag, and Stop reports OnStopped at once.
//
// PCM is interleaved signed 16-bit at the unit's format.
//
// Threading: Start, Stop, the setters and EnableIdleRun from any thread;
// the state machine on "nuvela_main"; the device work on the device runner
// (thread type 100); OnPlayData on the real-time thread without a lock.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_PLAYER_MANAGER_AUDIO_PLAYER_MANAGER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_PLAYER_MANAGER_AUDIO_PLAYER_MANAGER_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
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

class AudioUnitPlayer;
class AudioSystemApiSafeWrapper;

class AudioPlayerCommonWrapperImpl
    : public AudioPlayerCommonWrapper,
      public AudioPlayDataSource,
      public AudioDeviceStateListener,
      public AudioDeviceManagerListener,
      public StateMachineDelegate,
      public std::enable_shared_from_this<AudioPlayerCommonWrapperImpl> {
 public:
  static constexpr int64_t kRestartDebounceMs = 200;
  static constexpr int32_t kLatencyRefreshCalls = 100;

  AudioPlayerCommonWrapperImpl();
  AudioPlayerCommonWrapperImpl(const AudioPlayerCommonWrapperImpl&) = delete;
  AudioPlayerCommonWrapperImpl& operator=(const AudioPlayerCommonWrapperImpl&) =
      delete;
  ~AudioPlayerCommonWrapperImpl() override;

  // AudioPlayerCommonWrapper:
  void Start() override;
  void Stop() override;
  // The start-requested flag.
  bool IsRunning() const override { return start_requested_; }
  void SetDataSource(std::weak_ptr<AudioPlayerDataSource> source) override;
  void SetEventListener(
      std::weak_ptr<AudioPlayerEventListener> listener) override;
  // The cached output latency (0 after a stop).
  int32_t GetPlayoutDelayMs() const override { return latency_ms_; }

  void EnableIdleRun(bool on);
  bool idle_run() const { return idle_run_; }

  // AudioPlayDataSource (from the AudioUnitPlayer):
  void OnPlayData(int32_t sample_rate, int32_t channels, void* buffer,
                  int32_t length, const void* source, int32_t tag) override;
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
  void OnMachine(void (AudioPlayerCommonWrapperImpl::*call)());
  void MachineStart();
  void MachineStop();
  void MachineRestart();
  void UpdateState();
  std::shared_ptr<AudioPlayerEventListener> Listener();
  void AttachDevice();

  SwapLock mutex_;  // the weak references the setters replace
  CallbackRef<AudioPlayerDataSource> source_;
  CallbackRef<AudioPlayerEventListener> listener_;
  // The device runner only.
  std::shared_ptr<AudioUnitPlayer> device_player_;
  // Read on the real-time thread: set once the player exists, cleared
  // before it is released.
  std::atomic<AudioUnitPlayer*> live_player_{nullptr};
  // "nuvela_main" only.
  std::unique_ptr<StateMachine> machine_;
  std::atomic<StateMachine::State> state_{StateMachine::kIdle};
  std::atomic<bool> start_requested_{false};
  std::atomic<bool> idle_run_{false};
  std::atomic<int64_t> start_us_{0};
  std::atomic<bool> first_frame_pending_{false};
  std::atomic<int32_t> latency_ms_{0};
  std::atomic<int32_t> counter_{0};
  std::mutex properties_mutex_;
  AudioDeviceProperties properties_;
  std::unique_ptr<FrequencyLimitedTask<AudioDeviceProperties>> restart_limiter_;
  base::WeakPtrFactory<StateMachineDelegate> weak_delegate_{this};
};

class AudioPlayerManagerImpl
    : public AudioSystemApiListener,
      public AudioDeviceManagerListener,
      public std::enable_shared_from_this<AudioPlayerManagerImpl> {
 public:
  static std::shared_ptr<AudioPlayerManagerImpl> GetInstance();
  AudioPlayerManagerImpl(const AudioPlayerManagerImpl&) = delete;
  AudioPlayerManagerImpl& operator=(const AudioPlayerManagerImpl&) = delete;
  ~AudioPlayerManagerImpl() override;

  void Init();
  void AddListener(std::weak_ptr<AudioDeviceManagerListener> listener);
  void RemoveListener(std::weak_ptr<AudioDeviceManagerListener> listener);
  std::shared_ptr<AudioPlayerCommonWrapperImpl> CreatePlayer();
  std::vector<AudioDeviceInfo> GetDeviceList(bool exclude_hdmi);
  void SetExpectDevice(const AudioDeviceInfo& device);
  AudioDeviceInfo GetCurrentDevice();
  void SetDeviceMute(const AudioDeviceInfo& device, bool mute);
  bool IsDeviceMute(const AudioDeviceInfo& device);
  void SetDeviceVolume(const AudioDeviceInfo& device, uint32_t volume);
  uint32_t GetDeviceVolume(const AudioDeviceInfo& device);
  void SetApplicationPlayVolume(const AudioDeviceInfo& device, uint32_t volume);
  uint32_t GetApplicationPlayVolume(const AudioDeviceInfo& device);
  void SetApplicationPlayMuteState(const AudioDeviceInfo& device, bool mute);
  bool GetApplicationPlayMuteState(const AudioDeviceInfo& device);

  using AudioDeviceManagerListener::OnApplicationVolumeChanged;
  using AudioDeviceManagerListener::OnDeviceAdded;
  using AudioDeviceManagerListener::OnDeviceMuteChanged;
  using AudioDeviceManagerListener::OnDeviceRemoved;
  using AudioDeviceManagerListener::OnDeviceVolumeChanged;
  using AudioDeviceManagerListener::OnDefaultDeviceChanged;
  // AudioSystemApiListener:
  void OnDeviceVolumeChanged(const std::optional<AudioDeviceInfo>& device,
                             int32_t volume) override;
  void OnDeviceMuteChanged(const std::optional<AudioDeviceInfo>& device,
                           bool mute) override;
  void OnDeviceAdded(const AudioDeviceInfo& device) override;
  void OnDeviceRemoved(const AudioDeviceInfo& device) override;
  void OnDefaultDeviceChanged(const AudioDeviceInfo& device) override;
  void OnApplicationVolumeChanged(const AudioDeviceInfo& device,
                                  int32_t volume, bool mute) override;
  // AudioDeviceManagerListener (the recorder manager's microphone): goes
  // to OnMicrophoneChanged.
  void OnCurrentDeviceChanged(const AudioDeviceInfo& from,
                              const AudioDeviceInfo& to) override;
  // The current microphone changed: the speaker is chosen again.
  void OnMicrophoneChanged(const AudioDeviceInfo& from,
                           const AudioDeviceInfo& to);

 private:
  AudioPlayerManagerImpl() = default;
  void ApplyCurrentDeviceChange(const AudioDeviceInfo& old_device,
                                const AudioDeviceInfo& new_device);
  std::vector<std::shared_ptr<AudioDeviceManagerListener>> Listeners();

  std::mutex mutex_;  // the listener list
  std::vector<std::weak_ptr<AudioDeviceManagerListener>> listeners_;
  std::shared_ptr<AudioPlayerCommonWrapperImpl> wrapper_;
  std::shared_ptr<AudioSystemApiSafeWrapper> safe_wrapper_;
  bool initialized_ = false;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_PLAYER_MANAGER_AUDIO_PLAYER_MANAGER_H_
