// The audio notifications: events of domain 1 of the NotificationCenter,
// under the event number with an empty name, and the records their single
// value points at.
//
//   auto callback = nuvela::MakeAudioNotificationCallback<
//       nuvela::AudioRouteChangedArgs>(weak_player, &Player::OnRoute);
//   nuvela::NotificationCenter::AddObserver(
//       nuvela::NotificationCenter::GetInstance(nuvela::kAudioNotificationDomain),
//       nuvela::kAudioRouteChanged, "", weak_player, callback);
//   nuvela::PostAudioNotification(nuvela::kAudioRouteChanged,
//                                 nuvela::AudioRouteChangedArgs{0, 2});
//   // player->OnRoute({0, 2}), on the posting thread
//
// A notification's value is the address of its argument record, valid only
// during the call: observers copy what they keep.
//
// Threading: posting calls every observer synchronously on the posting
// thread, in registration order.
#ifndef AUDIO_COMMON_AUDIO_NOTIFICATIONS_H_
#define AUDIO_COMMON_AUDIO_NOTIFICATIONS_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/common/audio_types.h"
#include "nuvela_base/core/notification_center.h"

namespace nuvela {

inline constexpr int32_t kAudioNotificationDomain = 1;

// Event numbers and the record each one carries.
enum AudioNotification : int32_t {
  kAudioRouteChanged = 11,              // AudioRouteChangedArgs
  kAudioVolumeTypeChanged = 12,         // AudioVolumeTypeChangedArgs
  kAudioInterrupted = 13,               // AudioSourceEventArgs
  kAudioResumed = 14,                   // AudioSourceEventArgs
  kAudioDeviceAdded = 17,               // AudioDeviceListArgs
  kAudioDeviceRemoved = 18,             // AudioDeviceListArgs
  kAudioDefaultDeviceChanged = 19,      // AudioDeviceInfo
  kAudioHardwareVolumeChanged = 20,     // AudioHardwareVolumeArgs
  kAudioHardwareMuteChanged = 21,       // AudioHardwareMuteArgs
  kAudioBoostLevelChanged = 22,         // AudioBoostLevelArgs
  kAudioApplicationVolumeChanged = 24,  // AudioApplicationVolumeArgs
  kAudioDevicePropertiesChanged = 25,   // AudioDevicePropertiesChangedArgs
  kAudioDeviceRestarted = 26,           // AudioDeviceRestartedArgs
  kAudioCaptureDeviceStarted = 27,      // AudioEventReason
  kAudioCaptureDeviceStopped = 28,      // AudioEventReason
  kAudioPlayoutDeviceStarted = 29,      // AudioEventReason
  kAudioPlayoutDeviceStopped = 30,      // AudioEventReason
  kAudioRecorderError = 31,             // AudioDeviceErrorArgs
  kAudioPlayerError = 32,               // AudioDeviceErrorArgs
  kAudioRemoteTrackCountChanged = 33,   // AudioTrackCountChangedArgs
  kAudioMixerUnderrun = 34,             // std::string (the report)
  kAudioPowerSaveSummary = 38,          // std::string (the summary)
};

struct AudioRouteChangedArgs {
  int32_t old_route = kAudioRouteUnknown;
  int32_t new_route = kAudioRouteUnknown;
  AudioEventReason reason = AudioEventReason("");
};

struct AudioVolumeTypeChangedArgs {
  AudioEventReason reason = AudioEventReason("");
  int32_t volume_type = kVolumeTypeInvalid;
};

struct AudioDeviceListArgs {
  AudioEventReason reason = AudioEventReason("");
  std::vector<AudioDeviceInfo> devices;
};

struct AudioHardwareVolumeArgs {
  AudioEventReason reason = AudioEventReason("");
  uint32_t volume = 0;
  AudioDeviceInfo device;
  // The microphone's volume in dB (five values, -1: none); absent for the
  // speaker.
  bool has_db = false;
  float db[5] = {-1, -1, -1, -1, -1};
};

struct AudioHardwareMuteArgs {
  AudioEventReason reason = AudioEventReason("");
  bool mute = false;
  AudioDeviceInfo device;
};

struct AudioBoostLevelArgs {
  AudioEventReason reason = AudioEventReason("");
  AudioDeviceInfo device;
  float current = 0;
  float minimum = 0;
  float maximum = 0;
  float step = 0;
};

struct AudioApplicationVolumeArgs {
  AudioEventReason reason = AudioEventReason("");
  uint32_t volume = 0;
  bool mute = false;
};

struct AudioDevicePropertiesChangedArgs {
  AudioDeviceProperties old_properties;
  AudioDeviceProperties new_properties;
};

struct AudioSourceEventArgs {
  int32_t source_type = kAudioSourceRecorder;  // 0 recorder, 2 player
  AudioEventReason reason = AudioEventReason("");
};

struct AudioDeviceErrorArgs {
  int32_t first = 0;
  int32_t second = 0;
};

// A device found abnormal was restarted.
struct AudioDeviceRestartedArgs {
  int32_t source_type = kAudioSourceRecorder;  // 0 recorder, 2 player
  int32_t value = -1;
  AudioEventReason reason = AudioEventReason("");
};

struct AudioTrackCountChangedArgs {
  uint32_t old_count = 0;
  uint32_t new_count = 0;
};

// Calls the observers of |event| with |args|.
template <class Args>
void PostAudioNotification(int32_t event, const Args& args) {
  NotificationCenter::NotifyObservers(
      kAudioNotificationDomain, event, "",
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&args)));
}

// A callback calling |method| of |observer| with the record, while the
// observer exists.
template <class Args, class T>
std::shared_ptr<NotificationCallback> MakeAudioNotificationCallback(
    std::weak_ptr<T> observer,
    void (T::*method)(const Args& args)) {
  struct Context {
    std::weak_ptr<T> observer;
    void (T::*method)(const Args&);
  };
  return std::make_shared<NotificationCallback>(
      new Context{std::move(observer), method},
      [](void* context) { delete static_cast<Context*>(context); },
      [](void* context, uint64_t value) {
        Context* c = static_cast<Context*>(context);
        if (std::shared_ptr<T> strong = c->observer.lock()) {
          (strong.get()->*(c->method))(*reinterpret_cast<const Args*>(
              static_cast<uintptr_t>(value)));
        }
      });
}

// Registers |method| of |observer| for |event|.
template <class Args, class T>
void AddAudioNotificationObserver(int32_t event,
                                  const std::shared_ptr<T>& observer,
                                  void (T::*method)(const Args& args)) {
  NotificationCenter::AddObserver(
      NotificationCenter::GetInstance(kAudioNotificationDomain), event, "",
      std::weak_ptr<void>(observer),
      MakeAudioNotificationCallback<Args>(std::weak_ptr<T>(observer), method));
}

}  // namespace nuvela

#endif  // AUDIO_COMMON_AUDIO_NOTIFICATIONS_H_
