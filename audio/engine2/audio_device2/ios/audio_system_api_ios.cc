/*
 * Bridges the AudioSystemApi interface to the iOS audio session. Commands and volume reads go down
 * to the process-wide session manager, while callbacks from the event monitor come back up to a
 * listener held only weakly. An object is made through Create or CreateWith and then needs Init,
 * which registers it with the monitor and the configuration center. Configuration changes take a
 * detour over the device queue before they are applied.
 */
#include "audio/engine2/audio_device2/ios/audio_system_api_ios.h"

#include <utility>

#include "audio/common/audio_config_keys.h"
#include "audio/engine2/audio_device2/ios/audio_route_manager.h"
#include "audio/engine2/audio_device2/ios/audio_session_manager.h"
#include "base/bind.h"
#include "nuvela_base/core/thread_manager.h"

namespace nuvela {
namespace {

const std::string& CompatibleModeKey() {
  return IosAudioConfigKeys::GetInstance()
      .ios_enable_ios_avroute_picker_view_compatible_mode;
}

}  // namespace

std::shared_ptr<AudioSystemApi> AudioSystemApiIOS::Create(
    std::weak_ptr<AudioSystemApiListener> listener) {
  return CreateWith(std::move(listener), nullptr, nullptr);
}

std::shared_ptr<AudioSystemApiIOS> AudioSystemApiIOS::CreateWith(
    std::weak_ptr<AudioSystemApiListener> listener,
    std::shared_ptr<AudioDeviceEventMonitor> monitor,
    std::shared_ptr<DispatchQueue> device_queue) {
  // Each null argument is replaced on its own, so a test can pass a monitor and still get the
  // default queue.
  if (!monitor)
    monitor = AudioDeviceEventMonitor::GetInstance();
  if (!device_queue)
    device_queue = GetDispatchQueue(100, -1, {});
  // The constructor is private, which rules out std::make_shared; the object must still be owned
  // by a shared_ptr before Init runs.
  std::shared_ptr<AudioSystemApiIOS> api(new AudioSystemApiIOS(
      std::move(listener), std::move(monitor), std::move(device_queue)));
  // The session manager is one per process, so the hook and listener of a later object replace
  // those of an earlier one.
  api->session_manager_->InstallHook();
  api->session_manager_->SetListener(api->listener_);
  return api;
}

AudioSystemApiIOS::AudioSystemApiIOS(
    std::weak_ptr<AudioSystemApiListener> listener,
    std::shared_ptr<AudioDeviceEventMonitor> monitor,
    std::shared_ptr<DispatchQueue> device_queue)
    : session_manager_(AudioSessionManager::GetInstance()),
      listener_(std::move(listener)),
      monitor_(std::move(monitor)),
      device_queue_(std::move(device_queue)) {}

AudioSystemApiIOS::~AudioSystemApiIOS() = default;

void AudioSystemApiIOS::Init() {
  // Registration comes before Start because the monitor's first check already reports what it
  // finds. shared_from_this needs an owning shared_ptr, so this cannot move into the constructor.
  monitor_->AddListener(
      std::weak_ptr<AudioDeviceEventListener>(shared_from_this()));
  monitor_->Start();
  AudioRouteManager::GetInstance()->SetCompatibleMode(
      GetConfigBool(CompatibleModeKey(), false));
  ConfigCenter::AddObserver(CompatibleModeKey(),
                            std::weak_ptr<ConfigObserver>(shared_from_this()));
}

uint32_t AudioSystemApiIOS::GetVolume(const AudioDeviceInfo& device) {
  if (IsCaptureDevice(device))
    return 100;
  // The manager already answers in percent: a session volume of 0.37 arrives here as 37.
  return static_cast<uint32_t>(session_manager_->GetOutputVolume());
}

void AudioSystemApiIOS::SetBluetoothA2dpEnabled(bool enabled) {
  session_manager_->SetBluetoothA2dpEnabled(enabled);
}

void AudioSystemApiIOS::SetVoipMode(bool enabled) {
  session_manager_->SetVoipMode(enabled);
}

void AudioSystemApiIOS::SetPlayRoute(int32_t route) {
  session_manager_->SetPlayRoute(route);
}

int32_t AudioSystemApiIOS::GetCurrentPlayRoute() {
  return GetCurrentOutputRoute();
}

void AudioSystemApiIOS::SetPreferredIOBufferDuration(double seconds) {
  session_manager_->SetPreferredIOBufferDuration(seconds);
}

void AudioSystemApiIOS::SetAudioCaptureDirection(int32_t direction) {
  session_manager_->SetAudioCaptureDirection(direction);
}

void AudioSystemApiIOS::OnRouteChange(uint32_t reason,
                                      int32_t previous_input,
                                      int32_t current_input,
                                      int32_t previous_output,
                                      int32_t current_output) {
  session_manager_->OnRouteChange(static_cast<int32_t>(reason), previous_input,
                                  current_input, previous_output,
                                  current_output);
}

void AudioSystemApiIOS::OnSystemVolumeChanged(int32_t volume) {
  // The empty device tells the listener that the volume is the system's, not that of one device.
  // If the listener is gone the event is dropped.
  if (auto listener = listener_.lock())
    listener->OnDeviceVolumeChanged(std::nullopt, volume);
}

void AudioSystemApiIOS::OnOtherAudioPlayingChanged(bool playing) {
  if (auto listener = listener_.lock()) {
    listener->OnAudioSystemEvent(AudioEventReason(
        playing ? "other app start playing(iOS)" : "other app stop playing(iOS)"));
  }
}

void AudioSystemApiIOS::OnSystemVolumeTypeChanged(bool voip) {
  if (auto listener = listener_.lock())
    listener->OnSystemVolumeTypeChanged(voip ? kVolumeTypeVoip : kVolumeTypeMedia);
}

void AudioSystemApiIOS::OnConfigChanged(const std::string& key) {
  // The key is copied into the task because the caller's reference may end before the task runs.
  // The weak pointer keeps a queued task from prolonging this object's life.
  device_queue_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](std::weak_ptr<AudioSystemApiIOS> weak, std::string key) {
            if (auto self = weak.lock())
              self->ApplyConfig(key);
          },
          weak_from_this(), key));
}

void AudioSystemApiIOS::ApplyConfig(const std::string& key) {
  if (key != CompatibleModeKey())
    return;
  // The value is read when the task runs, not when the change was announced, so several queued
  // changes all apply the latest value.
  session_manager_->SetAvRoutePickerCompatibleMode(
      GetConfigBool(CompatibleModeKey(), false));
}

}  // namespace nuvela
