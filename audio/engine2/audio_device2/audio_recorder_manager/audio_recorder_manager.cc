/*
 * Drives microphone capture and relays device events for it. Start, Stop and restart requests are
 * posted to the main thread, where a state machine calls back into DoStart, DoStop or DoRestart;
 * these post the blocking device work to one recorder queue, and each piece of device work posts a
 * completion back to the machine. Captured buffers take a separate path, from the device's own
 * thread straight to the data sink, sharing atomics and briefly held locks with the rest. The
 * manager is a singleton that owns the one wrapper, filters system device events and fans them out
 * to weakly held listeners. Its Init must run before a recorder is requested or a device setting
 * is touched.
 */
#include "audio/engine2/audio_device2/audio_recorder_manager/audio_recorder_manager.h"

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

// Names both the queue for device work and the runner handed to the state machine, so the two must
// stay the same value.
constexpr int32_t kRecorderDeviceRunner = 100;
constexpr uint16_t kCaptureThreadType = 109;

// Microseconds on the monotonic clock, counted from the null TimeTicks. Only the difference of two
// readings is used, so wall-clock changes do not disturb the measured duration.
int64_t RecorderNowUs() {
  return (base::TimeTicks::Now() - base::TimeTicks()).InMicroseconds();
}

// Each format must begin with %s, which takes the fixed empty argument; a fills the second %s and
// b the third. Formats with fewer placeholders leave the later arguments unused. __FILE__ and
// __LINE__ expand here, so these log entries carry this helper's position and not the caller's.
void RecorderLog(const char* format, const std::string& a = std::string(),
         const std::string& b = std::string()) {
  LogPrintTaggedPlain(0, __FILE__, __LINE__, &kAudioDeviceLogTag, format, "",
                      a.c_str(), b.c_str());
}

// StartDevice, StopDevice and RestartDevice are all posted here, and device_recorder_ is touched
// only from them and from AttachDevice, which they call. That is why the pointer has no lock; new
// code that uses it belongs on this queue too.
std::shared_ptr<DispatchQueue> RecorderDeviceQueue() {
  return GetDispatchQueue(kRecorderDeviceRunner, -1, {});
}

// Carries the end of a device operation back to the main thread, where machine_ lives. The weak
// pointer means a queued completion does not keep the wrapper alive and is dropped if the wrapper
// has gone. Callers spell out Self because a lambda converts to a function pointer only once the
// template argument is known.
template <class Self>
void PostRecorderCompletion(std::weak_ptr<Self> weak, void (*done)(Self*)) {
  PostToMain(FROM_HERE, base::BindOnce(
                            [](std::weak_ptr<Self> w, void (*d)(Self*)) {
                              if (auto self = w.lock())
                                d(self.get());
                            },
                            weak, done));
}

}  // namespace

// --- AudioRecorderCommonWrapperImpl ----------------------------------------

AudioRecorderCommonWrapperImpl::AudioRecorderCommonWrapperImpl() {
  // These placeholders stand until DoStart or RequestRestart stores real properties. The volume
  // type is invalid here because the decided one is asked for only in BuildDeviceProperties.
  properties_.source = kAudioSourceRecorder;
  properties_.value = 99;
  properties_.device = EmptyMicrophone();
  properties_.volume_type = kVolumeTypeInvalid;
  properties_.last_value = -1;
}

AudioRecorderCommonWrapperImpl::~AudioRecorderCommonWrapperImpl() = default;

// Takes the strong reference under the lock and returns it, so callers can invoke the listener
// with the lock released and the listener cannot be destroyed during the call. Returns null when
// none is set or it has expired.
std::shared_ptr<AudioRecorderEventListener>
AudioRecorderCommonWrapperImpl::Listener() {
  std::lock_guard<SwapLock> hold(mutex_);
  return listener_.lock();
}

// Funnels every machine call onto the main thread, so machine_ is created and used there without a
// lock. The bound shared_ptr keeps the wrapper alive until the task has run, which requires that
// the wrapper is already owned by a shared_ptr.
void AudioRecorderCommonWrapperImpl::OnMachine(
    void (AudioRecorderCommonWrapperImpl::*call)()) {
  PostToMain(FROM_HERE,
             base::BindOnce(
                 [](std::shared_ptr<AudioRecorderCommonWrapperImpl> self,
                    void (AudioRecorderCommonWrapperImpl::*c)()) {
                   // Created on first use, inside the posted task, so that the machine is built on
                   // the main thread whichever thread made the request. The delegate has to be set
                   // before the first call, since that call leads to DoStart, DoStop or DoRestart.
                   if (!self->machine_) {
                     self->machine_ =
                         std::make_unique<StateMachine>(kRecorderDeviceRunner);
                     self->machine_->SetDelegate(
                         self->weak_delegate_.GetWeakPtr());
                   }
                   (self.get()->*c)();
                   self->UpdateState();
                 },
                 shared_from_this(), call));
}

// Copies the machine's state into an atomic so that state() can be read from other threads. The
// copy is refreshed only after a machine call or a completion, so new code that moves the machine
// must call this as well.
void AudioRecorderCommonWrapperImpl::UpdateState() {
  state_ = machine_ ? machine_->GetState() : StateMachine::kIdle;
}

// This and the next two functions use machine_ unchecked because OnMachine has created it before
// it calls them. Call them through OnMachine only.
void AudioRecorderCommonWrapperImpl::MachineStart() {
  machine_->Start(StateMachine::StartCallback());
}
void AudioRecorderCommonWrapperImpl::MachineStop() {
  machine_->Stop(StateMachine::StopCallback());
}
void AudioRecorderCommonWrapperImpl::MachineRestart() {
  machine_->Restart();
}

void AudioRecorderCommonWrapperImpl::SetStateObserver(
    std::weak_ptr<AudioRecorderStateObserver> observer) {
  std::lock_guard<SwapLock> hold(mutex_);
  observer_ = std::move(observer);
}

void AudioRecorderCommonWrapperImpl::Start() {
  RecorderLog("%sTry to start recorder.");
  // Set at once on the caller's thread, so IsRunning() is already true while the machine's task is
  // still queued.
  requested_ = true;
  // The volume type manager hears of the request before the machine task is posted, so it knows of
  // it by the time DoStart asks for the decided volume type.
  AudioVolumeTypeManagerImpl::GetInstance()->SetRecordNeedStart(true);
  OnMachine(&AudioRecorderCommonWrapperImpl::MachineStart);
  // The observer is copied out under the lock and called after the lock is released, on the
  // caller's thread. It is told of the request, not of the result: the device may not have started
  // yet.
  std::shared_ptr<AudioRecorderStateObserver> observer;
  {
    std::lock_guard<SwapLock> hold(mutex_);
    observer = observer_.lock();
  }
  if (observer)
    observer->OnRecorderStarted();
}

// Undoes Start in nearly the opposite order: the observer is told first, then the machine stop is
// posted, and the volume type manager is released last. The device itself stops later, on the
// recorder queue, so buffers can still arrive after this returns.
void AudioRecorderCommonWrapperImpl::Stop() {
  RecorderLog("%sTry to stop recorder.");
  requested_ = false;
  std::shared_ptr<AudioRecorderStateObserver> observer;
  {
    std::lock_guard<SwapLock> hold(mutex_);
    observer = observer_.lock();
  }
  if (observer)
    observer->OnRecorderStopped();
  OnMachine(&AudioRecorderCommonWrapperImpl::MachineStop);
  AudioVolumeTypeManagerImpl::GetInstance()->SetRecordNeedStart(false);
}

void AudioRecorderCommonWrapperImpl::SetDataSink(
    std::weak_ptr<AudioRecorderDataSink> sink) {
  std::lock_guard<SwapLock> hold(mutex_);
  // Weak pointers have no equality, so both are locked and the raw targets compared. Two expired
  // or empty references compare equal as null, and the stored one is then left as it is.
  if (sink.lock() == sink_.lock())
    return;
  sink_ = std::move(sink);
}

void AudioRecorderCommonWrapperImpl::SetEventListener(
    std::weak_ptr<AudioRecorderEventListener> listener) {
  {
    std::lock_guard<SwapLock> hold(mutex_);
    if (listener.lock() == listener_.lock())
      return;
    listener_ = std::move(listener);
  }
  // Registers the wrapper itself, not the listener, for device changes; this is what makes
  // OnCurrentDeviceChanged reach it. It is done outside the block so that the manager's mutex is
  // not taken while this lock is held. Repeated calls are harmless, as AddListener drops
  // duplicates. It could not be done in the constructor, where weak_from_this() is still empty.
  AudioRecorderManagerImpl::GetInstance()->AddListener(weak_from_this());
}

AudioDeviceProperties AudioRecorderCommonWrapperImpl::BuildDeviceProperties(
    const AudioDeviceInfo& device) {
  AudioDeviceProperties p;
  p.source = kAudioSourceRecorder;
  p.value = 99;
  p.device = device;
  // Read afresh on each call, so two builds for the same device can differ if the decided volume
  // type has changed in between.
  p.volume_type = AudioVolumeTypeManagerImpl::GetInstance()->GetDecidedVolumeType();
  p.last_value = -1;
  return p;
}

// Called by the state machine through its delegate. The properties are stored for the first-frame
// report and a later DoRestart, and a copy travels with the task so that StartDevice does not
// depend on properties_ changing meanwhile.
void AudioRecorderCommonWrapperImpl::DoStart() {
  const AudioDeviceProperties props = BuildDeviceProperties(
      AudioRecorderManagerImpl::GetInstance()->GetCurrentDevice());
  {
    std::lock_guard<std::mutex> hold(properties_mutex_);
    properties_ = props;
  }
  RecorderLog("%sStarting %s", props.ToString());
  RecorderDeviceQueue()->PostTask(
      FROM_HERE, base::BindOnce(&AudioRecorderCommonWrapperImpl::StartDevice,
                                shared_from_this(), props));
}

// Hands the recorder weak references to this wrapper. The wrapper owns the recorder, so strong
// references in the other direction would form a cycle and neither would be freed.
void AudioRecorderCommonWrapperImpl::AttachDevice() {
  device_recorder_->SetDataSink(
      std::weak_ptr<AudioCaptureDataSink>(shared_from_this()));
  device_recorder_->SetEventListener(
      std::weak_ptr<AudioDeviceStateListener>(shared_from_this()));
}

void AudioRecorderCommonWrapperImpl::StartDevice(AudioDeviceProperties props) {
  // The first-frame state and start time are set before the device starts, because a buffer can
  // arrive on the capture thread before Start() returns.
  first_frame_state_ = kWaiting;
  start_us_ = RecorderNowUs();
  // A recorder left from an earlier start is reused; after StopDevice there is none, so a new one
  // is created. live_recorder_ mirrors the pointer for the capture thread, which must not read the
  // shared_ptr while this queue may replace it.
  if (!device_recorder_) {
    device_recorder_ = CreateDeviceRecorder(props);
    live_recorder_ = device_recorder_.get();
  }
  if (!device_recorder_) {
    // Creation can yield null, and the machine still needs its completion, because it hears of the
    // outcome only through these posted calls.
    PostRecorderCompletion<AudioRecorderCommonWrapperImpl>(
        weak_from_this(), [](AudioRecorderCommonWrapperImpl* self) {
          if (self->machine_) {
            self->machine_->OnStartCompleted(true, 0);
            self->UpdateState();
          }
        });
    return;
  }
  device_recorder_->SetDeviceProperties(props);
  AttachDevice();
  device_recorder_->Start();
  RecorderLog("%sStart recorder end.");
  PostRecorderCompletion<AudioRecorderCommonWrapperImpl>(
      weak_from_this(), [](AudioRecorderCommonWrapperImpl* self) {
        if (self->machine_) {
          self->machine_->OnStartCompleted(true, 0);
          self->UpdateState();
        }
      });
}

void AudioRecorderCommonWrapperImpl::DoStop() {
  RecorderLog("%sStopping recorder");
  RecorderDeviceQueue()->PostTask(
      FROM_HERE, base::BindOnce(&AudioRecorderCommonWrapperImpl::StopDevice,
                                shared_from_this()));
}

// The device is stopped before anything it uses is torn down. OnStopped runs here on the recorder
// queue, not on the main thread, so listeners must expect that.
void AudioRecorderCommonWrapperImpl::StopDevice() {
  if (device_recorder_) {
    device_recorder_->Stop();
    first_frame_state_ = kIdle;
    if (auto listener = Listener())
      listener->OnStopped();
    // Cleared before the recorder is released, so that a later load on the capture thread finds
    // null and not a pointer to a destroyed object.
    live_recorder_ = nullptr;
    device_recorder_.reset();
    CloseAllAudioDumps();
    // GetRecordDelayMs() returns this cached value, so it is zeroed to keep the stopped device's
    // latency from lingering.
    latency_ms_ = 0;
    RecorderLog("%sStop recorder end.");
  }
  // Posted even when there was no recorder to stop, so that a stop without a running device still
  // completes in the machine.
  PostRecorderCompletion<AudioRecorderCommonWrapperImpl>(
      weak_from_this(), [](AudioRecorderCommonWrapperImpl* self) {
        if (self->machine_) {
          self->machine_->OnStopCompleted(true);
          self->UpdateState();
        }
      });
}

// Uses the properties that RequestRestart stored just before, since the machine's Restart carries
// no arguments of its own.
void AudioRecorderCommonWrapperImpl::DoRestart() {
  AudioDeviceProperties props;
  {
    std::lock_guard<std::mutex> hold(properties_mutex_);
    props = properties_;
  }
  RecorderLog("%sRestarting %s", props.ToString());
  RecorderDeviceQueue()->PostTask(
      FROM_HERE, base::BindOnce(&AudioRecorderCommonWrapperImpl::RestartDevice,
                                shared_from_this(), props));
}

// Stops and starts the same recorder object with new properties, so live_recorder_ stays valid
// throughout. The listener gets OnStopped and then, with the first new buffer, OnStarted again.
// With no recorder the device work is skipped and only the completion is posted.
void AudioRecorderCommonWrapperImpl::RestartDevice(AudioDeviceProperties props) {
  if (device_recorder_) {
    device_recorder_->Stop();
    first_frame_state_ = kIdle;
    if (auto listener = Listener())
      listener->OnStopped();
    CloseAllAudioDumps();
    latency_ms_ = 0;
    // Armed again only after the old run has stopped, and before the new Start(), so that the
    // first buffer of the new run is reported with its own start time.
    first_frame_state_ = kWaiting;
    start_us_ = RecorderNowUs();
    device_recorder_->SetDeviceProperties(props);
    AttachDevice();
    device_recorder_->Start();
    RecorderLog("%sRestart recorder end.");
  }
  PostRecorderCompletion<AudioRecorderCommonWrapperImpl>(
      weak_from_this(), [](AudioRecorderCommonWrapperImpl* self) {
        if (self->machine_) {
          self->machine_->OnRestartCompleted();
          self->UpdateState();
        }
      });
}

void AudioRecorderCommonWrapperImpl::OnCurrentDeviceChanged(
    const AudioDeviceInfo&,
    const AudioDeviceInfo& to) {
  // The limiter is built on the first change and sends bursts of changes through a 200 ms window
  // before RequestRestart runs. It is owned by this wrapper, so its callback holds only a weak
  // reference to avoid a cycle.
  if (!restart_limiter_) {
    std::weak_ptr<AudioRecorderCommonWrapperImpl> weak = weak_from_this();
    restart_limiter_ =
        std::make_unique<FrequencyLimitedTask<AudioDeviceProperties>>(
            kRestartDebounceMs,
            base::BindRepeating(
                [](std::weak_ptr<AudioRecorderCommonWrapperImpl> w,
                   const AudioDeviceProperties& p) {
                  if (auto self = w.lock())
                    self->RequestRestart(p);
                },
                weak),
            /*run_at_once=*/false, /*restart=*/true);
  }
  // The properties, including the decided volume type, are fixed at the moment of the change and
  // not when the delayed restart runs.
  restart_limiter_->Post(BuildDeviceProperties(to), GetMainDispatchQueue());
}

void AudioRecorderCommonWrapperImpl::RequestRestart(
    const AudioDeviceProperties& props) {
  RecorderLog("%sTry to restart recorder");
  {
    std::lock_guard<std::mutex> hold(properties_mutex_);
    // Must be stored before the restart is posted, because DoRestart reads them from properties_.
    properties_ = props;
  }
  OnMachine(&AudioRecorderCommonWrapperImpl::MachineRestart);
}

void AudioRecorderCommonWrapperImpl::OnCaptureData(int32_t sample_rate,
                                                   int32_t channels,
                                                   const void* buffer,
                                                   int32_t length,
                                                   int32_t tag,
                                                   const void*) {
  // Tags the capture thread on its first buffer only; a thread that already carries a tag keeps
  // it.
  if (base::GetCurrentThreadTypeTag() == 0)
    base::SetCurrentThreadTypeTag(kCaptureThreadType);
  // The setters hold the lock only to swap a reference: never wait here.
  const std::shared_ptr<AudioRecorderDataSink> sink =
      sink_.ReadFromCallback(mutex_);
  // A fresh local is needed on each call, because a failed compare_exchange overwrites it with the
  // current state. The exchange lets exactly one buffer per run move from waiting to seen, even if
  // no listener is set; a listener added after that gets no OnStarted for this run.
  int32_t waiting = kWaiting;
  if (first_frame_state_.compare_exchange_strong(waiting, kSeen)) {
    if (const std::shared_ptr<AudioRecorderEventListener> listener =
            listener_.ReadFromCallback(mutex_)) {
      // The difference is in microseconds and is divided down to milliseconds: a start at
      // 5,000,000 and a first buffer at 5,120,000 logs 120.
      LogPrintTagged(0, __FILE__, __LINE__, &kAudioDeviceLogTag,
                     "%sRecord first frame, duration(ms):%lld", "",
                     static_cast<long long>((RecorderNowUs() - start_us_) / 1000));
      AudioDeviceProperties props;
      // try_lock keeps this thread from waiting. If another thread holds the mutex at that moment,
      // OnStarted receives default-constructed properties.
      if (properties_mutex_.try_lock()) {
        props = properties_;
        properties_mutex_.unlock();
      }
      listener->OnStarted(props);
    }
    // Zero makes the latency check below fire on this very buffer, so a delay is known from the
    // first frame on.
    counter_ = 0;
  }
  // Without a sink the buffer is neither dumped nor delivered, but the first-frame report and the
  // latency refresh still take place. The sink is given this wrapper as the source, in place of
  // the source pointer passed in.
  if (sink) {
    DumpPcmData("audio_raw_capture", sample_rate, channels, length, buffer);
    sink->OnCaptureData(sample_rate, channels, buffer, length,
                        static_cast<uint32_t>(tag), this);
  }
  if (AudioDeviceRecorder* recorder = live_recorder_.load()) {
    // Latency is queried once per 100 buffers and cached. Counting from 0, buffer 1 refreshes and
    // leaves the counter at 1, buffer 100 wraps it from 99 to 0, and buffer 101 refreshes again.
    // The wrap also keeps the counter from overflowing.
    if (counter_ % kLatencyRefreshCalls == 0)
      latency_ms_ = recorder->GetLatencyMs();
  }
  counter_ = (counter_ + 1) % kLatencyRefreshCalls;
}

// Moves the report to the main thread, with the result and message copied because the caller's
// references may not outlive the call. The listener is looked up when the task runs, so one
// replaced in the meantime is not called. The state machine is left alone.
void AudioRecorderCommonWrapperImpl::OnError(const AudioApiResult& result,
                                             const std::string& message,
                                             const AudioDeviceProperties&,
                                             int32_t platform_code) {
  PostToMain(FROM_HERE,
             base::BindOnce(
                 [](std::shared_ptr<AudioRecorderCommonWrapperImpl> self,
                    AudioApiResult r, std::string m, int32_t platform) {
                   LogPrintTaggedPlain(0, __FILE__, __LINE__,
                                       &kAudioDeviceLogTag,
                                       "%sRecorder error %s msg: %s", "",
                                       r.ToString().c_str(), m.c_str());
                   if (auto listener = self->Listener())
                     listener->OnError(r.code, platform);
                 },
                 shared_from_this(), result, message, platform_code));
}

// Only forwards the event. Neither requested_ nor the machine changes, so IsRunning() stays true
// through an interruption.
void AudioRecorderCommonWrapperImpl::OnInterrupted() {
  PostToMain(FROM_HERE,
             base::BindOnce(
                 [](std::shared_ptr<AudioRecorderCommonWrapperImpl> self) {
                   RecorderLog("%sRecorder interrupted");
                   if (auto listener = self->Listener())
                     listener->OnInterrupted();
                 },
                 shared_from_this()));
}

void AudioRecorderCommonWrapperImpl::OnResumed() {
  PostToMain(FROM_HERE,
             base::BindOnce(
                 [](std::shared_ptr<AudioRecorderCommonWrapperImpl> self) {
                   RecorderLog("%sRecorder resumed from interruption");
                   if (auto listener = self->Listener())
                     listener->OnResumedFromInterruption();
                 },
                 shared_from_this()));
}

// --- AudioRecorderManagerImpl -----------------------------------------------

std::shared_ptr<AudioRecorderManagerImpl>
AudioRecorderManagerImpl::GetInstance() {
  // The shared_ptr is itself on the heap and is not deleted, so the manager stays usable during
  // static destruction at exit. Plain new is used because make_shared cannot reach the private
  // constructor.
  static std::shared_ptr<AudioRecorderManagerImpl>* const instance =
      new std::shared_ptr<AudioRecorderManagerImpl>(
          new AudioRecorderManagerImpl());
  return *instance;
}

AudioRecorderManagerImpl::~AudioRecorderManagerImpl() {
  // Init registers a raw this pointer, which has to be withdrawn before the object goes. The
  // wrapper is null if Init did not run.
  if (safe_wrapper_)
    safe_wrapper_->RemoveListener(this);
}

void AudioRecorderManagerImpl::Init() {
  if (initialized_)
    return;
  initialized_ = true;
  GetDeviceList(GetConfigBool(
      DesktopAudioConfigKeys::GetInstance().disable_hdmi_audio_device, false));
  // Created before the manager registers for system events, so the recorder exists by the time the
  // first event can arrive.
  wrapper_ = std::make_shared<AudioRecorderCommonWrapperImpl>();
  safe_wrapper_ = AudioSystemApiSafeWrapper::GetInstance();
  safe_wrapper_->AddListener(this);
  safe_wrapper_->SetCurrentDevice(GetCurrentDevice());
  RecorderLog("%sAudio recorder manager initialized.");
}

void AudioRecorderManagerImpl::AddListener(
    std::weak_ptr<AudioDeviceManagerListener> listener) {
  // An expired or empty reference is ignored. Entries that have expired lock to null and so cannot
  // match the new listener.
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

// Needs a listener that is still alive, since entries are matched by their locked pointer.
// AddListener admits no duplicates, so the search ends at the first match.
void AudioRecorderManagerImpl::RemoveListener(
    std::weak_ptr<AudioDeviceManagerListener> listener) {
  std::shared_ptr<AudioDeviceManagerListener> strong = listener.lock();
  if (!strong)
    return;
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->lock() == strong) {
      listeners_.erase(it);
      return;
    }
  }
}

// Returns a snapshot of strong references, and callers notify from it with the mutex released. A
// listener may therefore add or remove listeners inside its callback without deadlocking on the
// non-recursive mutex. One removed during a round can still receive that round's call. Expired
// entries are skipped but stay in the list.
std::vector<std::shared_ptr<AudioDeviceManagerListener>>
AudioRecorderManagerImpl::Listeners() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::shared_ptr<AudioDeviceManagerListener>> out;
  for (const auto& l : listeners_) {
    if (auto strong = l.lock())
      out.push_back(std::move(strong));
  }
  return out;
}

std::shared_ptr<AudioRecorderCommonWrapperImpl>
AudioRecorderManagerImpl::CreateRecorder() {
  // Hands out the same shared recorder on every call, and null before Init.
  return wrapper_;
}

std::vector<AudioDeviceInfo> AudioRecorderManagerImpl::GetDeviceList(bool) {
  return {};
}

AudioDeviceInfo AudioRecorderManagerImpl::GetCurrentDevice() {
  return EmptyMicrophone();
}

void AudioRecorderManagerImpl::SetExpectDevice(const AudioDeviceInfo& device) {
  RecorderLog("%sSet expect microphone: %s", device.name);
  const AudioDeviceInfo old_device = GetCurrentDevice();
  ApplyCurrentDeviceChange(old_device, GetCurrentDevice());
}

// Does nothing when both devices are equal. Otherwise the system wrapper is switched first, so
// listeners that query it during their callback meet the new device. Listeners are told only if
// the old device has value0 equal to 1.
void AudioRecorderManagerImpl::ApplyCurrentDeviceChange(
    const AudioDeviceInfo& old_device,
    const AudioDeviceInfo& new_device) {
  if (AudioDeviceInfoEquals(old_device, new_device))
    return;
  RecorderLog("%sCurrent microphone changed from: %s to: %s", old_device.name,
      new_device.name);
  if (safe_wrapper_)
    safe_wrapper_->SetCurrentDevice(new_device);
  if (old_device.value0 != 1)
    return;
  for (const auto& l : Listeners())
    l->OnCurrentDeviceChanged(old_device, new_device);
}

// This and the following device setters and getters use safe_wrapper_ unchecked, so Init must have
// run. The mute and volume calls pick their target by value0 alone.
void AudioRecorderManagerImpl::SetDeviceMute(const AudioDeviceInfo& device,
                                             bool mute) {
  safe_wrapper_->Mute(device.value0, mute);
}
bool AudioRecorderManagerImpl::IsDeviceMute(const AudioDeviceInfo& device) {
  return safe_wrapper_->IsMute(device.value0);
}
void AudioRecorderManagerImpl::SetDeviceVolume(const AudioDeviceInfo& device,
                                               uint32_t volume) {
  safe_wrapper_->SetVolume(device.value0, volume);
}
uint32_t AudioRecorderManagerImpl::GetDeviceVolume(
    const AudioDeviceInfo& device) {
  return safe_wrapper_->GetVolume(device.value0);
}
void AudioRecorderManagerImpl::SetDeviceVolumeDB(const AudioDeviceInfo& device,
                                                 float db) {
  safe_wrapper_->SetVolumeDB(device.value0, db);
}
VolumeDbInfo AudioRecorderManagerImpl::GetDeviceVolumeDB(
    const AudioDeviceInfo& device) {
  return safe_wrapper_->GetVolumeDB(device.value0);
}
// The hardware gain and boost calls ignore the device argument and pass no target on to the system
// wrapper.
void AudioRecorderManagerImpl::SetHardwareGainEnabled(const AudioDeviceInfo&,
                                                      bool enabled) {
  safe_wrapper_->SetHardwareGainEnabled(enabled);
}
bool AudioRecorderManagerImpl::GetHardwareGainEnabled(const AudioDeviceInfo&) {
  return safe_wrapper_->GetHardwareGainEnabled();
}
void AudioRecorderManagerImpl::SetDeviceBoostLevel(const AudioDeviceInfo&,
                                                   std::optional<int32_t> step,
                                                   float level) {
  safe_wrapper_->SetDeviceBoostLevel(step, level);
}
DeviceBoostInfo AudioRecorderManagerImpl::GetDeviceBoostInfo(
    const AudioDeviceInfo&) {
  return safe_wrapper_->GetDeviceBoostInfo();
}

void AudioRecorderManagerImpl::OnDeviceAdded(const AudioDeviceInfo& device) {
  // Events for devices whose value0 is not 1 are dropped here, and the other event handlers below
  // apply the same filter.
  if (device.value0 != 1)
    return;
  // Listeners hear of the added device before any change of the current device is handled; the
  // removal and default-device handlers keep the same order.
  for (const auto& l : Listeners())
    l->OnDeviceAdded(device);
  RecorderLog("%sSystem add new microphone: %s, id: %s", device.name, device.id);
  const AudioDeviceInfo old_device = GetCurrentDevice();
  GetDeviceList(false);
  ApplyCurrentDeviceChange(old_device, GetCurrentDevice());
}

void AudioRecorderManagerImpl::OnDeviceRemoved(const AudioDeviceInfo& device) {
  if (device.value0 != 1)
    return;
  for (const auto& l : Listeners())
    l->OnDeviceRemoved(device);
  RecorderLog("%sSystem remove microphone: %s, id: %s", device.name, device.id);
  const AudioDeviceInfo old_device = GetCurrentDevice();
  GetDeviceList(false);
  ApplyCurrentDeviceChange(old_device, GetCurrentDevice());
}

void AudioRecorderManagerImpl::OnDefaultDeviceChanged(
    const AudioDeviceInfo& device) {
  if (device.value0 != 1)
    return;
  for (const auto& l : Listeners())
    l->OnDefaultDeviceChanged(device);
  RecorderLog("%sSystem default microphone change to: %s, id: %s", device.name,
      device.id);
  const AudioDeviceInfo old_device = GetCurrentDevice();
  ApplyCurrentDeviceChange(old_device, GetCurrentDevice());
}

void AudioRecorderManagerImpl::OnDeviceVolumeChanged(
    const std::optional<AudioDeviceInfo>& device,
    int32_t volume) {
  // The device is optional in this event, so emptiness must be tested before value0 is read. An
  // event without a device is dropped.
  if (!device || device->value0 != 1)
    return;
  for (const auto& l : Listeners())
    l->OnDeviceVolumeChanged(*device, static_cast<uint32_t>(volume));
}

void AudioRecorderManagerImpl::OnDeviceMuteChanged(
    const std::optional<AudioDeviceInfo>& device,
    bool mute) {
  if (!device || device->value0 != 1)
    return;
  for (const auto& l : Listeners())
    l->OnDeviceMuteChanged(*device, mute);
}

void AudioRecorderManagerImpl::OnBoostLevelChanged(
    const AudioDeviceInfo& device,
    const DeviceBoostInfo& boost) {
  if (device.value0 != 1)
    return;
  for (const auto& l : Listeners())
    l->OnBoostLevelChanged(device, boost);
}

}  // namespace nuvela
