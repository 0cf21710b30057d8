// AudioDeviceEventMonitor: the one process-wide observer of what the
// platform tells about audio — interruptions, route changes, loss and reset
// of the media services, the application becoming active, resigning active
// or terminating, the session's volume type, telephone calls, the output
// volume and other applications' audio — turned into calls of an
// AudioDeviceEventListener on every registered listener.
//
//   auto monitor = AudioDeviceEventMonitor::GetInstance();
//   monitor->AddListener(weak_listener);
//   monitor->Start();          // registers; reports the route and volume
//   monitor->StartPolling();   // output volume and other audio every 2 s
//
// Routes are AudioRoute values (inputs: 0 the built-in microphone).
//
// Threading: notifications arrive on platform threads, where they are only
// read, logged and posted; listener calls for them run on the audio device
// runner (thread type 100), in arrival order, bound to the monitor's weak
// pointer. Start's checks run on its caller, the poll's on the runner. The
// listener list has its own lock; listeners run outside it.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_DEVICE_EVENT_MONITOR_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_DEVICE_EVENT_MONITOR_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/repeating_timer.h"
#include "platform/avfoundation/av_audio_session.h"
#include "platform/core_foundation/cf_notification_center.h"
#include "platform/coretelephony/ct_call_center.h"

namespace nuvela {

// Every operation runs on the audio device runner.
class AudioDeviceEventListener {
 public:
  virtual ~AudioDeviceEventListener() = default;
  virtual void OnInterruptionBegin(uint32_t /*reason*/) {}
  virtual void OnInterruptionEnd(bool /*should_resume*/) {}
  virtual void OnRouteChange(uint32_t /*reason*/,
                             int32_t /*previous_input*/,
                             int32_t /*current_input*/,
                             int32_t /*previous_output*/,
                             int32_t /*current_output*/) {}
  virtual void OnMediaServicesWereLost() {}
  virtual void OnMediaServicesWereReset() {}
  // 0..100.
  virtual void OnSystemVolumeChanged(int32_t /*volume*/) {}
  virtual void OnOtherAudioPlayingChanged(bool /*playing*/) {}
  // True when the session uses the call volume.
  virtual void OnSystemVolumeTypeChanged(bool /*voip*/) {}
  virtual void OnApplicationBecomeActive() {}
  virtual void OnApplicationWillResignActive() {}
  virtual void OnTelephoneCallStatusChanged(bool /*on_call*/) {}
};

extern const char kAudioSessionSystemVolumeTypeChangedNotification[];
extern const char kAudioSessionSystemVolumeTypeKey[];
extern const char kAudioSessionInterruptionNotification[];

// The route part of the "OnRouteChange: Reason=%d%s" line: ", PreviousRoute="
// and the previous description, then ", CurrentRoute=" and the current
// route's description when there is a current route.
std::string RouteChangeLogText(const std::string& previous_description,
                               const RouteRef& current);

class AudioDeviceEventMonitor
    : public std::enable_shared_from_this<AudioDeviceEventMonitor> {
 public:
  static constexpr int64_t kPollIntervalUs = 2000000;

  static std::shared_ptr<AudioDeviceEventMonitor> GetInstance();
  // A monitor of its own posting to |device_queue| (tests).
  static std::shared_ptr<AudioDeviceEventMonitor> Create(
      std::shared_ptr<DispatchQueue> device_queue);
  AudioDeviceEventMonitor(const AudioDeviceEventMonitor&) = delete;
  AudioDeviceEventMonitor& operator=(const AudioDeviceEventMonitor&) = delete;
  ~AudioDeviceEventMonitor();

  void AddListener(std::weak_ptr<AudioDeviceEventListener> listener);
  void Start();
  void StartPolling();
  void StopPolling();
  bool IsInterrupted() const { return interrupted_.load(); }
  bool IsAppTerminating() const { return terminating_.load(); }
  void ResumeIfInterrupted();
  void ClearInterrupted() { interrupted_.store(false); }

 private:
  explicit AudioDeviceEventMonitor(std::shared_ptr<DispatchQueue> device_queue);

  static void OnNotification(CFNotificationCenterRef center,
                             void* observer,
                             const std::string& name,
                             const void* object,
                             const CFDictionary* user_info);
  void HandleNotification(const std::string& name, const CFDictionary* info);
  void HandleInterruption(const CFDictionary* info);
  void HandleCall(const CTCall& call);
  void RegisterNotifications();
  void HandleRouteChange(uint32_t reason,
                         const std::string& previous_description,
                         int32_t previous_input,
                         int32_t previous_output);
  void CheckOutputVolume();
  void CheckOtherAudioPlaying();
  std::vector<std::shared_ptr<AudioDeviceEventListener>> Listeners();
  template <class Call>
  void PostToListeners(Call call);

  const std::shared_ptr<DispatchQueue> device_queue_;
  std::atomic<bool> polling_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> terminating_{false};
  std::atomic<bool> registered_{false};
  std::atomic<int32_t> last_output_volume_{-1};
  std::atomic<int32_t> last_other_audio_{-1};
  std::unique_ptr<CTCallCenter> call_center_;
  std::shared_ptr<RepeatingTimer> poll_timer_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<AudioDeviceEventListener>> listeners_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_DEVICE_EVENT_MONITOR_H_
