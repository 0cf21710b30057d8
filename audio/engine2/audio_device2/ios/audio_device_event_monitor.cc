/*
 * Gathers platform audio events from three sources, the local notification center, the call center
 * and two polled session values, and hands them to registered listeners. A notification enters
 * through OnNotification, is told apart by name in HandleNotification, and goes on as a task on
 * device_queue_ that holds the monitor weakly. Volume and other applications' audio have no
 * notification here, so Start checks them once and the poll timer checks them again, reporting
 * just the changes. The interruption flag changes inside the posted tasks, while the termination
 * flag is set directly in the handler.
 */
#include "audio/engine2/audio_device2/ios/audio_device_event_monitor.h"

#include <utility>

#include "audio/common/audio_types.h"
#include "audio/engine2/audio_device2/ios/audio_route_manager.h"
#include "audio/engine2/audio_device2/ios/device_model.h"
#include "base/bind.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/logger/logging.h"
#include "platform/avfoundation/av_audio_session.h"
#include "platform/uikit/ui_application.h"

namespace nuvela {

const char kAudioSessionSystemVolumeTypeChangedNotification[] =
    "kAudioSessionSystemVolumeTypeChangedNotification";
const char kAudioSessionSystemVolumeTypeKey[] =
    "kAudioSessionSystemVolumeTypeKey";
// Posted by ResumeIfInterrupted and handled exactly like the platform's own interruption
// notification.
const char kAudioSessionInterruptionNotification[] =
    "kAudioSessionInterruptionNotification";

namespace {

constexpr int32_t kRouteLogLimitMs = 500;

// A missing or non-numeric entry reads as 0.
uint64_t Unsigned(const CFDictionary* info, const char* key) {
  // Zero therefore also stands for "not given". HandleInterruption depends on this: a notification
  // without a type is taken as type 0, an end.
  if (!info)
    return 0;
  auto it = info->find(key);
  if (it == info->end() || !it->second.number)
    return 0;
  return static_cast<uint64_t>(*it->second.number);
}

}  // namespace

// The text starts with a comma because it is printed straight after the reason number, as in
// "Reason=2, PreviousRoute=...".
std::string RouteChangeLogText(const std::string& previous_description,
                               const RouteRef& current) {
  std::string text = ", PreviousRoute=" + previous_description;
  if (current)
    text += ", CurrentRoute=" + current->description();
  return text;
}

// The shared pointer itself lives on the heap and is not deleted, so the instance outlives static
// destruction at exit and late notifications still find it. The function-local static is
// initialized once even when several threads arrive together.
std::shared_ptr<AudioDeviceEventMonitor> AudioDeviceEventMonitor::GetInstance() {
  static const std::shared_ptr<AudioDeviceEventMonitor>* instance =
      new std::shared_ptr<AudioDeviceEventMonitor>(
          Create(GetDispatchQueue(100, -1, {})));
  return *instance;
}

// Uses new because the constructor is private and out of reach of std::make_shared. The monitor
// has to be owned by a shared_ptr, since every posted task starts from weak_from_this().
std::shared_ptr<AudioDeviceEventMonitor> AudioDeviceEventMonitor::Create(
    std::shared_ptr<DispatchQueue> device_queue) {
  return std::shared_ptr<AudioDeviceEventMonitor>(
      new AudioDeviceEventMonitor(std::move(device_queue)));
}

// The timer is built from the member device_queue_, not from the parameter, which has been moved
// from by then. This needs device_queue_ to stay declared ahead of poll_timer_.
AudioDeviceEventMonitor::AudioDeviceEventMonitor(
    std::shared_ptr<DispatchQueue> device_queue)
    : device_queue_(std::move(device_queue)),
      call_center_(std::make_unique<CTCallCenter>()),
      poll_timer_(std::make_shared<RepeatingTimer>(device_queue_)) {}

// The notification center holds this object as a raw pointer, so its registrations must go before
// the object does; a later notification would otherwise be delivered to freed memory.
AudioDeviceEventMonitor::~AudioDeviceEventMonitor() {
  poll_timer_->Stop();
  CFNotificationCenterRemoveEveryObserver(CFNotificationCenterGetLocalCenter(),
                                          this);
}

// The list holds listeners weakly: registering does not keep one alive, and the caller has to own
// it. Adding the same listener twice keeps one entry, so it hears each event once.
void AudioDeviceEventMonitor::AddListener(
    std::weak_ptr<AudioDeviceEventListener> listener) {
  std::shared_ptr<AudioDeviceEventListener> strong = listener.lock();
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& entry : listeners_) {
    if (entry.lock() == strong)
      return;
  }
  listeners_.push_back(std::move(listener));
}

// Copies the list under the lock and promotes the entries after releasing it. A callback may
// therefore call AddListener without deadlock; the newcomer is heard from the next event on. The
// returned strong pointers keep each listener alive while it is being called, and expired entries
// are skipped.
std::vector<std::shared_ptr<AudioDeviceEventListener>>
AudioDeviceEventMonitor::Listeners() {
  std::vector<std::weak_ptr<AudioDeviceEventListener>> copy;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    copy = listeners_;
  }
  std::vector<std::shared_ptr<AudioDeviceEventListener>> live;
  for (const auto& entry : copy) {
    if (auto listener = entry.lock())
      live.push_back(std::move(listener));
  }
  return live;
}

// The list is read when the task runs, not when it is posted, so a listener added in between still
// hears the event. If the monitor is gone by then, the event is dropped.
template <class Call>
void AudioDeviceEventMonitor::PostToListeners(Call call) {
  device_queue_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](std::weak_ptr<AudioDeviceEventMonitor> weak, Call call) {
            if (auto self = weak.lock()) {
              for (const auto& listener : self->Listeners())
                call(listener.get());
            }
          },
          weak_from_this(), std::move(call)));
}

// Can be called again: registration happens once, but the checks run each time. A repeated call
// reports the route again, while volume and other audio are reported only if they differ from the
// last value seen.
void AudioDeviceEventMonitor::Start() {
  RegisterNotifications();
  CheckOtherAudioPlaying();
  // There is no earlier route to compare with at this point, so both previous routes are passed as
  // unknown, with reason 0.
  HandleRouteChange(0, "", kAudioRouteUnknown, kAudioRouteUnknown);
  CheckOutputVolume();
}

void AudioDeviceEventMonitor::RegisterNotifications() {
  // The exchange lets one caller through even when two threads race here. A second registration
  // could deliver each notification twice.
  if (registered_.exchange(true))
    return;
  // Keep this list in step with the branches of HandleNotification: a name missing here never
  // arrives, and a name without a branch there is ignored.
  const char* const names[] = {
      AVAudioSessionInterruptionNotification,
      AVAudioSessionRouteChangeNotification,
      AVAudioSessionMediaServicesWereLostNotification,
      AVAudioSessionMediaServicesWereResetNotification,
      UIApplicationDidBecomeActiveNotification,
      UIApplicationWillResignActiveNotification,
      UIApplicationWillTerminateNotification,
      kAudioSessionSystemVolumeTypeChangedNotification,
      kAudioSessionInterruptionNotification,
  };
  for (const char* name : names) {
    CFNotificationCenterAddObserver(
        CFNotificationCenterGetLocalCenter(), this,
        &AudioDeviceEventMonitor::OnNotification, name, nullptr,
        CFNotificationSuspensionBehaviorDeliverImmediately);
  }
  // The monitor owns the call center, which stores this handler. A strong pointer in the capture
  // would form a cycle and the monitor would never be destroyed.
  std::weak_ptr<AudioDeviceEventMonitor> weak = weak_from_this();
  call_center_->callEventHandler = [weak](const CTCall& call) {
    if (auto self = weak.lock())
      self->HandleCall(call);
  };
}

// |observer| is the pointer given at registration, so the cast holds only while registration
// passes an AudioDeviceEventMonitor.
void AudioDeviceEventMonitor::OnNotification(CFNotificationCenterRef,
                                             void* observer,
                                             const std::string& name,
                                             const void*,
                                             const CFDictionary* user_info) {
  static_cast<AudioDeviceEventMonitor*>(observer)->HandleNotification(name,
                                                                      user_info);
}

// Whatever a task needs is read from |info| here and passed on by value, so no posted task refers
// to the dictionary after this returns.
void AudioDeviceEventMonitor::HandleNotification(const std::string& name,
                                                 const CFDictionary* info) {
  if (name == AVAudioSessionInterruptionNotification ||
      name == kAudioSessionInterruptionNotification) {
    HandleInterruption(info);
  } else if (name == AVAudioSessionRouteChangeNotification) {
    const uint32_t reason =
        static_cast<uint32_t>(Unsigned(info, AVAudioSessionRouteChangeReasonKey));
    RouteRef previous;
    if (info) {
      auto it = info->find(AVAudioSessionRouteChangePreviousRouteKey);
      if (it != info->end() && it->second.object)
        previous = std::static_pointer_cast<const AVAudioSessionRouteDescription>(
            it->second.object);
    }
    // The previous route is reduced to a text and two numbers before posting. The current route is
    // read later, in HandleRouteChange, so it is the one in force when the task runs.
    const std::string description = previous ? previous->description() : "";
    const int32_t input = GetInputRouteOf(previous);
    const int32_t output = GetOutputRouteOf(previous);
    device_queue_->PostTask(
        FROM_HERE,
        base::BindOnce(
            [](std::weak_ptr<AudioDeviceEventMonitor> weak, uint32_t reason,
               std::string description, int32_t input, int32_t output) {
              if (auto self = weak.lock())
                self->HandleRouteChange(reason, description, input, output);
            },
            weak_from_this(), reason, description, input, output));
  } else if (name == AVAudioSessionMediaServicesWereLostNotification) {
    LogPrintPlain(0, __FILE__, __LINE__,
                  "AudioDeviceEventMonitor OnMediaServicesWereLost.");
    PostToListeners([](AudioDeviceEventListener* l) { l->OnMediaServicesWereLost(); });
  } else if (name == AVAudioSessionMediaServicesWereResetNotification) {
    LogPrintPlain(0, __FILE__, __LINE__,
                  "AudioDeviceEventMonitor OnMediaServicesWereReset.");
    PostToListeners(
        [](AudioDeviceEventListener* l) { l->OnMediaServicesWereReset(); });
  } else if (name == UIApplicationDidBecomeActiveNotification) {
    LogPrintPlain(0, __FILE__, __LINE__,
                  "AudioDeviceEventMonitor OnApplicationBecomeActive");
    PostToListeners(
        [](AudioDeviceEventListener* l) { l->OnApplicationBecomeActive(); });
  } else if (name == UIApplicationWillResignActiveNotification) {
    LogPrintPlain(0, __FILE__, __LINE__,
                  "AudioDeviceEventMonitor OnApplicationWillResignActive");
    PostToListeners(
        [](AudioDeviceEventListener* l) { l->OnApplicationWillResignActive(); });
  } else if (name == kAudioSessionSystemVolumeTypeChangedNotification) {
    // A missing key reads as 0 and is still reported, as false.
    const bool voip = Unsigned(info, kAudioSessionSystemVolumeTypeKey) != 0;
    if (info) {
      LogPrintPlain(0, __FILE__, __LINE__,
                    "AudioDeviceEventMonitor OnSystemVolumeTypeChanged %s",
                    CFDictionaryDescription(*info).c_str());
    }
    PostToListeners(
        [voip](AudioDeviceEventListener* l) { l->OnSystemVolumeTypeChanged(voip); });
  } else if (name == UIApplicationWillTerminateNotification) {
    LogPrintPlain(0, __FILE__, __LINE__,
                  "AudioDeviceEventMonitor OnApplicationWillTerminate");
    // Set directly instead of through the queue, so IsAppTerminating() is true as soon as this
    // handler has run. Listeners get no call for it.
    terminating_.store(true);
  }
}

// Type 1 is a begin and type 0 an end; other types, such as 5, are only logged. Null info or a
// type that is not a number counts as an end without resume.
void AudioDeviceEventMonitor::HandleInterruption(const CFDictionary* info) {
  if (info) {
    LogPrintPlain(0, __FILE__, __LINE__, "AudioDeviceEventMonitor OnInterruption %s",
                  CFDictionaryDescription(*info).c_str());
  }
  const uint64_t type = Unsigned(info, AVAudioSessionInterruptionTypeKey);
  if (type == 1) {
    // The newest system is tested first, because 15.0 also passes the 10.3 test. With a suspended
    // value of 1 and a reason value of 3, 15.0 reports 3, 12.0 reports 1 and 9.3 reports 0.
    uint32_t reason = 0;
    if (IsOsVersionAtLeast(14, 5))
      reason = static_cast<uint32_t>(
          Unsigned(info, AVAudioSessionInterruptionReasonKey));
    else if (IsOsVersionAtLeast(10, 3))
      reason = static_cast<uint32_t>(
          Unsigned(info, AVAudioSessionInterruptionWasSuspendedKey));
    device_queue_->PostTask(
        FROM_HERE,
        base::BindOnce(
            [](std::weak_ptr<AudioDeviceEventMonitor> weak, uint32_t reason) {
              auto self = weak.lock();
              if (!self)
                return;
              // The flag changes before the listeners are called, so one that asks IsInterrupted()
              // in its callback sees the new state. The end task below keeps the same order.
              self->interrupted_.store(true);
              for (const auto& l : self->Listeners())
                l->OnInterruptionBegin(reason);
            },
            weak_from_this(), reason));
  } else if (type == 0) {
    // Only the lowest bit counts: 1 and 255 ask for a resume, 0 and 2 do not.
    const bool resume =
        (Unsigned(info, AVAudioSessionInterruptionOptionKey) & 1) != 0;
    device_queue_->PostTask(
        FROM_HERE,
        base::BindOnce(
            [](std::weak_ptr<AudioDeviceEventMonitor> weak, bool resume) {
              auto self = weak.lock();
              if (!self)
                return;
              self->interrupted_.store(false);
              for (const auto& l : self->Listeners())
                l->OnInterruptionEnd(resume);
            },
            weak_from_this(), resume));
  }
}

// Incoming, dialing and connected count as being on a call; any other state, such as disconnected,
// reports false.
void AudioDeviceEventMonitor::HandleCall(const CTCall& call) {
  const bool on_call = call.callState == CTCallStateIncoming ||
                       call.callState == CTCallStateConnected ||
                       call.callState == CTCallStateDialing;
  LogPrintPlain(0, __FILE__, __LINE__,
                "AudioDeviceEventMonitor OnTelephoneCallStatusChanged, "
                "status=%s, is on call=%d",
                call.callState.c_str(), on_call ? 1 : 0);
  PostToListeners([on_call](AudioDeviceEventListener* l) {
    l->OnTelephoneCallStatusChanged(on_call);
  });
}

void AudioDeviceEventMonitor::HandleRouteChange(
    uint32_t reason,
    const std::string& previous_description,
    int32_t previous_input,
    int32_t previous_output) {
  const RouteRef current = AVAudioSession::sharedInstance()->currentRoute();
  const int32_t input = GetInputRouteOf(current);
  const int32_t output = GetOutputRouteOf(current);
  const std::string text = RouteChangeLogText(previous_description, current);
  // The limit is given to the log line alone; the listeners below are called for every change.
  LogPrintLimited(0, __FILE__, __LINE__, kRouteLogLimitMs,
                  "OnRouteChange: Reason=%d%s", static_cast<int>(reason),
                  text.c_str());
  for (const auto& l : Listeners())
    l->OnRouteChange(reason, previous_input, input, previous_output, output);
}

// The flag admits one caller until StopPolling clears it, so repeated calls do not start the timer
// again.
void AudioDeviceEventMonitor::StartPolling() {
  if (polling_.exchange(true))
    return;
  if (poll_timer_->IsRunning())
    return;
  // The monitor owns the timer and the timer keeps this callback, so the callback must hold the
  // monitor weakly.
  std::weak_ptr<AudioDeviceEventMonitor> weak = weak_from_this();
  poll_timer_->Start(FROM_HERE, kPollIntervalUs,
                     base::BindRepeating(
                         [](std::weak_ptr<AudioDeviceEventMonitor> weak) {
                           if (auto self = weak.lock()) {
                             self->CheckOutputVolume();
                             self->CheckOtherAudioPlaying();
                           }
                         },
                         weak));
}

// The flag is cleared last. In the reverse order, a StartPolling in between could set it, find the
// timer still running and return, leaving the flag set over a stopped timer.
void AudioDeviceEventMonitor::StopPolling() {
  if (poll_timer_->IsRunning())
    poll_timer_->Stop();
  polling_.store(false);
}

// Posts an end on the platform's behalf: type 0, and option 255, whose lowest bit makes it an end
// with resume. It takes the normal path, so listeners hear it on the queue.
void AudioDeviceEventMonitor::ResumeIfInterrupted() {
  if (!interrupted_.load())
    return;
  CFDictionary info{{AVAudioSessionInterruptionTypeKey, CFNumber(0)},
                    {AVAudioSessionInterruptionOptionKey, CFNumber(255)}};
  CFNotificationCenterPostNotification(CFNotificationCenterGetLocalCenter(),
                                       kAudioSessionInterruptionNotification,
                                       nullptr, &info, true);
  // Clears the flag without waiting for the posted end, so a second call straight afterwards posts
  // nothing.
  interrupted_.store(false);
}

// The fraction is cut, not rounded: 0.505 becomes 50. The last value starts at -1, outside 0..100,
// so the first check always reports. Comparing through one exchange keeps Start's caller and the
// poll from both reporting the same change.
void AudioDeviceEventMonitor::CheckOutputVolume() {
  const int32_t volume = static_cast<int32_t>(
      AVAudioSession::sharedInstance()->outputVolume() * 100);
  if (last_output_volume_.exchange(volume) == volume)
    return;
  for (const auto& l : Listeners())
    l->OnSystemVolumeChanged(volume);
}

// Kept as a number so that the starting -1 differs from both 0 and 1, which makes the first check
// report even "not playing".
void AudioDeviceEventMonitor::CheckOtherAudioPlaying() {
  const int32_t playing =
      AVAudioSession::sharedInstance()->isOtherAudioPlaying() ? 1 : 0;
  if (last_other_audio_.exchange(playing) == playing)
    return;
  for (const auto& l : Listeners())
    l->OnOtherAudioPlayingChanged(playing != 0);
}

}  // namespace nuvela
