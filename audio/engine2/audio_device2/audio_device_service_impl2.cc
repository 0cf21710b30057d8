/*
 * Front of the audio device layer: requests go down to the recorder manager, the player manager,
 * the volume-type manager or the system-API wrapper, and what those report comes back up as audio
 * notifications. Two small adapter objects receive the managers' events and pass them to the
 * matching microphone or speaker handler. Under properties_mutex_ the service keeps the last known
 * properties of both sides and a stored device per direction; tasks_mutex_ guards the rate-limited
 * route and A2DP requests. Init must run on an object already owned by a shared_ptr, and before
 * any call that uses the wrapper. A recorder's start and stop also switch the player's idle run.
 */
#include "audio/engine2/audio_device2/audio_device_service_impl2.h"

#include <sstream>

#include "audio/common/audio_log_tags.h"
#include "audio/common/audio_notifications.h"
#include "audio/engine2/audio_device2/audio_player_manager/audio_player_manager.h"
#include "audio/engine2/audio_device2/audio_system_api_safe_wrapper.h"
#include "audio/engine2/audio_device2/ios/audio_system_api_ios.h"
#include "base/bind.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {

namespace {

// The format must open with %s, which receives the empty string passed after it; |a| and |b| fill
// the next two. "%sSetPlayRoute %s" therefore prints the route from |a|, and |b| goes unused.
// Temporaries passed in live until the call returns, so the c_str() pointers hold for the whole
// print.
void ServiceLog(const char* format, const std::string& a = std::string(),
                const std::string& b = std::string()) {
  LogPrintTaggedPlain(0, __FILE__, __LINE__, &kAudioDeviceLogTag, format, "",
                      a.c_str(), b.c_str());
}

// Starting values for a side about which nothing has been reported: zero rate and channels,
// unknown route, invalid volume type. GetCurrentDeviceStatus also builds its answer on these and
// overwrites only the device and the volume type, so its callers still find a rate and channel
// count of 0.
AudioDeviceProperties FreshProperties(int32_t source) {
  AudioDeviceProperties p;
  p.source = source;
  p.sample_rate = 0;
  p.channels = 0;
  p.value = 99;
  p.device.value2 = kAudioRouteUnknown;
  p.volume_type = kVolumeTypeInvalid;
  p.last_value = -1;
  return p;
}

// Default stream formatting keeps log text short: 3.0f gives "3" and 0.5f gives "0.5", where
// std::to_string would write "3.000000" and "0.500000".
std::string FloatText(float v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

// The recorder manager's listener face.
class AudioDeviceServiceImpl2::MicrophoneFace : public AudioDeviceManagerListener {
 public:
  // Both managers report through one listener interface with the same operation names, so a single
  // object could not tell a microphone event from a speaker event. One face per manager keeps them
  // apart. The pointer is raw because a shared_ptr back to the owner would form a cycle.
  explicit MicrophoneFace(AudioDeviceServiceImpl2* service) : s_(service) {}
  void OnDeviceAdded(const AudioDeviceInfo& d) override { s_->OnMicrophoneAdded(d); }
  void OnDeviceRemoved(const AudioDeviceInfo& d) override {
    s_->OnMicrophoneRemoved(d);
  }
  void OnDefaultDeviceChanged(const AudioDeviceInfo& d) override {
    s_->OnDefaultMicrophoneChanged(d);
  }
  void OnCurrentDeviceChanged(const AudioDeviceInfo& f,
                              const AudioDeviceInfo& t) override {
    s_->OnCurrentMicrophoneChanged(f, t);
  }
  void OnDeviceVolumeChanged(const AudioDeviceInfo& d, uint32_t v) override {
    s_->OnMicrophoneVolumeChanged(d, v);
  }
  void OnDeviceMuteChanged(const AudioDeviceInfo& d, bool m) override {
    s_->OnMicrophoneMuteChanged(d, m);
  }
  // Handled on the microphone side only; SpeakerFace does not override it.
  void OnBoostLevelChanged(const AudioDeviceInfo& d,
                           const DeviceBoostInfo& b) override {
    s_->OnMicrophoneBoostChanged(d, b);
  }

 private:
  AudioDeviceServiceImpl2* const s_;  // owns the face
};

// The player manager's listener face.
class AudioDeviceServiceImpl2::SpeakerFace : public AudioDeviceManagerListener {
 public:
  explicit SpeakerFace(AudioDeviceServiceImpl2* service) : s_(service) {}
  void OnDeviceAdded(const AudioDeviceInfo& d) override { s_->OnSpeakerAdded(d); }
  void OnDeviceRemoved(const AudioDeviceInfo& d) override {
    s_->OnSpeakerRemoved(d);
  }
  void OnDefaultDeviceChanged(const AudioDeviceInfo& d) override {
    s_->OnDefaultSpeakerChanged(d);
  }
  void OnCurrentDeviceChanged(const AudioDeviceInfo& f,
                              const AudioDeviceInfo& t) override {
    s_->OnCurrentSpeakerChanged(f, t);
  }
  void OnDeviceVolumeChanged(const AudioDeviceInfo& d, uint32_t v) override {
    s_->OnSpeakerVolumeChanged(d, v);
  }
  void OnDeviceMuteChanged(const AudioDeviceInfo& d, bool m) override {
    s_->OnSpeakerMuteChanged(d, m);
  }
  // The counterpart on the speaker side: application volume and mute exist for playout only, and
  // MicrophoneFace does not override this.
  void OnApplicationVolumeChanged(const AudioDeviceInfo& d, uint32_t v,
                                  bool m) override {
    s_->OnSpeakerApplicationVolumeChanged(d, v, m);
  }

 private:
  AudioDeviceServiceImpl2* const s_;
};

// Registers nowhere yet: shared_from_this() works only once a shared_ptr owns the object, which is
// not so during construction. Init does the registering.
AudioDeviceServiceImpl2::AudioDeviceServiceImpl2()
    : recorder_properties_(FreshProperties(kAudioSourceRecorder)),
      player_properties_(FreshProperties(kAudioSourcePlayer)),
      microphone_face_(std::make_shared<MicrophoneFace>(this)),
      speaker_face_(std::make_shared<SpeakerFace>(this)) {}

// The wrapper was given a plain pointer to this object, so it must be told before the object goes.
// The pointer is null when Init never ran. The volume-type manager holds a weak_ptr and needs no
// such call.
AudioDeviceServiceImpl2::~AudioDeviceServiceImpl2() {
  if (safe_wrapper_)
    safe_wrapper_->RemoveListener(this);
}

// Needs an owning shared_ptr, because shared_from_this() throws std::bad_weak_ptr without one.
// Each listener of this service is added before the Init of the object it listens to, so that
// events raised during that Init can already be delivered.
void AudioDeviceServiceImpl2::Init() {
  safe_wrapper_ = AudioSystemApiSafeWrapper::GetInstance();
  safe_wrapper_->AddListener(this);
  AudioVolumeTypeManagerImpl::GetInstance()->AddListener(
      std::weak_ptr<AudioVolumeTypeListener>(shared_from_this()));
  safe_wrapper_->Init();
  auto recorders = AudioRecorderManagerImpl::GetInstance();
  auto players = AudioPlayerManagerImpl::GetInstance();
  recorders->AddListener(microphone_face_);
  players->AddListener(speaker_face_);
  recorders->Init();
  players->Init();
  // The player manager itself listens to the recorder manager's device events. It is hooked up
  // only after both managers are initialized.
  recorders->AddListener(
      std::weak_ptr<AudioDeviceManagerListener>(players));
  {
    // Seeds the device of both sides so that the first change report has a real "previous" device.
    // The stored devices behind GetStoredCurrentDevice are not seeded and stay empty until the
    // first route or properties change.
    std::lock_guard<std::mutex> hold(properties_mutex_);
    recorder_properties_.device = recorders->GetCurrentDevice();
    player_properties_.device = players->GetCurrentDevice();
  }
  ServiceLog("%sAudioDevice2.0 initialized!");
}

// Returns the requests to their defaults: automatic volume type, unknown route, A2DP off, a 10 ms
// I/O buffer (0.01 s) and capture direction 0. Needs Init first, since several of these go through
// the wrapper.
void AudioDeviceServiceImpl2::Reset() {
  AudioVolumeTypeManagerImpl::GetInstance()->SetExpectVolumeType(kVolumeTypeAuto);
  SetPlayRoute(kAudioRouteUnknown);
  SetBluetoothA2dpEnabled(false);
  SetPreferredIOBufferDuration(0.01);
  SetAudioCaptureDirection(0);
  {
    // Locked only here because SetPlayRoute and SetBluetoothA2dpEnabled above take the same
    // non-recursive mutex; holding it across them would deadlock. With the task gone, the next
    // SetPlayRoute builds a new one.
    std::lock_guard<std::mutex> hold(tasks_mutex_);
    if (play_route_task_) {
      play_route_task_->Cancel();
      play_route_task_.reset();
    }
  }
  {
    // Clears only the stored devices, so GetStoredCurrentDevice gives none again.
    // recorder_properties_ and player_properties_ keep their values and still serve as "previous"
    // in the next change report.
    std::lock_guard<std::mutex> hold(properties_mutex_);
    current_microphone_.reset();
    current_speaker_.reset();
  }
  ServiceLog("%sreset audio device service");
}

// The manager's calls name a device, so the current one is looked up at the moment of the call.
// The service remembers no setting of its own; the device methods below work the same way.
void AudioDeviceServiceImpl2::SetHardwareGainEnabled(bool enabled) {
  auto recorders = AudioRecorderManagerImpl::GetInstance();
  recorders->SetHardwareGainEnabled(recorders->GetCurrentDevice(), enabled);
}

bool AudioDeviceServiceImpl2::GetHardwareGainEnabled() {
  auto recorders = AudioRecorderManagerImpl::GetInstance();
  return recorders->GetHardwareGainEnabled(recorders->GetCurrentDevice());
}

// Only states a wish. The type actually decided comes back later through OnVolumeTypeChanged, and
// GetCurrentDeviceStatus reads it from the same manager.
void AudioDeviceServiceImpl2::SetSystemVolumeType(int32_t volume_type) {
  AudioVolumeTypeManagerImpl::GetInstance()->SetExpectVolumeType(volume_type);
  ServiceLog("%sSetSystemVolumeType %s", VolumeTypeToString(volume_type));
}

// Registers the service as the recorder's observer, which is what leads to OnRecorderStarted and
// OnRecorderStopped. The observer is weak, so a recorder that outlives its callers does not keep
// the service alive. A null recorder is handed on to the caller as it is.
std::shared_ptr<AudioRecorderCommonWrapper>
AudioDeviceServiceImpl2::CreateRecorder() {
  std::shared_ptr<AudioRecorderCommonWrapperImpl> recorder =
      AudioRecorderManagerImpl::GetInstance()->CreateRecorder();
  if (recorder)
    recorder->SetStateObserver(
        std::weak_ptr<AudioRecorderStateObserver>(shared_from_this()));
  return recorder;
}

std::shared_ptr<AudioPlayerCommonWrapper> AudioDeviceServiceImpl2::CreatePlayer() {
  return AudioPlayerManagerImpl::GetInstance()->CreatePlayer();
}

// Asks the managers directly instead of copying recorder_properties_ or player_properties_, so it
// needs no lock and does not depend on change events having arrived.
AudioDeviceProperties AudioDeviceServiceImpl2::GetCurrentDeviceStatus(
    int32_t source) {
  AudioDeviceProperties p = FreshProperties(source);
  p.device = source == kAudioSourceRecorder
                 ? AudioRecorderManagerImpl::GetInstance()->GetCurrentDevice()
                 : AudioPlayerManagerImpl::GetInstance()->GetCurrentDevice();
  p.volume_type =
      AudioVolumeTypeManagerImpl::GetInstance()->GetDecidedVolumeType();
  return p;
}

// Passes the route through a limiter with a 200 ms interval and on to the main queue, so
// GetCurrentPlayRoute may still give the old route just after this returns. The limiter is made on
// first use because weak_from_this() is empty in the constructor; tasks_mutex_ keeps two threads
// from both making one.
void AudioDeviceServiceImpl2::SetPlayRoute(int32_t route) {
  std::lock_guard<std::mutex> hold(tasks_mutex_);
  if (!play_route_task_) {
    // The service owns the task and the task owns the callback, so a shared_ptr captured here
    // would be a cycle that never frees. With the weak one, a run that comes after the service has
    // gone does nothing.
    std::weak_ptr<AudioDeviceServiceImpl2> weak = weak_from_this();
    play_route_task_ = std::make_unique<FrequencyLimitedTask<int32_t>>(
        kPlayRouteIntervalMs,
        base::BindRepeating(
            [](std::weak_ptr<AudioDeviceServiceImpl2> w, const int32_t& r) {
              if (auto self = w.lock())
                self->ApplyPlayRoute(r);
            },
            weak),
        /*run_at_once=*/true, /*restart=*/false);
  }
  play_route_task_->Post(route, GetMainDispatchQueue());
}

// Reached from the limiter's callback, not from callers directly. Uses the wrapper without a
// check, so Init must have run before a route is requested.
void AudioDeviceServiceImpl2::ApplyPlayRoute(const int32_t& route) {
  safe_wrapper_->SetPlayRoute(route);
  ServiceLog("%sSetPlayRoute %s", AudioRouteToString(route));
}

int32_t AudioDeviceServiceImpl2::GetCurrentPlayRoute() {
  return safe_wrapper_->GetCurrentPlayRoute();
}

// Same scheme as SetPlayRoute, with its own limiter and a longer interval of 500 ms, so A2DP
// switches and route changes do not hold each other back. Unlike the route task, this one survives
// Reset.
void AudioDeviceServiceImpl2::SetBluetoothA2dpEnabled(bool enabled) {
  std::lock_guard<std::mutex> hold(tasks_mutex_);
  if (!a2dp_task_) {
    std::weak_ptr<AudioDeviceServiceImpl2> weak = weak_from_this();
    a2dp_task_ = std::make_unique<FrequencyLimitedTask<bool>>(
        kA2dpIntervalMs,
        base::BindRepeating(
            [](std::weak_ptr<AudioDeviceServiceImpl2> w, const bool& e) {
              if (auto self = w.lock())
                self->ApplyBluetoothA2dp(e);
            },
            weak),
        /*run_at_once=*/true, /*restart=*/false);
  }
  a2dp_task_->Post(enabled, GetMainDispatchQueue());
}

// Two parties must agree on the switch: the wrapper, which applies it to the system, and the
// volume-type manager, which takes it as an input. Updating one alone would leave them with
// different A2DP states.
void AudioDeviceServiceImpl2::ApplyBluetoothA2dp(const bool& enabled) {
  safe_wrapper_->SetBluetoothA2dpEnabled(enabled);
  AudioVolumeTypeManagerImpl::GetInstance()->SetBluetoothA2dp(enabled);
}

// Goes straight to the wrapper on the calling thread, without a limiter, as do the capture
// direction and SetPlayRouteEx below.
void AudioDeviceServiceImpl2::SetPreferredIOBufferDuration(double seconds) {
  safe_wrapper_->SetPreferredIOBufferDuration(seconds);
}

void AudioDeviceServiceImpl2::SetAudioCaptureDirection(int32_t direction) {
  safe_wrapper_->SetAudioCaptureDirection(direction);
}

void AudioDeviceServiceImpl2::SetPlayRouteEx(int32_t route) {
  safe_wrapper_->SetPlayRouteEx(route);
}

// The device carries its own direction in value0: 1 goes to the recorder manager, and any other
// value to the player manager.
void AudioDeviceServiceImpl2::SetExpectDevice(const AudioDeviceInfo& device) {
  if (device.value0 == 1)
    AudioRecorderManagerImpl::GetInstance()->SetExpectDevice(device);
  else
    AudioPlayerManagerImpl::GetInstance()->SetExpectDevice(device);
}

// The live answer from the managers. GetStoredCurrentDevice may differ: it holds what the last
// route or properties change left, or nothing.
AudioDeviceInfo AudioDeviceServiceImpl2::GetCurrentDevice(int32_t direction) {
  return direction == 1
             ? AudioRecorderManagerImpl::GetInstance()->GetCurrentDevice()
             : AudioPlayerManagerImpl::GetInstance()->GetCurrentDevice();
}

void AudioDeviceServiceImpl2::SetDeviceVolume(int32_t direction,
                                              uint32_t volume) {
  if (direction == 1) {
    auto m = AudioRecorderManagerImpl::GetInstance();
    m->SetDeviceVolume(m->GetCurrentDevice(), volume);
  } else {
    auto m = AudioPlayerManagerImpl::GetInstance();
    m->SetDeviceVolume(m->GetCurrentDevice(), volume);
  }
}

uint32_t AudioDeviceServiceImpl2::GetDeviceVolume(int32_t direction) {
  if (direction == 1) {
    auto m = AudioRecorderManagerImpl::GetInstance();
    return m->GetDeviceVolume(m->GetCurrentDevice());
  }
  auto m = AudioPlayerManagerImpl::GetInstance();
  return m->GetDeviceVolume(m->GetCurrentDevice());
}

void AudioDeviceServiceImpl2::SetDeviceMute(int32_t direction, bool mute) {
  if (direction == 1) {
    auto m = AudioRecorderManagerImpl::GetInstance();
    m->SetDeviceMute(m->GetCurrentDevice(), mute);
  } else {
    auto m = AudioPlayerManagerImpl::GetInstance();
    m->SetDeviceMute(m->GetCurrentDevice(), mute);
  }
}

bool AudioDeviceServiceImpl2::IsDeviceMute(int32_t direction) {
  if (direction == 1) {
    auto m = AudioRecorderManagerImpl::GetInstance();
    return m->IsDeviceMute(m->GetCurrentDevice());
  }
  auto m = AudioPlayerManagerImpl::GetInstance();
  return m->IsDeviceMute(m->GetCurrentDevice());
}

// Decibel control exists for the microphone only, so no direction is taken.
void AudioDeviceServiceImpl2::SetMicrophoneVolumeDB(float db) {
  auto m = AudioRecorderManagerImpl::GetInstance();
  m->SetDeviceVolumeDB(m->GetCurrentDevice(), db);
}

VolumeDbInfo AudioDeviceServiceImpl2::GetMicrophoneVolumeDB() {
  auto m = AudioRecorderManagerImpl::GetInstance();
  return m->GetDeviceVolumeDB(m->GetCurrentDevice());
}

// Application volume and mute are set apart from the device's own, which go through
// SetDeviceVolume and SetDeviceMute, and they concern the player manager only.
void AudioDeviceServiceImpl2::SetApplicationPlayVolume(uint32_t volume) {
  auto m = AudioPlayerManagerImpl::GetInstance();
  m->SetApplicationPlayVolume(m->GetCurrentDevice(), volume);
}

uint32_t AudioDeviceServiceImpl2::GetApplicationPlayVolume() {
  auto m = AudioPlayerManagerImpl::GetInstance();
  return m->GetApplicationPlayVolume(m->GetCurrentDevice());
}

void AudioDeviceServiceImpl2::SetApplicationPlayMuteState(bool mute) {
  auto m = AudioPlayerManagerImpl::GetInstance();
  m->SetApplicationPlayMuteState(m->GetCurrentDevice(), mute);
}

bool AudioDeviceServiceImpl2::GetApplicationPlayMuteState() {
  auto m = AudioPlayerManagerImpl::GetInstance();
  return m->GetApplicationPlayMuteState(m->GetCurrentDevice());
}

void AudioDeviceServiceImpl2::SetDeviceBoostLevel(std::optional<int32_t> step,
                                                  float level) {
  auto m = AudioRecorderManagerImpl::GetInstance();
  m->SetDeviceBoostLevel(m->GetCurrentDevice(), step, level);
}

DeviceBoostInfo AudioDeviceServiceImpl2::GetDeviceBoostInfo() {
  auto m = AudioRecorderManagerImpl::GetInstance();
  return m->GetDeviceBoostInfo(m->GetCurrentDevice());
}

// Call without properties_mutex_ held: UpdateStateStores locks it, and so may an observer that
// calls back into the service. The two snapshots are not compared, so a report goes out even when
// they are equal. Observers are notified before the stored device is replaced.
void AudioDeviceServiceImpl2::ReportPropertiesChange(
    const AudioDeviceProperties& previous,
    const AudioDeviceProperties& current) {
  ServiceLog("%sdevice properties from: %s to: %s", previous.ToString(),
             current.ToString());
  PostAudioNotification(kAudioDevicePropertiesChanged,
                        AudioDevicePropertiesChangedArgs{previous, current});
  UpdateStateStores(current.device);
}

// The slot is picked by the device's value0, 1 for the microphone and 0 for the speaker, not by
// the handler that reported it. Any other value changes nothing.
void AudioDeviceServiceImpl2::UpdateStateStores(const AudioDeviceInfo& device) {
  std::lock_guard<std::mutex> hold(properties_mutex_);
  if (device.value0 == 1)
    current_microphone_ = device;
  else if (device.value0 == 0)
    current_speaker_ = device;
}

// Returns a copy taken under the lock, so the caller may keep it while events replace the stored
// one.
std::optional<AudioDeviceInfo> AudioDeviceServiceImpl2::GetStoredCurrentDevice(
    int32_t direction) {
  std::lock_guard<std::mutex> hold(properties_mutex_);
  return direction == 1 ? current_microphone_ : current_speaker_;
}

// Builds one text for both the log and the notification. With |what| "System add microphone [id:",
// id "m1", name "Mic" and value3 set, it reads "System add microphone [id:m1,name:Mic, is default
// microphone:1]. ". |what| must therefore end in an open "[id:". The device list holds just this
// one device.
void AudioDeviceServiceImpl2::PostDeviceList(int32_t event,
                                             const char* what,
                                             const char* kind,
                                             const AudioDeviceInfo& device) {
  AudioDeviceListArgs args;
  args.reason = AudioEventReason(std::string(what) + device.id + ",name:" +
                                 device.name + ", is default " + kind + ":" +
                                 (device.value3 ? "1" : "0") + "]. ");
  args.devices.push_back(device);
  ServiceLog("%s%s", args.reason.ToString());
  PostAudioNotification(event, args);
}

void AudioDeviceServiceImpl2::OnMicrophoneAdded(const AudioDeviceInfo& d) {
  PostDeviceList(kAudioDeviceAdded, "System add microphone [id:", "microphone",
                 d);
}
void AudioDeviceServiceImpl2::OnMicrophoneRemoved(const AudioDeviceInfo& d) {
  PostDeviceList(kAudioDeviceRemoved, "System remove microphone [id:",
                 "microphone", d);
}
void AudioDeviceServiceImpl2::OnSpeakerAdded(const AudioDeviceInfo& d) {
  PostDeviceList(kAudioDeviceAdded, "System add speaker [id:", "speaker", d);
}
void AudioDeviceServiceImpl2::OnSpeakerRemoved(const AudioDeviceInfo& d) {
  PostDeviceList(kAudioDeviceRemoved, "System remove speaker [id:", "speaker",
                 d);
}

// The payload is the device itself, without a reason text. The speaker handler posts the same
// event id, so observers have to tell the side from the device.
void AudioDeviceServiceImpl2::OnDefaultMicrophoneChanged(
    const AudioDeviceInfo& d) {
  ServiceLog("%sdefault microphone changed, id: %s,name:%s", d.id, d.name);
  PostAudioNotification(kAudioDefaultDeviceChanged, d);
}

void AudioDeviceServiceImpl2::OnDefaultSpeakerChanged(const AudioDeviceInfo& d) {
  ServiceLog("%sdefault speaker changed, id: %s,name:%s", d.id, d.name);
  PostAudioNotification(kAudioDefaultDeviceChanged, d);
}

// The manager's old device is ignored; "previous" is the service's own record, which also carries
// the volume type. Both snapshots are taken under one lock, so they differ by exactly this change,
// and the report follows after the lock is released.
void AudioDeviceServiceImpl2::OnCurrentMicrophoneChanged(
    const AudioDeviceInfo&,
    const AudioDeviceInfo& to) {
  AudioDeviceProperties previous;
  AudioDeviceProperties current;
  {
    std::lock_guard<std::mutex> hold(properties_mutex_);
    previous = recorder_properties_;
    recorder_properties_.device = to;
    current = recorder_properties_;
  }
  ReportPropertiesChange(previous, current);
}

void AudioDeviceServiceImpl2::OnCurrentSpeakerChanged(const AudioDeviceInfo&,
                                                      const AudioDeviceInfo& to) {
  AudioDeviceProperties previous;
  AudioDeviceProperties current;
  {
    std::lock_guard<std::mutex> hold(properties_mutex_);
    previous = player_properties_;
    player_properties_.device = to;
    current = player_properties_;
  }
  ReportPropertiesChange(previous, current);
}

// Besides the plain volume, the notification carries decibel figures read back from the recorder
// manager for the reported device, which need not be the current one. Observers must check has_db,
// since the speaker's notification has the same event id and does not set these.
void AudioDeviceServiceImpl2::OnMicrophoneVolumeChanged(
    const AudioDeviceInfo& d,
    uint32_t volume) {
  AudioHardwareVolumeArgs args;
  args.reason = AudioEventReason("microphone hardware volume changed to " +
                                 std::to_string(volume));
  args.volume = volume;
  args.device = d;
  const VolumeDbInfo db = AudioRecorderManagerImpl::GetInstance()
                              ->GetDeviceVolumeDB(d);
  args.has_db = true;
  // Observers read these by position: current, minimum, maximum, step, hardware.
  args.db[0] = db.current_db;
  args.db[1] = db.min_db;
  args.db[2] = db.max_db;
  args.db[3] = db.step_db;
  args.db[4] = db.hardware_db;
  PostAudioNotification(kAudioHardwareVolumeChanged, args);
}

void AudioDeviceServiceImpl2::OnSpeakerVolumeChanged(const AudioDeviceInfo& d,
                                                     uint32_t volume) {
  AudioHardwareVolumeArgs args;
  args.reason = AudioEventReason("speaker hardware volume changed to " +
                                 std::to_string(volume));
  args.volume = volume;
  args.device = d;
  PostAudioNotification(kAudioHardwareVolumeChanged, args);
}

void AudioDeviceServiceImpl2::OnMicrophoneMuteChanged(const AudioDeviceInfo& d,
                                                      bool mute) {
  AudioHardwareMuteArgs args;
  args.reason = AudioEventReason(
      std::string("microphone hardware mute state changed to ") +
      (mute ? "true" : "false"));
  args.mute = mute;
  args.device = d;
  PostAudioNotification(kAudioHardwareMuteChanged, args);
}

void AudioDeviceServiceImpl2::OnSpeakerMuteChanged(const AudioDeviceInfo& d,
                                                   bool mute) {
  AudioHardwareMuteArgs args;
  args.reason = AudioEventReason(
      std::string("speaker hardware mute state changed to ") +
      (mute ? "true" : "false"));
  args.mute = mute;
  args.device = d;
  PostAudioNotification(kAudioHardwareMuteChanged, args);
}

// Without valid boost data nothing is posted, so observers never receive meaningless levels.
void AudioDeviceServiceImpl2::OnMicrophoneBoostChanged(
    const AudioDeviceInfo& d,
    const DeviceBoostInfo& boost) {
  if (!boost.valid)
    return;
  AudioBoostLevelArgs args;
  args.reason = AudioEventReason(
      "Boost level changed|CurrentLevel:" + FloatText(boost.current) +
      "|MinLevel:" + FloatText(boost.minimum) + "|MaxLevel:" +
      FloatText(boost.maximum) + "|StepLevel:" + FloatText(boost.step));
  args.device = d;
  args.current = boost.current;
  args.minimum = boost.minimum;
  args.maximum = boost.maximum;
  args.step = boost.step;
  PostAudioNotification(kAudioBoostLevelChanged, args);
}

// Volume and mute travel together in one notification, whichever of them changed. The device is
// left out, as the values concern the application's playout.
void AudioDeviceServiceImpl2::OnSpeakerApplicationVolumeChanged(
    const AudioDeviceInfo&,
    uint32_t volume,
    bool mute) {
  AudioApplicationVolumeArgs args;
  args.reason = AudioEventReason("application volume changed to " +
                                 std::to_string(volume) +
                                 "mute state changed to " +
                                 (mute ? "1" : "0") + ". ");
  args.volume = volume;
  args.mute = mute;
  PostAudioNotification(kAudioApplicationVolumeChanged, args);
}

// Comes from the system-API wrapper. One route describes both directions, so the device made from
// it is stored twice, with value0 set to 1 and then to 0. recorder_properties_ and
// player_properties_ are not touched; only device and volume-type changes update them.
void AudioDeviceServiceImpl2::OnAudioRouteChanged(int32_t from, int32_t to) {
  AudioRouteChangedArgs args;
  args.old_route = from;
  args.new_route = to;
  args.reason = AudioEventReason("audio route changed from " +
                                 AudioRouteToString(from) + " to " +
                                 AudioRouteToString(to));
  PostAudioNotification(kAudioRouteChanged, args);
  AudioDeviceInfo device = MakeRouteDeviceInfo(to);
  device.value0 = 1;
  UpdateStateStores(device);
  device.value0 = 0;
  UpdateStateStores(device);
}

// The system's report, from the wrapper. It is passed on as a notification and changes no stored
// properties; that is left to OnVolumeTypeChanged, which the volume-type manager calls.
void AudioDeviceServiceImpl2::OnSystemVolumeTypeChanged(int32_t volume_type) {
  ServiceLog("%sVolume type change to %s", VolumeTypeToString(volume_type));
  AudioVolumeTypeChangedArgs args;
  args.reason =
      AudioEventReason("volume type changed to " + VolumeTypeToString(volume_type));
  args.volume_type = volume_type;
  PostAudioNotification(kAudioVolumeTypeChanged, args);
}

// The decided type applies to both sides, so one change gives two properties reports, the
// recorder's first. The lock is taken per side and released before reporting, because
// ReportPropertiesChange locks it again. While observers of the first report run, the player's
// record still has the old type.
void AudioDeviceServiceImpl2::OnVolumeTypeChanged(int32_t, int32_t new_type) {
  for (AudioDeviceProperties* side :
       {&recorder_properties_, &player_properties_}) {
    AudioDeviceProperties previous;
    AudioDeviceProperties current;
    {
      std::lock_guard<std::mutex> hold(properties_mutex_);
      previous = *side;
      side->volume_type = new_type;
      current = *side;
    }
    ReportPropertiesChange(previous, current);
  }
}

// Keeps the player running while the recorder does, even with nothing to play. CreatePlayer gives
// the same object on every call, so this reaches the player the audio engine already holds and
// does not make a second one.
void AudioDeviceServiceImpl2::OnRecorderStarted() {
  AudioPlayerManagerImpl::GetInstance()->CreatePlayer()->EnableIdleRun(true);
}

void AudioDeviceServiceImpl2::OnRecorderStopped() {
  AudioPlayerManagerImpl::GetInstance()->CreatePlayer()->EnableIdleRun(false);
}

// Only registers factories; the service itself is made when it is first asked for. The system-API
// factory is set first, so it is in place by the time the service's Init reaches the wrapper.
// make_shared provides the shared ownership that Init's shared_from_this() depends on.
void InstallAudioDeviceService() {
  SetAudioSystemApiFactory(&AudioSystemApiIOS::Create);
  ServiceRegistry::GetInstance()->RegisterFactory(
      kAudioDeviceServiceId,
      [] { return std::make_shared<AudioDeviceServiceImpl2>(); });
}

}  // namespace nuvela
