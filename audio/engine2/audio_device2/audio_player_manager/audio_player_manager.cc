/*
 * Runs speaker playout as a relay between threads. A request sets atomic flags and is posted to
 * the main queue, where the state machine calls DoStart, DoStop or DoRestart; these post the
 * device work to the device runner, which posts the completion back to the machine. Meanwhile the
 * render callback pulls audio from the data source and reports the first frame, reading the shared
 * flags and references without waiting. The manager owns the single wrapper, filters system events
 * down to speakers and tells its listeners, the wrapper among them, when the current speaker
 * changes.
 */
#include "audio/engine2/audio_device2/audio_player_manager/audio_player_manager.h"

#include <string.h>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_log_tags.h"
#include "audio/engine2/audio_device2/audio_dump.h"
#include "audio/engine2/audio_device2/audio_system_api_safe_wrapper.h"
#include "audio/engine2/audio_device2/audio_volume_type_manager.h"
#include "audio/engine2/audio_device2/ios/audio_unit_device.h"
#include "base/bind.h"
#include "base/threading/thread_type_tag.h"
#include "base/time/time.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {

namespace {

// Names both the queue for the device work and the runner given to the StateMachine, so the two
// must stay the same.
constexpr int32_t kPlayerDeviceRunner = 100;
constexpr uint16_t kPlayoutThreadType = 110;

// Microseconds since the zero point of TimeTicks; only the difference of two readings is
// meaningful, as in the first frame duration.
int64_t PlayerNowUs() {
  return (base::TimeTicks::Now() - base::TimeTicks()).InMicroseconds();
}

// The leading %s of each format takes the fixed empty string; a and b fill the next two. A format
// may therefore hold at most three %s, and arguments it does not use are ignored.
void PlayerLog(const char* format, const std::string& a = std::string(),
         const std::string& b = std::string()) {
  LogPrintTaggedPlain(0, __FILE__, __LINE__, &kAudioDeviceLogTag, format, "",
                      a.c_str(), b.c_str());
}

std::shared_ptr<DispatchQueue> PlayerDeviceQueue() {
  return GetDispatchQueue(kPlayerDeviceRunner, -1, {});
}

bool SameDevice(const AudioDeviceInfo& a, const AudioDeviceInfo& b) {
  return AudioDeviceInfoEquals(a, b);
}

}  // namespace

// value0 tells the direction: 0 here for a speaker, 1 in EmptyMicrophone(). The manager's event
// handlers drop records whose value0 is not 0.
AudioDeviceInfo EmptySpeaker() {
  AudioDeviceInfo info;
  info.value0 = 0;
  info.value2 = kAudioRouteUnknown;
  return info;
}

AudioDeviceInfo EmptyMicrophone() {
  AudioDeviceInfo info;
  info.value0 = 1;
  info.value2 = kAudioRouteUnknown;
  return info;
}

// --- AudioPlayerCommonWrapperImpl ------------------------------------------

AudioPlayerCommonWrapperImpl::AudioPlayerCommonWrapperImpl() {
  // Placeholder until the first DoStart() or RequestRestart() stores real properties; the invalid
  // volume type marks that none has been decided yet.
  properties_.source = kAudioSourcePlayer;
  properties_.value = 99;
  properties_.device = EmptySpeaker();
  properties_.volume_type = kVolumeTypeInvalid;
  properties_.last_value = -1;
}

AudioPlayerCommonWrapperImpl::~AudioPlayerCommonWrapperImpl() = default;

// Returns a strong reference, or null when the listener is gone. The lock covers only the
// promotion, so callers run the callback unlocked while the reference keeps the listener alive.
std::shared_ptr<AudioPlayerEventListener>
AudioPlayerCommonWrapperImpl::Listener() {
  std::lock_guard<SwapLock> hold(mutex_);
  return listener_.lock();
}

// Common path of Start, Stop, restart and idle run to the machine. The posted task holds a strong
// reference, so the wrapper lives until the request has run, and it creates the machine on first
// use so that machine_ is touched on the main queue only.
void AudioPlayerCommonWrapperImpl::OnMachine(
    void (AudioPlayerCommonWrapperImpl::*call)()) {
  // The machine lives on "nuvela_main"; requests from other threads are
  // posted there in order.
  PostToMain(FROM_HERE,
             base::BindOnce(
                 [](std::shared_ptr<AudioPlayerCommonWrapperImpl> self,
                    void (AudioPlayerCommonWrapperImpl::*c)()) {
                   if (!self->machine_) {
                     self->machine_ = std::make_unique<StateMachine>(kPlayerDeviceRunner);
                     self->machine_->SetDelegate(
                         self->weak_delegate_.GetWeakPtr());
                   }
                   (self.get()->*c)();
                   // The call may have moved the machine to another state, so the copy read by
                   // state() is refreshed at once.
                   self->UpdateState();
                 },
                 shared_from_this(), call));
}

// Copies the state into an atomic, which lets state() be read from other threads without touching
// machine_.
void AudioPlayerCommonWrapperImpl::UpdateState() {
  state_ = machine_ ? machine_->GetState() : StateMachine::kIdle;
}

void AudioPlayerCommonWrapperImpl::MachineStart() {
  // An empty callback is enough: the result comes back through OnStartCompleted(), posted by
  // StartDevice().
  machine_->Start(StateMachine::StartCallback());
}
void AudioPlayerCommonWrapperImpl::MachineStop() {
  machine_->Stop(StateMachine::StopCallback());
}
void AudioPlayerCommonWrapperImpl::MachineRestart() {
  machine_->Restart();
}

// The first frame flag and start time are set before the machine request is posted, so the first
// buffer of the new run finds them ready.
void AudioPlayerCommonWrapperImpl::Start() {
  start_requested_ = true;
  first_frame_pending_ = true;
  start_us_ = PlayerNowUs();
  AudioVolumeTypeManagerImpl::GetInstance()->SetPlayoutNeedStart(true);
  // The idle run already keeps the device going; the flag armed above makes a coming OnPlayData()
  // report OnStarted without a device start.
  if (idle_run_)
    return;
  PlayerLog("%sTry to start player.");
  OnMachine(&AudioPlayerCommonWrapperImpl::MachineStart);
}

void AudioPlayerCommonWrapperImpl::Stop() {
  start_requested_ = false;
  AudioVolumeTypeManagerImpl::GetInstance()->SetPlayoutNeedStart(false);
  // The device goes on for the idle run, so StopDevice() will not run to report OnStopped; it is
  // reported here on the caller's thread.
  if (idle_run_) {
    if (auto listener = Listener())
      listener->OnStopped();
    return;
  }
  PlayerLog("%sTry to stop player.");
  OnMachine(&AudioPlayerCommonWrapperImpl::MachineStop);
}

void AudioPlayerCommonWrapperImpl::EnableIdleRun(bool on) {
  idle_run_ = on;
  PlayerLog("%sEnableIdleRun: %s", on ? "true" : "false");
  // While a Start is in force the device has to run either way, so only the flag changes. Example:
  // Start, idle run on, Stop leaves the device running, and it stops when idle run is turned off.
  if (start_requested_)
    return;
  OnMachine(on ? &AudioPlayerCommonWrapperImpl::MachineStart
               : &AudioPlayerCommonWrapperImpl::MachineStop);
}

void AudioPlayerCommonWrapperImpl::SetDataSource(
    std::weak_ptr<AudioPlayerDataSource> source) {
  std::lock_guard<SwapLock> hold(mutex_);
  // Compared by the object referred to, so two expired references count as equal. An expired
  // source still replaces a live one, after which OnPlayData() writes silence.
  if (source.lock() == source_.lock())
    return;
  source_ = std::move(source);
}

void AudioPlayerCommonWrapperImpl::SetEventListener(
    std::weak_ptr<AudioPlayerEventListener> listener) {
  {
    // The inner scope frees the swap lock before AddListener() takes the manager's mutex, so the
    // render thread's lock is held only for the swap.
    std::lock_guard<SwapLock> hold(mutex_);
    if (listener.lock() == listener_.lock())
      return;
    listener_ = std::move(listener);
  }
  // Registers this wrapper, not the given listener, for speaker changes. Later calls add nothing,
  // because the manager ignores duplicates.
  AudioPlayerManagerImpl::GetInstance()->AddListener(weak_from_this());
}

// Asks for the decided volume type on each call, so the result is a snapshot of that moment and
// not a cached value.
AudioDeviceProperties AudioPlayerCommonWrapperImpl::BuildDeviceProperties(
    const AudioDeviceInfo& device) {
  AudioDeviceProperties p;
  p.source = kAudioSourcePlayer;
  p.value = 99;
  p.device = device;
  p.volume_type = AudioVolumeTypeManagerImpl::GetInstance()->GetDecidedVolumeType();
  p.last_value = -1;
  return p;
}

// Runs on the main queue when the machine starts. The properties are stored for OnStarted and
// later restarts, and also passed by value, so the device task works on its own copy.
void AudioPlayerCommonWrapperImpl::DoStart() {
  const AudioDeviceProperties props = BuildDeviceProperties(
      AudioPlayerManagerImpl::GetInstance()->GetCurrentDevice());
  {
    std::lock_guard<std::mutex> hold(properties_mutex_);
    properties_ = props;
  }
  PlayerLog("%sstarting %s", props.ToString());
  PlayerDeviceQueue()->PostTask(
      FROM_HERE, base::BindOnce(&AudioPlayerCommonWrapperImpl::StartDevice,
                                shared_from_this(), props));
}

// The wrapper owns the player, so the player gets weak references back; strong ones would form a
// cycle that keeps both alive. RestartDevice() repeats this before it starts the player again.
void AudioPlayerCommonWrapperImpl::AttachDevice() {
  device_player_->SetDataSource(
      std::weak_ptr<AudioPlayDataSource>(shared_from_this()));
  device_player_->SetEventListener(
      std::weak_ptr<AudioDeviceStateListener>(shared_from_this()));
}

// Device runner part of a start. An existing player is reused, and live_player_ is set before
// Start() so that the first callbacks can already query the latency.
void AudioPlayerCommonWrapperImpl::StartDevice(AudioDeviceProperties props) {
  if (!device_player_) {
    device_player_ = CreateDevicePlayer(props);
    live_player_ = device_player_.get();
  }
  if (device_player_) {
    device_player_->SetDeviceProperties(props);
    AttachDevice();
    device_player_->Start();
    CloseAllAudioDumps();
    PlayerLog("%sStart %send.", props.ToString());
  }
  std::weak_ptr<AudioPlayerCommonWrapperImpl> weak = weak_from_this();
  // The machine belongs to the main queue, so completion is reported there. The weak reference
  // keeps a late completion from prolonging the wrapper's life.
  PostToMain(FROM_HERE, base::BindOnce(
                            [](std::weak_ptr<AudioPlayerCommonWrapperImpl> w) {
                              auto self = w.lock();
                              if (self && self->machine_) {
                                self->machine_->OnStartCompleted(true, 0);
                                self->UpdateState();
                              }
                            },
                            weak));
}

void AudioPlayerCommonWrapperImpl::DoStop() {
  PlayerLog("%sStopping player");
  PlayerDeviceQueue()->PostTask(
      FROM_HERE, base::BindOnce(&AudioPlayerCommonWrapperImpl::StopDevice,
                                shared_from_this()));
}

// Device runner part of a stop. The player is stopped first, then the raw pointer is cleared, then
// the player is released, so a callback that loads the pointer after the release finds null.
void AudioPlayerCommonWrapperImpl::StopDevice() {
  if (device_player_) {
    device_player_->Stop();
    live_player_ = nullptr;
    device_player_.reset();
    // Reported only when a player existed; a stop without a device completes in the machine but
    // sends no OnStopped.
    if (auto listener = Listener())
      listener->OnStopped();
    latency_ms_ = 0;
    CloseAllAudioDumps();
    PlayerLog("%sStop player success.");
  }
  // The machine waits for its stop to complete in any case.
  std::weak_ptr<AudioPlayerCommonWrapperImpl> weak = weak_from_this();
  PostToMain(FROM_HERE, base::BindOnce(
                            [](std::weak_ptr<AudioPlayerCommonWrapperImpl> w) {
                              auto self = w.lock();
                              if (self && self->machine_) {
                                self->machine_->OnStopCompleted(true);
                                self->UpdateState();
                              }
                            },
                            weak));
}

// Takes the properties last stored, which RequestRestart() wrote before it asked the machine. They
// are copied out so that the lock is not held during logging and posting.
void AudioPlayerCommonWrapperImpl::DoRestart() {
  AudioDeviceProperties props;
  {
    std::lock_guard<std::mutex> hold(properties_mutex_);
    props = properties_;
  }
  PlayerLog("%sRestarting %s", props.ToString());
  PlayerDeviceQueue()->PostTask(
      FROM_HERE, base::BindOnce(&AudioPlayerCommonWrapperImpl::RestartDevice,
                                shared_from_this(), props));
}

// Restarts the same player object, so live_player_ stays valid throughout. Without a player only
// the completion is posted, which the machine needs to leave its restart.
void AudioPlayerCommonWrapperImpl::RestartDevice(AudioDeviceProperties props) {
  if (device_player_) {
    device_player_->Stop();
    latency_ms_ = 0;
    CloseAllAudioDumps();
    if (auto listener = Listener())
      listener->OnStopped();
    // Armed between Stop() and Start(), so the listener gets OnStopped and then, if a Start is in
    // force, a new OnStarted with its duration counted from here.
    first_frame_pending_ = true;
    start_us_ = PlayerNowUs();
    device_player_->SetDeviceProperties(props);
    AttachDevice();
    device_player_->Start();
    PlayerLog("%sRestart player end.");
  }
  std::weak_ptr<AudioPlayerCommonWrapperImpl> weak = weak_from_this();
  PostToMain(FROM_HERE, base::BindOnce(
                            [](std::weak_ptr<AudioPlayerCommonWrapperImpl> w) {
                              auto self = w.lock();
                              if (self && self->machine_) {
                                self->machine_->OnRestartCompleted();
                                self->UpdateState();
                              }
                            },
                            weak));
}

// Speaker changes reach the device through the 200 ms limiter instead of restarting it directly.
// The limiter is created on the first change and belongs to the wrapper, hence the weak reference
// in its callback.
void AudioPlayerCommonWrapperImpl::OnCurrentDeviceChanged(
    const AudioDeviceInfo&,
    const AudioDeviceInfo& to) {
  if (!restart_limiter_) {
    std::weak_ptr<AudioPlayerCommonWrapperImpl> weak = weak_from_this();
    restart_limiter_ = std::make_unique<FrequencyLimitedTask<AudioDeviceProperties>>(
        kRestartDebounceMs,
        base::BindRepeating(
            [](std::weak_ptr<AudioPlayerCommonWrapperImpl> w,
               const AudioDeviceProperties& p) {
              if (auto self = w.lock())
                self->RequestRestart(p);
            },
            weak),
        /*run_at_once=*/false, /*restart=*/true);
  }
  // The properties are built now, so they carry the volume type decided at the time of the change,
  // not at the time the restart runs.
  restart_limiter_->Post(BuildDeviceProperties(to), GetMainDispatchQueue());
}

void AudioPlayerCommonWrapperImpl::RequestRestart(
    const AudioDeviceProperties& props) {
  // The limiter runs this later, and a Stop may have come in between. With neither a Start nor an
  // idle run in force the device must stay off.
  if (!start_requested_ && !idle_run_)
    return;
  PlayerLog("%sTry to restart player");
  {
    std::lock_guard<std::mutex> hold(properties_mutex_);
    properties_ = props;
  }
  OnMachine(&AudioPlayerCommonWrapperImpl::MachineRestart);
}

// Fills one render buffer on the audio callback thread. Nothing here may wait, which is why the
// locks are only tried or read through ReadFromCallback().
void AudioPlayerCommonWrapperImpl::OnPlayData(int32_t sample_rate,
                                              int32_t channels,
                                              void* buffer,
                                              int32_t length,
                                              const void*,
                                              int32_t tag) {
  // A tag of 0 means the thread has none yet, so the tag is written once for each callback thread
  // and an existing one is kept.
  if (base::GetCurrentThreadTypeTag() == 0)
    base::SetCurrentThreadTypeTag(kPlayoutThreadType);
  // Only the first frame after a start needs the listener; a plain load
  // first, as the exchange is a full barrier.
  const bool first_frame =
      start_requested_.load(std::memory_order_relaxed) &&
      first_frame_pending_.load(std::memory_order_relaxed) &&
      first_frame_pending_.exchange(false);
  // The setters hold the lock only to swap a reference: never wait here.
  const std::shared_ptr<AudioPlayerDataSource> source =
      source_.ReadFromCallback(mutex_);
  if (first_frame) {
    if (const std::shared_ptr<AudioPlayerEventListener> listener =
            listener_.ReadFromCallback(mutex_)) {
      LogPrintTagged(0, __FILE__, __LINE__, &kAudioDeviceLogTag,
                     "%sPlay out first frame, duration(ms):%lld", "",
                     static_cast<long long>((PlayerNowUs() - start_us_) / 1000));
      AudioDeviceProperties props;
      // If another thread holds the lock, the listener gets default properties rather than making
      // the render thread wait.
      if (properties_mutex_.try_lock()) {
        props = properties_;
        properties_mutex_.unlock();
      }
      listener->OnStarted(props);
    }
    // Zero makes the check below refresh the latency in this same buffer instead of up to 99
    // buffers later.
    counter_.store(0, std::memory_order_relaxed);
  }
  // Without a source the whole buffer is zeroed, which is silence in signed 16-bit PCM; left
  // untouched it would play whatever it held before.
  if (source)
    source->OnPlayData(sample_rate, channels, buffer, length, this,
                       tag != 0);
  else
    memset(buffer, 0, static_cast<size_t>(length));
  // The counter is the callback thread's own: relaxed, no barrier per
  // buffer.
  const int32_t counter = counter_.load(std::memory_order_relaxed);
  if (AudioUnitPlayer* player = live_player_.load()) {
    // True for one buffer in 100, at counter 0. With buffers of 10 ms the latency would be read
    // once a second.
    if (counter % kLatencyRefreshCalls == 0)
      latency_ms_ = player->GetLatencyMs();
  }
  // Wraps from 99 to 0, so the counter stays within 0 to 99 and cannot overflow.
  counter_.store((counter + 1) % kLatencyRefreshCalls,
                 std::memory_order_relaxed);
}

// Moves the report to the main queue with copies of the result and the message, since the caller's
// references may end before the task runs. The listener gets the two codes; the text goes to the
// log only.
void AudioPlayerCommonWrapperImpl::OnError(const AudioApiResult& result,
                                           const std::string& message,
                                           const AudioDeviceProperties&,
                                           int32_t platform_code) {
  PostToMain(FROM_HERE,
             base::BindOnce(
                 [](std::shared_ptr<AudioPlayerCommonWrapperImpl> self,
                    AudioApiResult r, std::string m, int32_t platform) {
                   LogPrintTaggedPlain(0, __FILE__, __LINE__,
                                       &kAudioDeviceLogTag,
                                       "%sPlayer error %s ,msg: %s", "",
                                       r.ToString().c_str(), m.c_str());
                   if (auto listener = self->Listener())
                     listener->OnError(r.code, platform);
                 },
                 shared_from_this(), result, message, platform_code));
}

// Only passes the event on: neither the machine nor the start flags change, so IsRunning() keeps
// its value through an interruption.
void AudioPlayerCommonWrapperImpl::OnInterrupted() {
  PostToMain(FROM_HERE,
             base::BindOnce(
                 [](std::shared_ptr<AudioPlayerCommonWrapperImpl> self) {
                   PlayerLog("%sPlayer interrupted");
                   if (auto listener = self->Listener())
                     listener->OnInterrupted();
                 },
                 shared_from_this()));
}

void AudioPlayerCommonWrapperImpl::OnResumed() {
  PostToMain(FROM_HERE,
             base::BindOnce(
                 [](std::shared_ptr<AudioPlayerCommonWrapperImpl> self) {
                   PlayerLog("%sPlayer resumed from interruption");
                   if (auto listener = self->Listener())
                     listener->OnResumedFromInterruption();
                 },
                 shared_from_this()));
}

// --- AudioPlayerManagerImpl -------------------------------------------------

std::shared_ptr<AudioPlayerManagerImpl> AudioPlayerManagerImpl::GetInstance() {
  // The heap-held shared_ptr is never deleted, so the manager outlives static destruction at exit.
  // Plain new is used because make_shared cannot reach the private constructor.
  static std::shared_ptr<AudioPlayerManagerImpl>* const instance =
      new std::shared_ptr<AudioPlayerManagerImpl>(new AudioPlayerManagerImpl());
  return *instance;
}

AudioPlayerManagerImpl::~AudioPlayerManagerImpl() {
  if (safe_wrapper_)
    safe_wrapper_->RemoveListener(this);
}

// Must run before CreatePlayer(), which returns null until then, and before the volume and mute
// calls, which use safe_wrapper_ unchecked. Further calls do nothing.
void AudioPlayerManagerImpl::Init() {
  if (initialized_)
    return;
  initialized_ = true;
  GetDeviceList(GetConfigBool(
      DesktopAudioConfigKeys::GetInstance().disable_hdmi_audio_device, false));
  wrapper_ = std::make_shared<AudioPlayerCommonWrapperImpl>();
  safe_wrapper_ = AudioSystemApiSafeWrapper::GetInstance();
  safe_wrapper_->AddListener(this);
  safe_wrapper_->SetCurrentDevice(GetCurrentDevice());
  PlayerLog("%sAudio speaker manager initialized.");
}

// An expired reference or a listener already in the list is ignored, so repeated registration does
// not lead to repeated callbacks.
void AudioPlayerManagerImpl::AddListener(
    std::weak_ptr<AudioDeviceManagerListener> listener) {
  std::shared_ptr<AudioDeviceManagerListener> strong = listener.lock();
  if (!strong)
    return;
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& l : listeners_) {
    if (l.lock() == strong)
      return;
  }
  listeners_.push_back(std::move(listener));
}

// Finds the entry by its live object, so a listener has to be removed while a strong reference to
// it still exists.
void AudioPlayerManagerImpl::RemoveListener(
    std::weak_ptr<AudioDeviceManagerListener> listener) {
  std::shared_ptr<AudioDeviceManagerListener> strong = listener.lock();
  if (!strong)
    return;
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->lock() == strong) {
      // Erasing invalidates the iterator, so the loop must end here; AddListener() ensures there
      // is no second entry.
      listeners_.erase(it);
      return;
    }
  }
}

// Snapshot of the live listeners. Callbacks then run without mutex_, so a listener may add or
// remove listeners from inside one; a listener removed meanwhile can still get the current event.
std::vector<std::shared_ptr<AudioDeviceManagerListener>>
AudioPlayerManagerImpl::Listeners() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::shared_ptr<AudioDeviceManagerListener>> out;
  for (const auto& l : listeners_) {
    if (auto strong = l.lock())
      out.push_back(std::move(strong));
  }
  return out;
}

// Hands out the same wrapper to every caller, so they share one data source, one listener and one
// start flag.
std::shared_ptr<AudioPlayerCommonWrapperImpl>
AudioPlayerManagerImpl::CreatePlayer() {
  return wrapper_;
}

std::vector<AudioDeviceInfo> AudioPlayerManagerImpl::GetDeviceList(bool) {
  return {};
}

AudioDeviceInfo AudioPlayerManagerImpl::GetCurrentDevice() {
  // This platform enumerates no speakers: the store always answers the
  // empty one.
  return EmptySpeaker();
}

void AudioPlayerManagerImpl::SetExpectDevice(const AudioDeviceInfo& device) {
  PlayerLog("%sSet expect speaker: %s", device.name);
  const AudioDeviceInfo old_device = GetCurrentDevice();
  ApplyCurrentDeviceChange(old_device, GetCurrentDevice());
}

// Callers read the current speaker before and after an event and pass both. Here both reads give
// the empty speaker record, so the comparison decides whether anything follows.
void AudioPlayerManagerImpl::ApplyCurrentDeviceChange(
    const AudioDeviceInfo& old_device,
    const AudioDeviceInfo& new_device) {
  if (SameDevice(old_device, new_device))
    return;
  PlayerLog("%sCurrent speaker changed from: %s to: %s", old_device.name,
      new_device.name);
  // The safe wrapper is switched before the listeners hear of the change, so a listener that sets
  // the volume in its callback finds the new device already in place.
  if (safe_wrapper_)
    safe_wrapper_->SetCurrentDevice(new_device);
  if (old_device.value0 != 0)
    return;
  for (const auto& l : Listeners())
    l->OnCurrentDeviceChanged(old_device, new_device);
}

// The device argument is not used here or in the volume and mute calls below; each goes straight
// to the safe wrapper.
void AudioPlayerManagerImpl::SetDeviceMute(const AudioDeviceInfo&, bool mute) {
  safe_wrapper_->Mute(0, mute);
}
bool AudioPlayerManagerImpl::IsDeviceMute(const AudioDeviceInfo&) {
  return safe_wrapper_->IsMute(0);
}
void AudioPlayerManagerImpl::SetDeviceVolume(const AudioDeviceInfo&,
                                             uint32_t volume) {
  safe_wrapper_->SetVolume(0, volume);
}
uint32_t AudioPlayerManagerImpl::GetDeviceVolume(const AudioDeviceInfo&) {
  return safe_wrapper_->GetVolume(0);
}
void AudioPlayerManagerImpl::SetApplicationPlayVolume(const AudioDeviceInfo&,
                                                      uint32_t volume) {
  safe_wrapper_->SetApplicationPlayVolume(volume);
}
uint32_t AudioPlayerManagerImpl::GetApplicationPlayVolume(
    const AudioDeviceInfo&) {
  return safe_wrapper_->GetApplicationPlayVolume();
}
void AudioPlayerManagerImpl::SetApplicationPlayMuteState(
    const AudioDeviceInfo&, bool mute) {
  safe_wrapper_->SetApplicationPlayMuteState(mute);
}
bool AudioPlayerManagerImpl::GetApplicationPlayMuteState(
    const AudioDeviceInfo&) {
  return safe_wrapper_->GetApplicationPlayMuteState();
}

// Microphone records are dropped. Listeners hear of the added speaker first and only then of a
// change of the current one, which is why the old device is read before the list is refreshed.
void AudioPlayerManagerImpl::OnDeviceAdded(const AudioDeviceInfo& device) {
  if (device.value0 != 0)
    return;
  for (const auto& l : Listeners())
    l->OnDeviceAdded(device);
  PlayerLog("%sSystem add new speaker: %s, id: %s", device.name, device.id);
  const AudioDeviceInfo old_device = GetCurrentDevice();
  GetDeviceList(false);
  ApplyCurrentDeviceChange(old_device, GetCurrentDevice());
}

// Same order as for an added speaker: the removal is reported before the current device is
// compared.
void AudioPlayerManagerImpl::OnDeviceRemoved(const AudioDeviceInfo& device) {
  if (device.value0 != 0)
    return;
  for (const auto& l : Listeners())
    l->OnDeviceRemoved(device);
  PlayerLog("%sSystem remove speaker: %s, id: %s", device.name, device.id);
  const AudioDeviceInfo old_device = GetCurrentDevice();
  GetDeviceList(false);
  ApplyCurrentDeviceChange(old_device, GetCurrentDevice());
}

void AudioPlayerManagerImpl::OnDefaultDeviceChanged(
    const AudioDeviceInfo& device) {
  if (device.value0 != 0)
    return;
  for (const auto& l : Listeners())
    l->OnDefaultDeviceChanged(device);
  PlayerLog("%sSystem default speaker change to: %s, id: %s", device.name, device.id);
  const AudioDeviceInfo old_device = GetCurrentDevice();
  ApplyCurrentDeviceChange(old_device, GetCurrentDevice());
}

void AudioPlayerManagerImpl::OnDeviceVolumeChanged(
    const std::optional<AudioDeviceInfo>& device,
    int32_t volume) {
  // An event without a device counts as one for the empty speaker, so it passes the direction
  // check and still reaches the listeners.
  const AudioDeviceInfo record = device ? *device : EmptySpeaker();
  if (record.value0 != 0)
    return;
  for (const auto& l : Listeners())
    l->OnDeviceVolumeChanged(record, static_cast<uint32_t>(volume));
}

void AudioPlayerManagerImpl::OnDeviceMuteChanged(
    const std::optional<AudioDeviceInfo>& device,
    bool mute) {
  const AudioDeviceInfo record = device ? *device : EmptySpeaker();
  if (record.value0 != 0)
    return;
  for (const auto& l : Listeners())
    l->OnDeviceMuteChanged(record, mute);
}

void AudioPlayerManagerImpl::OnApplicationVolumeChanged(
    const AudioDeviceInfo& device,
    int32_t volume,
    bool mute) {
  if (device.value0 != 0)
    return;
  for (const auto& l : Listeners())
    l->OnApplicationVolumeChanged(device, static_cast<uint32_t>(volume), mute);
}

void AudioPlayerManagerImpl::OnCurrentDeviceChanged(const AudioDeviceInfo& from,
                                                    const AudioDeviceInfo& to) {
  OnMicrophoneChanged(from, to);
}

// The microphone records themselves are not used; the event only triggers a new comparison of the
// current speaker.
void AudioPlayerManagerImpl::OnMicrophoneChanged(const AudioDeviceInfo&,
                                                 const AudioDeviceInfo&) {
  const AudioDeviceInfo old_device = GetCurrentDevice();
  ApplyCurrentDeviceChange(old_device, GetCurrentDevice());
}

}  // namespace nuvela
