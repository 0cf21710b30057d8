/*
 * Carries the device layer's calls to the platform's system audio API and brings the platform's
 * reports back. Setters of volume, mute, boost and application volume first write the
 * VolumeController cache, then post a task that looks up the API and the current device and makes
 * the system call. Getters with cached state answer from that cache and otherwise ask the API.
 * Reports move to the main queue, where some are dropped unless they concern a current device, and
 * go on to the listeners directly or through the VolumeController. Init has to run before a system
 * call can reach the platform, and SetCurrentDevice before it can name a real device.
 */
#include "audio/engine2/audio_device2/audio_system_api_safe_wrapper.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "nuvela_base/core/presentation_timestamp.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

constexpr int32_t kAudioDeviceThreadType = 100;
const LogTag kDeviceTag = {"audio_log][audio-device", true};

// Guards RegisteredFactory(). Being a function-local static, it is made on first use, so a
// registration that runs during static initialization already finds it.
std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: the device thread may make an API from it while the
// process exits.
AudioSystemApiFactory& RegisteredFactory() {
  static AudioSystemApiFactory* const factory = new AudioSystemApiFactory();
  return *factory;
}

// The record both directions hold until SetCurrentDevice replaces it. Just the route in value2 is
// set to unknown; the other fields keep their defaults.
AudioDeviceInfo NoDevice() {
  AudioDeviceInfo device;
  device.value2 = kAudioRouteUnknown;
  return device;
}

}  // namespace

// Declares a local named cost_check, so a scope can use the macro once, and as the first statement
// it covers the whole function body. kCallTimeoutMs is found by class scope, so the macro compiles
// as written only inside members of AudioSystemApiSafeWrapper.
#define NUVELA_TIME_COST(name) \
  TimeCostChecker cost_check(__FILE__, __LINE__, name, kCallTimeoutMs)

// Affects later CreateApi calls; a system API that was already made stays in use. The lock pairs
// with the copy in CreateApi, which may run on the device runner at the same moment.
void SetAudioSystemApiFactory(AudioSystemApiFactory factory) {
  std::lock_guard<std::mutex> hold(FactoryMutex());
  RegisteredFactory() = std::move(factory);
}

std::shared_ptr<AudioSystemApiSafeWrapper>
AudioSystemApiSafeWrapper::GetInstance() {
  // The shared_ptr itself lives on the heap and is never deleted, so its reference keeps the
  // wrapper alive through process exit, when queued tasks may still use it. Initialization of a
  // local static is thread-safe, so concurrent first callers get the same wrapper.
  static const std::shared_ptr<AudioSystemApiSafeWrapper>* instance =
      new std::shared_ptr<AudioSystemApiSafeWrapper>(Create(Settings()));
  return *instance;
}

std::shared_ptr<AudioSystemApiSafeWrapper> AudioSystemApiSafeWrapper::Create(
    Settings settings) {
  if (!settings.device_queue)
    settings.device_queue = GetDispatchQueue(kAudioDeviceThreadType, -1, {});
  if (!settings.main_queue)
    settings.main_queue = GetMainDispatchQueue();
  // The constructor is private, which rules out std::make_shared. Handing the object to a
  // shared_ptr here is also what makes shared_from_this() usable, and PostToDevice, PostToMain,
  // CreateApi and Init depend on it.
  return std::shared_ptr<AudioSystemApiSafeWrapper>(
      new AudioSystemApiSafeWrapper(std::move(settings)));
}

// volume_controller_ is made from the member main_queue_, not from settings, whose pointer has
// been moved out by then. This works because main_queue_ is declared before volume_controller_ in
// the class; keep that order.
AudioSystemApiSafeWrapper::AudioSystemApiSafeWrapper(Settings settings)
    : device_queue_(std::move(settings.device_queue)),
      main_queue_(std::move(settings.main_queue)),
      factory_(std::move(settings.factory)),
      volume_controller_(VolumeController::Create(main_queue_)),
      capture_device_(NoDevice()),
      playout_device_(NoDevice()) {}

AudioSystemApiSafeWrapper::~AudioSystemApiSafeWrapper() = default;

// Returns a counted copy, so the API outlives the caller's use of it even if CreateApi replaces
// api_ meanwhile, and the system call runs without the lock. Null until CreateApi has stored an
// API.
std::shared_ptr<AudioSystemApi> AudioSystemApiSafeWrapper::api() {
  std::lock_guard<std::mutex> hold(mutex_);
  return api_;
}

// Returns a copy, so the caller can hand it to the system API after the lock is released. Any
// direction other than 1 selects the playout device: DeviceOf(0) and DeviceOf(2) give the same
// record.
AudioDeviceInfo AudioSystemApiSafeWrapper::DeviceOf(int32_t direction) {
  std::lock_guard<std::mutex> hold(mutex_);
  return direction == kCaptureDirection ? capture_device_ : playout_device_;
}

// Matches by id alone and against both directions, so value0 of the reported device plays no part
// in the answer.
bool AudioSystemApiSafeWrapper::IsCurrent(const AudioDeviceInfo& device) {
  std::lock_guard<std::mutex> hold(mutex_);
  return device.id == capture_device_.id || device.id == playout_device_.id;
}

// A snapshot for iterating without the lock. A listener may therefore call AddListener,
// RemoveListener or a getter from its callback: the mutex isn't recursive, and a change to
// listeners_ would otherwise invalidate the running loop.
std::vector<AudioSystemApiListener*> AudioSystemApiSafeWrapper::Listeners() {
  std::lock_guard<std::mutex> hold(mutex_);
  return listeners_;
}

// The task owns a reference to the wrapper, so the raw pointer passed to the call stays valid even
// if all other owners let go first. It posts even when called on the device runner, which keeps
// new work behind the work already queued. Needs a shared_ptr owner, so it can't be used from the
// constructor or destructor.
void AudioSystemApiSafeWrapper::PostToDevice(
    std::function<void(AudioSystemApiSafeWrapper*)> call) {
  device_queue_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](std::shared_ptr<AudioSystemApiSafeWrapper> self,
             std::function<void(AudioSystemApiSafeWrapper*)> call) {
            call(self.get());
          },
          shared_from_this(), std::move(call)));
}

// Holds the wrapper for the length of the call in the same way as PostToDevice.
void AudioSystemApiSafeWrapper::PostToMain(
    std::function<void(AudioSystemApiSafeWrapper*)> call) {
  main_queue_->RunOrPostTask(
      FROM_HERE,
      base::BindOnce(
          [](std::shared_ptr<AudioSystemApiSafeWrapper> self,
             std::function<void(AudioSystemApiSafeWrapper*)> call) {
            call(self.get());
          },
          shared_from_this(), std::move(call)));
}

// Runs on the device runner, either inline from Init or as its task. A factory given in Settings
// wins over the registered one. Calling it again makes a further API that takes the place of the
// earlier one.
void AudioSystemApiSafeWrapper::CreateApi() {
  AudioSystemApiFactory factory = factory_;
  if (!factory) {
    std::lock_guard<std::mutex> hold(FactoryMutex());
    // Copied out so that the factory runs without FactoryMutex held; it is outside code and might
    // itself call SetAudioSystemApiFactory, which takes the same lock.
    factory = RegisteredFactory();
  }
  // Leaves api_ as it was. If that is null, posted setters find no API and do nothing, while
  // getters answer from the cache or with a default.
  if (!factory)
    return;
  // Weak because the wrapper owns the API: a shared pointer held by the API would form a cycle and
  // keep both alive forever.
  std::weak_ptr<AudioSystemApiListener> listener =
      std::static_pointer_cast<AudioSystemApiListener>(shared_from_this());
  std::shared_ptr<AudioSystemApi> made = factory(listener);
  if (!made)
    return;
  {
    // Stored before Init() so that anything reported during Init already finds the API through
    // api(). The lock ends before Init(), since a getter called from within it would need the same
    // lock.
    std::lock_guard<std::mutex> hold(mutex_);
    api_ = made;
  }
  made->Init();
}

void AudioSystemApiSafeWrapper::Init() {
  if (device_queue_->IsCurrentThread()) {
    CreateApi();
    return;
  }
  // The event lives on this stack frame and the task gets a bare pointer to it. That holds because
  // Wait() below doesn't return before Signal(), and CreateApi returns normally on its early exits
  // too, so a missing factory doesn't leave the caller waiting.
  base::WaitableEvent done(base::WaitableEvent::ResetPolicy::AUTOMATIC,
                           base::WaitableEvent::InitialState::NOT_SIGNALED);
  device_queue_->PostTask(
      FROM_HERE, base::BindOnce(
                     [](std::shared_ptr<AudioSystemApiSafeWrapper> self,
                        base::WaitableEvent* done) {
                       self->CreateApi();
                       done->Signal();
                     },
                     shared_from_this(), &done));
  done.Wait();
}

// The listener is entered in two places: the controller, for the reports that pass through it, and
// listeners_, for those sent directly. Adding it twice leaves one entry in listeners_. The pointer
// isn't owned, so the listener has to be removed before it is destroyed.
void AudioSystemApiSafeWrapper::AddListener(AudioSystemApiListener* listener) {
  volume_controller_->AddListener(listener);
  std::lock_guard<std::mutex> hold(mutex_);
  if (std::find(listeners_.begin(), listeners_.end(), listener) ==
      listeners_.end())
    listeners_.push_back(listener);
}

void AudioSystemApiSafeWrapper::RemoveListener(
    AudioSystemApiListener* listener) {
  volume_controller_->RemoveListener(listener);
  std::lock_guard<std::mutex> hold(mutex_);
  // A listener that isn't in the list is ignored.
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener),
                   listeners_.end());
}

// Works in three steps: read the new device's state into the cache on the caller's thread, swap
// the record under the lock, then post the detach and attach. The system calls here name the
// device explicitly because DeviceOf would still return the old one.
void AudioSystemApiSafeWrapper::SetCurrentDevice(const AudioDeviceInfo& device) {
  const int32_t direction = device.value0;
  volume_controller_->SetCurrentDevice(device);
  if (std::shared_ptr<AudioSystemApi> system = api()) {
    volume_controller_->SetVolume(direction, system->GetVolume(device));
    volume_controller_->SetMute(direction, system->IsMute(device));
    // Boost is handled for capture devices and application volume for playout devices, so each
    // branch reads just the values that apply to its direction.
    if (direction == kCaptureDirection) {
      volume_controller_->SetBoostInfo(system->GetDeviceBoostInfo(device));
      volume_controller_->SetVolumeDB(direction, system->GetVolumeDB(device));
    } else {
      volume_controller_->SetApplicationVolume(
          system->GetApplicationPlayVolume(device));
      volume_controller_->SetApplicationMute(
          system->GetApplicationPlayMuteState(device));
    }
  }
  AudioDeviceInfo previous;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    AudioDeviceInfo& current =
        direction == kCaptureDirection ? capture_device_ : playout_device_;
    // Reading the old record and writing the new one under one lock means a switch detaches
    // exactly the device it replaced, even when two threads switch at once.
    previous = current;
    current = device;
  }
  // Later setters queue behind this task, so SetCurrentDevice(speaker) followed by SetVolume(0,
  // 30) attaches the speaker before its volume is set. On the first call for a direction, previous
  // is the NoDevice record, and DetachDevice receives it. Setting the same device again detaches
  // and re-attaches it.
  PostToDevice([previous, device](AudioSystemApiSafeWrapper* self) {
    if (std::shared_ptr<AudioSystemApi> system = self->api()) {
      system->DetachDevice(previous);
      system->AttachDevice(device);
    }
  });
}

// --- Setters: posted to the device runner --------------------------------

void AudioSystemApiSafeWrapper::SetHardwareGainEnabled(bool enabled) {
  PostToDevice([enabled](AudioSystemApiSafeWrapper* self) {
    self->DoSetHardwareGainEnabled(enabled);
  });
}

// Hardware gain applies to the capture device alone, which is why the public call takes no
// direction.
void AudioSystemApiSafeWrapper::DoSetHardwareGainEnabled(bool enabled) {
  NUVELA_TIME_COST("DoSetHardwareGainEnabled");
  if (auto system = api())
    system->SetHardwareGainEnabled(DeviceOf(kCaptureDirection), enabled);
}

// The cache is written before the task is posted, so GetVolume right after this call returns the
// new value although the system hasn't been changed yet.
void AudioSystemApiSafeWrapper::SetVolume(int32_t direction, uint32_t volume) {
  volume_controller_->SetVolume(direction, volume);
  PostToDevice([direction, volume](AudioSystemApiSafeWrapper* self) {
    self->DoSetVolume(direction, volume);
  });
}

// The device is looked up when the task runs, not when it was posted. If the current playout
// device changes from A to B in between, the volume is set on B.
void AudioSystemApiSafeWrapper::DoSetVolume(int32_t direction,
                                            uint32_t volume) {
  NUVELA_TIME_COST("DoSetVolume");
  if (auto system = api())
    system->SetVolume(DeviceOf(direction), volume);
}

void AudioSystemApiSafeWrapper::Mute(int32_t direction, bool mute) {
  volume_controller_->SetMute(direction, mute);
  PostToDevice([direction, mute](AudioSystemApiSafeWrapper* self) {
    self->DoMute(direction, mute);
  });
}

void AudioSystemApiSafeWrapper::DoMute(int32_t direction, bool mute) {
  NUVELA_TIME_COST("DoMute");
  if (auto system = api())
    system->Mute(DeviceOf(direction), mute);
}

// Doesn't touch the cache. The cached decibel record is renewed by HandleDeviceVolume when the
// system reports a volume change, and for capture also by SetCurrentDevice.
void AudioSystemApiSafeWrapper::SetVolumeDB(int32_t direction, float db) {
  PostToDevice([direction, db](AudioSystemApiSafeWrapper* self) {
    self->DoSetVolumeDB(direction, db);
  });
}

void AudioSystemApiSafeWrapper::DoSetVolumeDB(int32_t direction, float db) {
  NUVELA_TIME_COST("DoSetVolumeDB");
  if (auto system = api())
    system->SetVolumeDB(DeviceOf(direction), db);
}

void AudioSystemApiSafeWrapper::SetDeviceBoostLevel(
    std::optional<int32_t> step,
    float level) {
  // The caller knows just the level and perhaps the step, so the rest keeps its defaults. For step
  // 2 and level 10 the record has current 10, step 2, minimum and maximum -1 and valid false; with
  // no step given, step is -1 as well. OnBoostLevelChanged later replaces it with the system's own
  // record.
  DeviceBoostInfo cached;
  cached.current = level;
  cached.step = step ? static_cast<float>(*step) : -1.0f;
  volume_controller_->SetBoostInfo(cached);
  PostToDevice([step, level](AudioSystemApiSafeWrapper* self) {
    self->DoSetDeviceBoostLevel(step, level);
  });
}

void AudioSystemApiSafeWrapper::DoSetDeviceBoostLevel(
    std::optional<int32_t> step,
    float level) {
  NUVELA_TIME_COST("DoSetDeviceBoostLevel");
  if (auto system = api())
    system->SetDeviceBoostLevel(DeviceOf(kCaptureDirection), step, level);
}

void AudioSystemApiSafeWrapper::SetApplicationPlayVolume(uint32_t volume) {
  volume_controller_->SetApplicationVolume(volume);
  PostToDevice([volume](AudioSystemApiSafeWrapper* self) {
    self->DoSetApplicationPlayVolume(volume);
  });
}

void AudioSystemApiSafeWrapper::DoSetApplicationPlayVolume(uint32_t volume) {
  NUVELA_TIME_COST("DoSetApplicationPlayVolume");
  // Application volume belongs to playout: 0 is not kCaptureDirection, so DeviceOf returns the
  // playout device.
  if (auto system = api())
    system->SetApplicationPlayVolume(DeviceOf(0), volume);
}

void AudioSystemApiSafeWrapper::SetApplicationPlayMuteState(bool mute) {
  volume_controller_->SetApplicationMute(mute);
  PostToDevice([mute](AudioSystemApiSafeWrapper* self) {
    self->DoSetApplicationPlayMuteState(mute);
  });
}

void AudioSystemApiSafeWrapper::DoSetApplicationPlayMuteState(bool mute) {
  NUVELA_TIME_COST("DoSetApplicationPlayMuteState");
  if (auto system = api())
    system->SetApplicationPlayMuteState(DeviceOf(0), mute);
}

// Posts the system call directly without a Do twin, so its duration isn't checked against
// kCallTimeoutMs.
void AudioSystemApiSafeWrapper::SetBluetoothA2dpEnabled(bool enabled) {
  PostToDevice([enabled](AudioSystemApiSafeWrapper* self) {
    if (auto system = self->api())
      system->SetBluetoothA2dpEnabled(enabled);
  });
}

void AudioSystemApiSafeWrapper::SetVoipMode(bool enabled) {
  PostToDevice([enabled](AudioSystemApiSafeWrapper* self) {
    self->DoSetVoipMode(enabled);
  });
}

void AudioSystemApiSafeWrapper::DoSetVoipMode(bool enabled) {
  NUVELA_TIME_COST("DoSetVoipMode");
  if (auto system = api())
    system->SetVoipMode(enabled);
}

// The route isn't cached. GetCurrentPlayRoute asks the system, so it can still return the old
// route until this task has run.
void AudioSystemApiSafeWrapper::SetPlayRoute(int32_t route) {
  PostToDevice([route](AudioSystemApiSafeWrapper* self) {
    self->DoSetPlayRoute(route);
  });
}

void AudioSystemApiSafeWrapper::DoSetPlayRoute(int32_t route) {
  NUVELA_TIME_COST("DoSetPlayRoute");
  if (auto system = api())
    system->SetPlayRoute(route);
}

void AudioSystemApiSafeWrapper::SetPreferredIOBufferDuration(double seconds) {
  PostToDevice([seconds](AudioSystemApiSafeWrapper* self) {
    if (auto system = self->api())
      system->SetPreferredIOBufferDuration(seconds);
  });
}

// The direction goes to the system API unchanged; it doesn't choose between the two current
// devices here.
void AudioSystemApiSafeWrapper::SetAudioCaptureDirection(int32_t direction) {
  PostToDevice([direction](AudioSystemApiSafeWrapper* self) {
    self->DoSetAudioCaptureDirection(direction);
  });
}

void AudioSystemApiSafeWrapper::DoSetAudioCaptureDirection(int32_t direction) {
  NUVELA_TIME_COST("DoSetAudioCaptureDirection");
  if (auto system = api())
    system->SetAudioCaptureDirection(direction);
}

void AudioSystemApiSafeWrapper::SetPlayRouteEx(int32_t route) {
  PostToDevice([route](AudioSystemApiSafeWrapper* self) {
    self->DoSetPlayRouteEx(route);
  });
}

void AudioSystemApiSafeWrapper::DoSetPlayRouteEx(int32_t route) {
  NUVELA_TIME_COST("DoSetPlayRouteEx");
  if (auto system = api())
    system->SetPlayRouteEx(route);
}

// --- Getters: on the caller's thread --------------------------------------
// Without a system API (before Init) a getter that must ask it answers the
// default of its type.

bool AudioSystemApiSafeWrapper::GetHardwareGainEnabled() {
  // Not cached, so this asks the system each time and may still see the old setting while a
  // SetHardwareGainEnabled task is queued.
  NUVELA_TIME_COST("GetHardwareGainEnabled");
  auto system = api();
  return system ? system->GetHardwareGainEnabled(DeviceOf(kCaptureDirection))
                : false;
}

// The cache comes first because it already holds values whose setter task is still queued; the
// system would answer with the older one. Without state for the direction the system is asked, and
// without an API the answer is 0.
uint32_t AudioSystemApiSafeWrapper::GetVolume(int32_t direction) {
  NUVELA_TIME_COST("GetVolume");
  if (volume_controller_->HasState(direction))
    return volume_controller_->GetVolume(direction);
  auto system = api();
  return system ? system->GetVolume(DeviceOf(direction)) : 0;
}

bool AudioSystemApiSafeWrapper::IsMute(int32_t direction) {
  NUVELA_TIME_COST("IsMute");
  if (volume_controller_->HasState(direction))
    return volume_controller_->IsMute(direction);
  auto system = api();
  return system ? system->IsMute(DeviceOf(direction)) : false;
}

// Without cached state and without an API, all five fields of the answer are -1, meaning unknown.
VolumeDbInfo AudioSystemApiSafeWrapper::GetVolumeDB(int32_t direction) {
  NUVELA_TIME_COST("GetVolumeDB");
  if (volume_controller_->HasState(direction))
    return volume_controller_->GetVolumeDB(direction);
  auto system = api();
  return system ? system->GetVolumeDB(DeviceOf(direction)) : VolumeDbInfo();
}

DeviceBoostInfo AudioSystemApiSafeWrapper::GetDeviceBoostInfo() {
  NUVELA_TIME_COST("GetDeviceBoostInfo");
  if (volume_controller_->HasState(kCaptureDirection))
    return volume_controller_->GetBoostInfo();
  auto system = api();
  return system ? system->GetDeviceBoostInfo(DeviceOf(kCaptureDirection))
                : DeviceBoostInfo();
}

// Checks the state of direction 0, playout, because application volume is kept for that direction
// alone.
uint32_t AudioSystemApiSafeWrapper::GetApplicationPlayVolume() {
  NUVELA_TIME_COST("GetApplicationPlayVolume");
  if (volume_controller_->HasState(0))
    return volume_controller_->GetApplicationVolume();
  auto system = api();
  return system ? system->GetApplicationPlayVolume(DeviceOf(0)) : 0;
}

bool AudioSystemApiSafeWrapper::GetApplicationPlayMuteState() {
  NUVELA_TIME_COST("GetApplicationPlayMuteState");
  if (volume_controller_->HasState(0))
    return volume_controller_->GetApplicationMute();
  auto system = api();
  return system ? system->GetApplicationPlayMuteState(DeviceOf(0)) : false;
}

int32_t AudioSystemApiSafeWrapper::GetCurrentPlayRoute() {
  auto system = api();
  return system ? system->GetCurrentPlayRoute() : kAudioRouteUnknown;
}

// --- Events: moved to the main queue --------------------------------------

void AudioSystemApiSafeWrapper::LogNotCurrent(const AudioDeviceInfo& device) {
  LogPrintTagged(0, __FILE__, __LINE__, &kDeviceTag, "%s%s isn't current device",
                 "", device.id.c_str());
}

// The device is copied into the task, since the reference belongs to the reporting thread and may
// be gone when the main queue gets to it.
void AudioSystemApiSafeWrapper::OnDeviceVolumeChanged(
    const std::optional<AudioDeviceInfo>& device,
    int32_t volume) {
  PostToMain([device, volume](AudioSystemApiSafeWrapper* self) {
    self->HandleDeviceVolume(device, volume);
  });
}

// Runs on the main queue and takes one of three ways: a report without a device goes straight to
// the listeners, one for a device that isn't current is logged and dropped, and one for a current
// device goes to the controller. Currency is checked here rather than on arrival, so a device
// replaced while the report was queued is dropped too.
void AudioSystemApiSafeWrapper::HandleDeviceVolume(
    const std::optional<AudioDeviceInfo>& device,
    int32_t volume) {
  if (!device) {
    for (AudioSystemApiListener* listener : Listeners())
      listener->OnDeviceVolumeChanged(device, volume);
    return;
  }
  if (!IsCurrent(*device)) {
    LogNotCurrent(*device);
    return;
  }
  // The decibel values are read again before the controller hears of the new volume, so a listener
  // that asks GetVolumeDB once it is notified doesn't get values from before the change.
  if (auto system = api())
    volume_controller_->SetVolumeDB(device->value0,
                                    system->GetVolumeDB(*device));
  // The cast relies on the 0..100 range of volumes; a negative value would wrap to a very large
  // one.
  volume_controller_->OnVolumeChanged(*device, static_cast<uint32_t>(volume));
}

void AudioSystemApiSafeWrapper::OnDeviceMuteChanged(
    const std::optional<AudioDeviceInfo>& device,
    bool mute) {
  PostToMain([device, mute](AudioSystemApiSafeWrapper* self) {
    self->HandleDeviceMute(device, mute);
  });
}

void AudioSystemApiSafeWrapper::HandleDeviceMute(
    const std::optional<AudioDeviceInfo>& device,
    bool mute) {
  // A report about the system as a whole has nothing to debounce against:
  // it goes out at once, like the system volume.
  if (!device) {
    for (AudioSystemApiListener* listener : Listeners())
      listener->OnDeviceMuteChanged(device, mute);
    return;
  }
  if (!IsCurrent(*device)) {
    LogNotCurrent(*device);
    return;
  }
  volume_controller_->OnMuteChanged(*device, mute);
}

// Routes belong to no single device, so there is no current-device check and no debounce: each
// report goes to all listeners in the snapshot.
void AudioSystemApiSafeWrapper::OnAudioRouteChanged(int32_t from, int32_t to) {
  PostToMain([from, to](AudioSystemApiSafeWrapper* self) {
    for (AudioSystemApiListener* listener : self->Listeners())
      listener->OnAudioRouteChanged(from, to);
  });
}

void AudioSystemApiSafeWrapper::OnSystemVolumeTypeChanged(int32_t volume_type) {
  PostToMain([volume_type](AudioSystemApiSafeWrapper* self) {
    for (AudioSystemApiListener* listener : self->Listeners())
      listener->OnSystemVolumeTypeChanged(volume_type);
  });
}

void AudioSystemApiSafeWrapper::OnAudioSystemEvent(
    const AudioEventReason& reason) {
  PostToMain([reason](AudioSystemApiSafeWrapper* self) {
    for (AudioSystemApiListener* listener : self->Listeners())
      listener->OnAudioSystemEvent(reason);
  });
}

void AudioSystemApiSafeWrapper::OnBluetoothScoChanged(bool on) {
  PostToMain([on](AudioSystemApiSafeWrapper* self) {
    for (AudioSystemApiListener* listener : self->Listeners())
      listener->OnBluetoothScoChanged(on);
  });
}

// Not filtered by IsCurrent, because listeners have to learn of devices that haven't been selected
// yet.
void AudioSystemApiSafeWrapper::OnDeviceAdded(const AudioDeviceInfo& device) {
  PostToMain([device](AudioSystemApiSafeWrapper* self) {
    for (AudioSystemApiListener* listener : self->Listeners())
      listener->OnDeviceAdded(device);
  });
}

// Passes the news on and changes nothing here: if the removed device was current, its record stays
// until SetCurrentDevice replaces it.
void AudioSystemApiSafeWrapper::OnDeviceRemoved(const AudioDeviceInfo& device) {
  PostToMain([device](AudioSystemApiSafeWrapper* self) {
    for (AudioSystemApiListener* listener : self->Listeners())
      listener->OnDeviceRemoved(device);
  });
}

// A new system default doesn't become the wrapper's current device by itself; that takes a call to
// SetCurrentDevice.
void AudioSystemApiSafeWrapper::OnDefaultDeviceChanged(
    const AudioDeviceInfo& device) {
  PostToMain([device](AudioSystemApiSafeWrapper* self) {
    for (AudioSystemApiListener* listener : self->Listeners())
      listener->OnDefaultDeviceChanged(device);
  });
}

void AudioSystemApiSafeWrapper::OnApplicationVolumeChanged(
    const AudioDeviceInfo& device,
    int32_t volume,
    bool mute) {
  PostToMain([device, volume, mute](AudioSystemApiSafeWrapper* self) {
    if (!self->IsCurrent(device)) {
      self->LogNotCurrent(device);
      return;
    }
    // The controller takes volume and mute together and passes them on to the listeners, so there
    // is no loop over Listeners() here.
    self->volume_controller_->OnApplicationVolumeChanged(
        device, static_cast<uint32_t>(volume), mute);
  });
}

void AudioSystemApiSafeWrapper::OnBoostLevelChanged(
    const AudioDeviceInfo& device,
    const DeviceBoostInfo& info) {
  PostToMain([device, info](AudioSystemApiSafeWrapper* self) {
    if (!self->IsCurrent(device)) {
      self->LogNotCurrent(device);
      return;
    }
    // The cache is updated before the listeners run, so GetDeviceBoostInfo called from the
    // callback returns the level just reported. Unlike volume reports, boost reports aren't
    // debounced.
    self->volume_controller_->SetBoostInfo(info);
    for (AudioSystemApiListener* listener : self->Listeners())
      listener->OnBoostLevelChanged(device, info);
  });
}

void AudioSystemApiSafeWrapper::OnDeviceParameterChanged(
    const AudioDeviceInfo& device,
    int32_t value) {
  PostToMain([device, value](AudioSystemApiSafeWrapper* self) {
    if (!self->IsCurrent(device)) {
      self->LogNotCurrent(device);
      return;
    }
    // The value isn't cached, so this callback is the one place where listeners get it.
    for (AudioSystemApiListener* listener : self->Listeners())
      listener->OnDeviceParameterChanged(device, value);
  });
}

}  // namespace nuvela
