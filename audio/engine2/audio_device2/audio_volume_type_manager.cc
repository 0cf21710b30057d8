/*
 * Stores each input under the lock and then decides the volume type anew from all of them.
 * Setters, configuration changes, remote track counts and route changes all end in
 * UpdateVolumeType, which fetches the route, calls DecideVolumeType and, if the result differs,
 * posts the VoIP switch and tells the listeners. The setters work without any registration, but
 * events from outside arrive only after the first AddListener has run Init.
 */
#include "audio/engine2/audio_device2/audio_volume_type_manager.h"

#include <utility>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_notifications.h"
#include "nuvela_base/core/notification_center.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

const char* BoolText(bool value) {
  return value ? "true" : "false";
}

}  // namespace

std::shared_ptr<AudioVolumeTypeManagerImpl>
AudioVolumeTypeManagerImpl::GetInstance() {
  // The pointer is allocated once and not deleted, so the shared manager is not destroyed during
  // process exit.
  static const std::shared_ptr<AudioVolumeTypeManagerImpl>* instance =
      new std::shared_ptr<AudioVolumeTypeManagerImpl>(
          Create(AudioSystemApiSafeWrapper::GetInstance()));
  return *instance;
}

std::shared_ptr<AudioVolumeTypeManagerImpl> AudioVolumeTypeManagerImpl::Create(
    std::shared_ptr<AudioSystemApiSafeWrapper> wrapper) {
  // The constructor is private, which rules out make_shared; a shared_ptr must own the object
  // because Init calls weak_from_this.
  return std::shared_ptr<AudioVolumeTypeManagerImpl>(
      new AudioVolumeTypeManagerImpl(std::move(wrapper)));
}

AudioVolumeTypeManagerImpl::AudioVolumeTypeManagerImpl(
    std::shared_ptr<AudioSystemApiSafeWrapper> wrapper)
    : wrapper_(std::move(wrapper)) {}

AudioVolumeTypeManagerImpl::~AudioVolumeTypeManagerImpl() {
  // The wrapper holds a plain pointer to this object and must drop it here, while the observers
  // added in Init were given as weak pointers and need no removal.
  wrapper_->RemoveListener(this);
}

void AudioVolumeTypeManagerImpl::Init() {
  std::weak_ptr<AudioVolumeTypeManagerImpl> weak = weak_from_this();
  // Only this key starts a decision when it changes; the two headset keys are read whenever some
  // other input causes one.
  ConfigCenter::AddObserver(
      AudioConfigKeys::GetInstance().force_system_volume_type,
      std::weak_ptr<ConfigObserver>(weak));
  NotificationCenter::AddObserver(
      NotificationCenter::GetInstance(kAudioNotificationDomain),
      kAudioRemoteTrackCountChanged, "", std::weak_ptr<void>(weak),
      MakeAudioNotificationCallback<AudioTrackCountChangedArgs>(
          weak, &AudioVolumeTypeManagerImpl::OnRemoteTrackChanged));
  wrapper_->AddListener(this);
}

void AudioVolumeTypeManagerImpl::AddListener(
    std::weak_ptr<AudioVolumeTypeListener> listener) {
  bool first;
  {
    // The flag flips under the lock so that one caller alone runs Init, yet Init itself runs
    // outside it, as it calls into other components. This comes before the expiry check, so even
    // an expired listener triggers it.
    std::lock_guard<std::mutex> hold(mutex_);
    first = !initialized_;
    initialized_ = true;
  }
  if (first)
    Init();
  std::shared_ptr<AudioVolumeTypeListener> strong = listener.lock();
  if (!strong)
    return;
  std::lock_guard<std::mutex> hold(mutex_);
  // A listener added twice is kept once. Expired entries lock to null and cannot match, since
  // strong is not null here.
  for (const auto& entry : listeners_) {
    if (entry.lock() == strong)
      return;
  }
  listeners_.push_back(std::move(listener));
}

void AudioVolumeTypeManagerImpl::RemoveListener(
    std::weak_ptr<AudioVolumeTypeListener> listener) {
  std::shared_ptr<AudioVolumeTypeListener> strong = listener.lock();
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    // If the given listener has already expired, strong is null and the first expired entry is
    // erased in its place.
    if (it->lock() == strong) {
      listeners_.erase(it);
      return;
    }
  }
}

int32_t AudioVolumeTypeManagerImpl::GetDecidedVolumeType() {
  std::lock_guard<std::mutex> hold(mutex_);
  return decided_type_;
}

void AudioVolumeTypeManagerImpl::SetExpectVolumeType(int32_t type) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The value is not checked: an unknown type such as 5 passes through DecideVolumeType and
    // becomes the decision. The lock ends before UpdateVolumeType, which takes the same
    // non-recursive mutex.
    expected_type_ = type;
  }
  NUVELA_LOG(0, "%sSet expect volume type: %s", "",
             VolumeTypeToString(type).c_str());
  UpdateVolumeType();
}

void AudioVolumeTypeManagerImpl::SetRecordNeedStart(bool need) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    record_need_start_ = need;
  }
  LogPrintPlain(0, __FILE__, __LINE__, "%sSet record need start: %s", "",
                BoolText(need));
  UpdateVolumeType();
}

void AudioVolumeTypeManagerImpl::SetPlayoutNeedStart(bool need) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    playout_need_start_ = need;
  }
  LogPrintPlain(0, __FILE__, __LINE__, "%sSet playout need start: %s", "",
                BoolText(need));
  UpdateVolumeType();
}

void AudioVolumeTypeManagerImpl::SetBluetoothA2dp(bool enabled) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    bluetooth_a2dp_ = enabled;
  }
  LogPrintPlain(0, __FILE__, __LINE__, "%sSet bluetooth a2dp : %s", "",
                BoolText(enabled));
  UpdateVolumeType();
}

void AudioVolumeTypeManagerImpl::SetBluetoothSco(bool enabled) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    bluetooth_sco_ = enabled;
  }
  LogPrintPlain(0, __FILE__, __LINE__, "%sSet bluetooth sco: %s", "",
                BoolText(enabled));
  UpdateVolumeType();
}

void AudioVolumeTypeManagerImpl::OnAudioRouteChanged(int32_t, int32_t) {
  // The reported routes are ignored, because UpdateVolumeType asks the wrapper for the current
  // one.
  UpdateVolumeType();
}

void AudioVolumeTypeManagerImpl::OnConfigChanged(const std::string& key) {
  LogPrintPlain(0, __FILE__, __LINE__, "%sConfig changed with key:%s", "",
                key.c_str());
  UpdateVolumeType();
}

void AudioVolumeTypeManagerImpl::OnRemoteTrackChanged(
    const AudioTrackCountChangedArgs& args) {
  // Only the new count matters: 0 to 2 sets the flag, 2 to 0 clears it.
  const bool playing = args.new_count > 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    remote_track_ = playing;
  }
  LogPrintPlain(0, __FILE__, __LINE__, "%sremote track changed : %s", "",
                BoolText(playing));
  UpdateVolumeType();
}

void AudioVolumeTypeManagerImpl::UpdateVolumeType() {
  // Asked outside the lock: the system API may take its time.
  const int32_t route = wrapper_->GetCurrentPlayRoute();
  int32_t old_type;
  int32_t new_type;
  std::vector<std::weak_ptr<AudioVolumeTypeListener>> listeners;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    route_ = route;
    new_type = DecideVolumeType();
    old_type = decided_type_;
    if (new_type != old_type) {
      decided_type_ = new_type;
      // Copied so that listeners run after the unlock and may call the manager again without
      // deadlock. One removed in the meantime can still receive this change.
      listeners = listeners_;
    }
    // Posted under the lock so that the switches keep the decisions' order.
    if (new_type != last_voip_switch_type_) {
      // The comparison is by type and not by the flag sent, so the first decision posts a switch
      // even for kVolumeTypeMedia, and a move from kVolumeTypeMedia to type 5 posts false again.
      wrapper_->SetVoipMode(new_type == kVolumeTypeVoip);
      last_voip_switch_type_ = new_type;
    }
  }
  if (new_type == old_type)
    return;
  NUVELA_LOG(0, "%sCurrent decided volume type changed from: %s to: %s", "",
             VolumeTypeToString(old_type).c_str(),
             VolumeTypeToString(new_type).c_str());
  for (const auto& entry : listeners) {
    if (std::shared_ptr<AudioVolumeTypeListener> listener = entry.lock())
      listener->OnVolumeTypeChanged(old_type, new_type);
  }
}

// Works in three stages: the forcing key replaces or keeps the expected type, a headset key may
// override that, and a type that depends on capture is then resolved from the inputs. An absent
// forcing key reads as 0 and keeps the expected type, as does an unlisted value such as 9.
int32_t AudioVolumeTypeManagerImpl::DecideVolumeType() const {
  const AudioConfigKeys& keys = AudioConfigKeys::GetInstance();
  const int32_t expected = expected_type_;
  const bool record = record_need_start_;
  const bool playout = playout_need_start_;
  const bool headset = IsHeadsetOrSoundCardRoute(route_);
  int32_t type;
  switch (GetConfigInt(keys.force_system_volume_type, 0)) {
    case 1:
      type = kVolumeTypeVoip;
      break;
    case 2:
      type = kVolumeTypeMedia;
      break;
    // Playout alone gives media; capture with playout and a remote track gives VoIP off a headset;
    // all else keeps the expected type.
    case 3:
      if (!record)
        type = playout ? kVolumeTypeMedia : expected;
      else if (!playout)
        type = expected;
      else
        type = remote_track_ && !headset ? kVolumeTypeVoip : expected;
      break;
    // Once capture is wanted, playout and remote tracks no longer count, only whether the route is
    // a headset or sound card.
    case 4:
      if (!record)
        type = playout ? kVolumeTypeMedia : expected;
      else
        type = headset ? expected : kVolumeTypeVoip;
      break;
    default:
      type = expected;
      break;
  }
  // Comes after the switch so that it wins over the forced type: forced 1 on a wired headset with
  // this key set gives media.
  if (route_ == kAudioRouteWiredHeadset &&
      GetConfigBool(keys.force_media_mode_with_wired_headset, false)) {
    type = kVolumeTypeMedia;
  } else if (route_ == kAudioRouteBluetoothHeadset &&
             GetConfigOptionalBool(keys.force_voip_mode_with_bluetooth_headset,
                                   std::nullopt)
                 .value_or(false)) {
    // An unset key counts as false. With it set, forced 2 on a Bluetooth headset still becomes
    // VoIP.
    type = kVolumeTypeVoip;
  }
  // Concrete and unknown types leave here; the three that depend on capture go on.
  if (type != kVolumeTypeAuto && type != kVolumeTypeVoipWhenCapture &&
      type != kVolumeTypeVoipWhenPlayAndCapture)
    return type;
  if (!record)
    return kVolumeTypeMedia;
  if (route_ == kAudioRouteWiredHeadset || route_ == kAudioRouteSoundCard)
    return kVolumeTypeMedia;
  // With capture on Bluetooth, only kVolumeTypeAuto gives VoIP; the two conditional types give
  // media.
  if (route_ == kAudioRouteBluetoothHeadset)
    return type == kVolumeTypeAuto ? kVolumeTypeVoip : kVolumeTypeMedia;
  if (type == kVolumeTypeVoipWhenPlayAndCapture)
    return playout && remote_track_ ? kVolumeTypeVoip : kVolumeTypeMedia;
  // Left are kVolumeTypeAuto and kVolumeTypeVoipWhenCapture with capture on the remaining routes,
  // the unknown one included.
  return kVolumeTypeVoip;
}

}  // namespace nuvela
