/*
 * Caches volume, mute, decibel, boost and application values for the capture and playout
 * directions, and turns bursts of system change reports into one delayed comparison. The
 * On...Changed methods store a value and restart their direction's debounce window. When it
 * expires, PostReport moves to the main queue, where Notify compares the state record with the one
 * last reported and tells listeners about the differences. SetCurrentDevice has to be called with
 * a non-empty id first, because without a record values are discarded. One mutex guards both
 * directions and the listener list.
 */
#include "audio/engine2/audio_device2/volume_controller.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"

namespace nuvela {

std::shared_ptr<VolumeController> VolumeController::Create(
    std::shared_ptr<DispatchQueue> main_queue) {
  // The constructor is private, so std::make_shared cannot reach it. The result has to be owned by
  // a shared_ptr because SetCurrentDevice and PostReport take pointers to this object from
  // enable_shared_from_this.
  return std::shared_ptr<VolumeController>(
      new VolumeController(std::move(main_queue)));
}

VolumeController::VolumeController(std::shared_ptr<DispatchQueue> main_queue)
    : main_queue_(std::move(main_queue)) {}

VolumeController::~VolumeController() = default;

void VolumeController::AddListener(AudioSystemApiListener* listener) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Adding a listener twice leaves one entry, so it hears each report once and a single
  // RemoveListener undoes both calls.
  if (std::find(listeners_.begin(), listeners_.end(), listener) ==
      listeners_.end())
    listeners_.push_back(listener);
}

void VolumeController::RemoveListener(AudioSystemApiListener* listener) {
  std::lock_guard<std::mutex> hold(mutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener),
                   listeners_.end());
}

void VolumeController::SetCurrentDevice(const AudioDeviceInfo& device) {
  // value0 carries the direction. SideOf sends any value other than kCaptureDirection to the
  // playout side.
  const int32_t direction = device.value0;
  std::unique_ptr<FrequencyLimitedTask<AudioDeviceInfo>> old_task;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    Side& side = SideOf(direction);
    // Both records go before the id is checked, so a device with an empty id leaves the direction
    // without a record. A window that is still pending then ends in Notify, which returns early.
    side.state.reset();
    side.reported.reset();
    if (device.id.empty())
      return;
    side.state.emplace();
    // The baseline starts at the defaults too, so a first change to volume 0 on a new device is
    // not reported, while a first change to 5 is.
    side.reported.emplace();
    // The debounce is owned by this controller, so binding a strong pointer into its callback
    // would form a cycle and keep the controller alive forever.
    std::weak_ptr<VolumeController> weak = weak_from_this();
    old_task = std::move(side.debounce);
    // Every Post restarts the full delay: changes at 0, 1000 and 2500 ms give one report at 4500
    // ms.
    side.debounce = std::make_unique<FrequencyLimitedTask<AudioDeviceInfo>>(
        kReportDelayMs,
        base::BindRepeating(
            [](std::weak_ptr<VolumeController> weak, int32_t direction,
               const AudioDeviceInfo& device) {
              if (auto self = weak.lock())
                self->PostReport(direction, device);
            },
            weak, direction),
        /*run_at_once=*/false, /*restart=*/true);
  }
  // The old window dies outside the lock: its pending report is dropped.
}

void VolumeController::SetVolume(int32_t direction, uint32_t volume) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The setters leave the reported record alone and start no window. A value written here still
  // goes out with the next report: SetVolume(0, 22) followed by OnMuteChanged reports volume 22 as
  // well.
  if (auto& state = SideOf(direction).state)
    state->volume = volume;
}

void VolumeController::SetMute(int32_t direction, bool mute) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (auto& state = SideOf(direction).state)
    state->mute = mute;
}

void VolumeController::SetVolumeDB(int32_t direction, const VolumeDbInfo& db) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (auto& state = SideOf(direction).state)
    state->db = db;
}

void VolumeController::SetBoostInfo(const DeviceBoostInfo& info) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (capture_.state)
    capture_.state->boost = info;
}

void VolumeController::SetApplicationVolume(uint32_t volume) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (playout_.state)
    playout_.state->application_volume = volume;
}

void VolumeController::SetApplicationMute(bool mute) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (playout_.state)
    playout_.state->application_mute = mute;
}

bool VolumeController::HasState(int32_t direction) {
  std::lock_guard<std::mutex> hold(mutex_);
  return SideOf(direction).state.has_value();
}

uint32_t VolumeController::GetVolume(int32_t direction) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Without a record the default VolumeState supplies the answer, so 0 can also mean that there is
  // no device. HasState tells the two apart.
  return SideOf(direction).state.value_or(VolumeState()).volume;
}

bool VolumeController::IsMute(int32_t direction) {
  std::lock_guard<std::mutex> hold(mutex_);
  return SideOf(direction).state.value_or(VolumeState()).mute;
}

VolumeDbInfo VolumeController::GetVolumeDB(int32_t direction) {
  std::lock_guard<std::mutex> hold(mutex_);
  return SideOf(direction).state.value_or(VolumeState()).db;
}

DeviceBoostInfo VolumeController::GetBoostInfo() {
  std::lock_guard<std::mutex> hold(mutex_);
  return capture_.state.value_or(VolumeState()).boost;
}

uint32_t VolumeController::GetApplicationVolume() {
  std::lock_guard<std::mutex> hold(mutex_);
  return playout_.state.value_or(VolumeState()).application_volume;
}

bool VolumeController::GetApplicationMute() {
  std::lock_guard<std::mutex> hold(mutex_);
  return playout_.state.value_or(VolumeState()).application_mute;
}

void VolumeController::OnVolumeChanged(const AudioDeviceInfo& device,
                                       uint32_t volume) {
  std::lock_guard<std::mutex> hold(mutex_);
  Side& side = SideOf(device.value0);
  if (side.state)
    side.state->volume = volume;
  // The window restarts even when the value equals the stored one, since Notify decides later
  // whether anything differs. There is no debounce until the direction has had a device with an
  // id.
  if (side.debounce)
    side.debounce->Post(device, main_queue_);
}

void VolumeController::OnMuteChanged(const AudioDeviceInfo& device,
                                     bool mute) {
  std::lock_guard<std::mutex> hold(mutex_);
  Side& side = SideOf(device.value0);
  if (side.state)
    side.state->mute = mute;
  if (side.debounce)
    side.debounce->Post(device, main_queue_);
}

void VolumeController::OnApplicationVolumeChanged(const AudioDeviceInfo& device,
                                                  uint32_t volume,
                                                  bool mute) {
  std::lock_guard<std::mutex> hold(mutex_);
  Side& side = SideOf(device.value0);
  if (side.state) {
    side.state->application_volume = volume;
    side.state->application_mute = mute;
  }
  if (side.debounce)
    side.debounce->Post(device, main_queue_);
}

void VolumeController::PostReport(int32_t direction,
                                  const AudioDeviceInfo& device) {
  // The bound shared pointer keeps the controller alive until Notify has run on the main queue.
  main_queue_->RunOrPostTask(
      FROM_HERE,
      base::BindOnce(&VolumeController::Notify, shared_from_this(), direction,
                     device));
}

void VolumeController::Notify(int32_t direction, const AudioDeviceInfo& device) {
  bool volume_changed = false;
  bool mute_changed = false;
  bool application_changed = false;
  VolumeState now;
  std::vector<AudioSystemApiListener*> listeners;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    Side& side = SideOf(direction);
    if (!side.state || !side.reported)
      return;
    // Values and listeners are copied under the lock and used after it is released, so a listener
    // may call back into the controller without deadlocking on the non-recursive mutex.
    now = *side.state;
    VolumeState& reported = *side.reported;
    // The volume test has to come before the mute test. With {0, false} reported and {60, true}
    // stored, the capture side copies the mute here, so the next test finds no difference. The
    // playout side still sees one and reports both.
    if (now.volume != reported.volume) {
      volume_changed = true;
      reported.volume = now.volume;
      // A capture mute rides along with its volume report.
      if (direction == kCaptureDirection)
        reported.mute = now.mute;
    }
    if (now.mute != reported.mute) {
      mute_changed = true;
      reported.mute = now.mute;
    }
    // The two application values travel as a pair, so a change in either one sends both.
    if (now.application_volume != reported.application_volume ||
        now.application_mute != reported.application_mute) {
      application_changed = true;
      reported.application_volume = now.application_volume;
      reported.application_mute = now.application_mute;
    }
    listeners = listeners_;
  }
  for (AudioSystemApiListener* listener : listeners) {
    if (volume_changed)
      listener->OnDeviceVolumeChanged(device, static_cast<int32_t>(now.volume));
    if (mute_changed)
      listener->OnDeviceMuteChanged(device, now.mute);
    if (application_changed)
      listener->OnApplicationVolumeChanged(
          device, static_cast<int32_t>(now.application_volume),
          now.application_mute);
  }
}

}  // namespace nuvela
