/*
 * Turns calls on the audio system interface into lines of text, kept in call order under one
 * mutex, and touches no real device. Setters only leave their line: they change none of the values
 * the getters answer with, which are either atomics the test stores or constants. Of the getters,
 * only GetVolume leaves a line.
 */
#include "audio/engine2/audio_device2/test/scripted_audio_system_api.h"

#include <utility>

namespace nuvela {
namespace test {
namespace {

// The leading space lets callers append this straight to the method name: "Mute" becomes "Mute
// dev=spk".
std::string Dev(const AudioDeviceInfo& device) {
  return " dev=" + device.id;
}

}  // namespace

// The object must already be owned by a shared_ptr, or shared_from_this throws. The returned
// factory holds a strong reference, so the object lives at least as long as the factory. Running
// it again gives the same object and replaces the listener.
AudioSystemApiFactory ScriptedAudioSystemApi::Factory() {
  std::shared_ptr<ScriptedAudioSystemApi> self = shared_from_this();
  return [self](std::weak_ptr<AudioSystemApiListener> listener) {
    self->listener_ = std::move(listener);
    return std::static_pointer_cast<AudioSystemApi>(self);
  };
}

// Returns a copy, so a test can walk the lines while other threads go on recording.
std::vector<std::string> ScriptedAudioSystemApi::calls() {
  std::lock_guard<std::mutex> hold(mutex_);
  return calls_;
}

void ScriptedAudioSystemApi::ClearCalls() {
  std::lock_guard<std::mutex> hold(mutex_);
  calls_.clear();
}

void ScriptedAudioSystemApi::Record(const std::string& line) {
  std::lock_guard<std::mutex> hold(mutex_);
  calls_.push_back(line);
}

void ScriptedAudioSystemApi::Init() {
  Record("Init");
}
void ScriptedAudioSystemApi::SetHardwareGainEnabled(
    const AudioDeviceInfo& device,
    bool enabled) {
  // to_string prints a bool as a number, so enabling reads "SetHardwareGainEnabled dev=spk 1".
  Record("SetHardwareGainEnabled" + Dev(device) + " " +
         std::to_string(enabled));
}
bool ScriptedAudioSystemApi::GetHardwareGainEnabled(const AudioDeviceInfo&) {
  return true;
}
void ScriptedAudioSystemApi::SetVolume(const AudioDeviceInfo& device,
                                       uint32_t value) {
  // Runs before the line is recorded and without the mutex: a hook that blocks holds up the
  // caller, while the test can still read the log, which shows no line for this call yet.
  if (on_set_volume)
    on_set_volume();
  Record("SetVolume" + Dev(device) + " " + std::to_string(value));
}
uint32_t ScriptedAudioSystemApi::GetVolume(const AudioDeviceInfo& device) {
  Record("GetVolume" + Dev(device));
  // The test's value, whatever SetVolume was given: after SetVolume 30 with volume at 55, this is
  // still 55.
  return volume.load();
}
void ScriptedAudioSystemApi::Mute(const AudioDeviceInfo& device, bool value) {
  Record("Mute" + Dev(device) + " " + std::to_string(value));
}
bool ScriptedAudioSystemApi::IsMute(const AudioDeviceInfo&) {
  return mute.load();
}
void ScriptedAudioSystemApi::SetVolumeDB(const AudioDeviceInfo& device,
                                         float db) {
  // to_string writes six decimals, so -6 is logged as "-6.000000"; expected lines must spell it
  // that way.
  Record("SetVolumeDB" + Dev(device) + " " + std::to_string(db));
}
VolumeDbInfo ScriptedAudioSystemApi::GetVolumeDB(const AudioDeviceInfo&) {
  VolumeDbInfo info;
  info.current_db = -6.0f;
  return info;
}
void ScriptedAudioSystemApi::SetDeviceBoostLevel(const AudioDeviceInfo& device,
                                                 std::optional<int32_t> step,
                                                 float level) {
  // An absent step is logged as "none", which keeps it apart from step 0: "dev=mic none 0.500000"
  // against "dev=mic 0 0.500000".
  Record("SetDeviceBoostLevel" + Dev(device) + " " +
         (step ? std::to_string(*step) : std::string("none")) + " " +
         std::to_string(level));
}
DeviceBoostInfo ScriptedAudioSystemApi::GetDeviceBoostInfo(
    const AudioDeviceInfo&) {
  return DeviceBoostInfo();
}
void ScriptedAudioSystemApi::SetApplicationPlayVolume(
    const AudioDeviceInfo& device,
    uint32_t value) {
  Record("SetApplicationPlayVolume" + Dev(device) + " " +
         std::to_string(value));
}
uint32_t ScriptedAudioSystemApi::GetApplicationPlayVolume(
    const AudioDeviceInfo&) {
  return 0;
}
void ScriptedAudioSystemApi::SetApplicationPlayMuteState(
    const AudioDeviceInfo& device,
    bool value) {
  Record("SetApplicationPlayMuteState" + Dev(device) + " " +
         std::to_string(value));
}
bool ScriptedAudioSystemApi::GetApplicationPlayMuteState(
    const AudioDeviceInfo&) {
  return false;
}
void ScriptedAudioSystemApi::AttachDevice(const AudioDeviceInfo& device) {
  Record("AttachDevice" + Dev(device));
}
void ScriptedAudioSystemApi::DetachDevice(const AudioDeviceInfo& device) {
  Record("DetachDevice" + Dev(device));
}
void ScriptedAudioSystemApi::SetBluetoothA2dpEnabled(bool enabled) {
  Record("SetBluetoothA2dpEnabled " + std::to_string(enabled));
}
void ScriptedAudioSystemApi::SetVoipMode(bool enabled) {
  Record("SetVoipMode " + std::to_string(enabled));
}
void ScriptedAudioSystemApi::SetPlayRoute(int32_t value) {
  Record("SetPlayRoute " + std::to_string(value));
}
// SetPlayRoute does not change this answer; a test that plays through a route switch stores the
// new route itself.
int32_t ScriptedAudioSystemApi::GetCurrentPlayRoute() {
  return route.load();
}
void ScriptedAudioSystemApi::SetPreferredIOBufferDuration(double seconds) {
  // Six decimals here too: 0.01 seconds is logged as "0.010000".
  Record("SetPreferredIOBufferDuration " + std::to_string(seconds));
}
void ScriptedAudioSystemApi::SetAudioCaptureDirection(int32_t direction) {
  Record("SetAudioCaptureDirection " + std::to_string(direction));
}
void ScriptedAudioSystemApi::SetPlayRouteEx(int32_t value) {
  Record("SetPlayRouteEx " + std::to_string(value));
}

}  // namespace test
}  // namespace nuvela
