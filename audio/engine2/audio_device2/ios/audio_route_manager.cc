/*
 * Sorts the ports of the shared audio session into route numbers, remembers the routes reported by
 * the user and the system, and derives from them the output route in effect. It also steers the
 * input: it points the built-in microphone of an iPad in the chosen direction and can prefer a
 * Bluetooth hands-free port. The setters only store values and log them. A new capture direction
 * reaches the hardware at the next call of UpdateBuiltInMicOrientation.
 */
#include "audio/engine2/audio_device2/ios/audio_route_manager.h"

#include <algorithm>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_types.h"
#include "audio/engine2/audio_device2/ios/audio_session.h"
#include "audio/engine2/audio_device2/ios/device_model.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

// A mask, not a bit index: config values 2, 3 and 6 contain it, 1 and 4 don't.
constexpr uint64_t kDisableMicOrientationBit = 2;

struct DataSourceTarget {
  std::string location;
  std::string orientation;
  std::string pattern;
};

// Maps a direction to the data source and polar pattern to look for. Front and back both use the
// upper microphone and differ in orientation and pattern. The numbers must stay in step with
// AudioCaptureDirectionToString.
DataSourceTarget TargetOf(int32_t direction) {
  if (direction == 1)
    return {AVAudioSessionLocationUpper, AVAudioSessionOrientationFront,
            AVAudioSessionPolarPatternCardioid};
  if (direction == 2)
    return {AVAudioSessionLocationUpper, AVAudioSessionOrientationBack,
            AVAudioSessionPolarPatternSubcardioid};
  return {};
}

}  // namespace

std::string AudioCaptureDirectionToString(int32_t direction) {
  switch (direction) {
    case 0:
      return "Default";
    case 1:
      return "Front";
    case 2:
      return "Back";
    default:
      return "Unknown";
  }
}

int32_t ClassifyOutputPort(const std::string* type) {
  if (!type)
    return kAudioRouteUnknown;
  if (*type == AVAudioSessionPortBuiltInSpeaker)
    return kAudioRouteSpeakerPhone;
  if (*type == AVAudioSessionPortBuiltInReceiver)
    return kAudioRouteEarPhone;
  if (*type == AVAudioSessionPortBluetoothA2DP ||
      *type == AVAudioSessionPortBluetoothLE ||
      *type == AVAudioSessionPortBluetoothHFP)
    return kAudioRouteBluetoothHeadset;
  if (*type == AVAudioSessionPortUSBAudio)
    return kAudioRouteSoundCard;
  // Everything not named above counts as a wired headset, including outputs such as HDMI or
  // AirPlay.
  return kAudioRouteWiredHeadset;
}

int32_t ClassifyInputPort(const std::string* type) {
  if (!type)
    return kAudioRouteUnknown;
  // IsBuiltInMicCurrentInput compares with this 0, so the two must change together.
  if (*type == AVAudioSessionPortBuiltInMic)
    return 0;
  if (*type == AVAudioSessionPortBluetoothHFP)
    return kAudioRouteBluetoothHeadset;
  if (*type == AVAudioSessionPortUSBAudio)
    return kAudioRouteSoundCard;
  return kAudioRouteWiredHeadset;
}

// Only the first output decides. A null route, an empty list or a null first entry gives the
// unknown route.
int32_t GetOutputRouteOf(const RouteRef& route) {
  if (!route || route->outputs.empty() || !route->outputs[0])
    return kAudioRouteUnknown;
  return ClassifyOutputPort(&route->outputs[0]->portType);
}

int32_t GetInputRouteOf(const RouteRef& route) {
  if (!route || route->inputs.empty() || !route->inputs[0])
    return kAudioRouteUnknown;
  return ClassifyInputPort(&route->inputs[0]->portType);
}

int32_t GetCurrentOutputRoute() {
  return GetOutputRouteOf(AVAudioSession::sharedInstance()->currentRoute());
}

bool IsBuiltInMicCurrentInput() {
  return GetInputRouteOf(AVAudioSession::sharedInstance()->currentRoute()) == 0;
}

// Returns the first available port of the type, or null when there is none, for instance when no
// such device is connected.
PortRef FindAvailableInput(const std::string& port_type) {
  for (const PortRef& port : AVAudioSession::sharedInstance()->availableInputs()) {
    if (port && port->portType == port_type)
      return port;
  }
  return nullptr;
}

AudioRouteManager* AudioRouteManager::GetInstance() {
  // Created on first use and never deleted, so no destructor runs at exit while other threads may
  // still call it.
  static AudioRouteManager* manager = new AudioRouteManager();
  return manager;
}

AudioRouteManager::AudioRouteManager() = default;

void AudioRouteManager::ResetForTesting() {
  // The limiters are reset too, so that lines logged in one test don't suppress those of the next.
  system_route_log_limiter_.Reset();
  user_route_log_limiter_.Reset();
  compatible_mode_ = false;
  user_route_.store(-1);
  system_route_.store(-1);
  capture_direction_.store(0);
}

void AudioRouteManager::SetUserPreferredOutputRoute(int32_t route) {
  // Only speaker and earpiece count as a preference. Any other value, such as a Bluetooth route,
  // clears the preference to unknown.
  const int32_t stored = route == kAudioRouteSpeakerPhone ||
                                 route == kAudioRouteEarPhone
                             ? route
                             : kAudioRouteUnknown;
  // The exchange returns exactly the value that was replaced, so a concurrent setter can't slip
  // between the read and the write. An unchanged value doesn't reach the limiter and uses up none
  // of its allowance.
  const int32_t previous =
      user_route_.exchange(stored, std::memory_order_acq_rel);
  if (previous != stored && user_route_log_limiter_.Allow()) {
    NUVELA_LOG(0, "set user preferred output route=%s",
               AudioRouteToString(stored).c_str());
  }
}

int32_t AudioRouteManager::GetUserPreferredOutputRoute() const {
  return user_route_.load(std::memory_order_acquire);
}

void AudioRouteManager::SetCurrentSystemOutputRoute(int32_t route) {
  if (route != system_route_.load(std::memory_order_acquire) &&
      system_route_log_limiter_.Allow()) {
    NUVELA_LOG(0, "set current system output route=%s",
               AudioRouteToString(route).c_str());
  }
  // Stored as given, without the narrowing done for the user's route, and also when the limiter
  // holds back the log line.
  system_route_.store(route, std::memory_order_release);
}

int32_t AudioRouteManager::GetCurrentSystemOutputRoute() const {
  return system_route_.load(std::memory_order_acquire);
}

int32_t AudioRouteManager::GetEffectiveOutputRoute() const {
  const int32_t system = system_route_.load(std::memory_order_acquire);
  const int32_t user = user_route_.load(std::memory_order_acquire);
  // Compatible mode reports the system's route as it is, even when unknown, and ignores the user's
  // preference.
  if (compatible_mode_)
    return system;
  if (system == kAudioRouteUnknown && user == kAudioRouteUnknown)
    return kAudioRouteUnknown;
  // A connected headset or sound card wins over the user's choice. Otherwise the choice counts,
  // with the speaker as fallback: system speaker and user earpiece give the earpiece, while system
  // earpiece and no preference give the speaker.
  if (IsHeadsetOrSoundCardRoute(system))
    return system;
  return user == kAudioRouteSpeakerPhone || user == kAudioRouteEarPhone
             ? user
             : kAudioRouteSpeakerPhone;
}

void AudioRouteManager::SetCaptureDirection(int32_t direction) {
  NUVELA_LOG(0, "set audio capture direction=%s",
             AudioCaptureDirectionToString(direction).c_str());
  capture_direction_.store(direction, std::memory_order_release);
}

int32_t AudioRouteManager::GetCaptureDirection() const {
  return capture_direction_.load(std::memory_order_acquire);
}

void AudioRouteManager::SetCompatibleMode(bool enabled) {
  if (enabled == compatible_mode_)
    return;
  compatible_mode_ = enabled;
  NUVELA_LOG(0, "Set avroute picker view compatible mode enable:%s",
             enabled ? "true" : "false");
}

// Applies the stored direction to the built-in microphone, on iPads only and unless the config bit
// disables it. Does nothing if the port already has the wanted source and pattern.
void AudioRouteManager::UpdateBuiltInMicOrientation() {
  if (!IsIPadDevice())
    return;
  const uint64_t bits = static_cast<uint64_t>(GetConfigInt64(
      IosAudioConfigKeys::GetInstance()
          .ios_audio_device_advanced_options_disable_bitflags,
      0));
  if (bits & kDisableMicOrientationBit)
    return;
  AVAudioSession* session = AVAudioSession::sharedInstance();
  const int32_t direction = GetCaptureDirection();
  if (direction == 0 || !IsBuiltInMicCurrentInput()) {
    // With the default direction or another microphone in use, takes back a preference for the
    // built-in microphone. A preference for a different input is left alone.
    PortRef preferred = session->preferredInput();
    if (preferred && preferred->portType == AVAudioSessionPortBuiltInMic)
      AudioSession::GetInstance()->SetPreferredInput(nullptr, nullptr);
    return;
  }
  PortRef port = FindAvailableInput(AVAudioSessionPortBuiltInMic);
  const DataSourceTarget target = TargetOf(direction);
  if (!port || port->dataSources.empty())
    return;
  if (port->preferredDataSource &&
      port->preferredDataSource->location == target.location &&
      port->preferredDataSource->orientation == target.orientation &&
      port->preferredDataSource->preferredPolarPattern == target.pattern)
    return;
  std::shared_ptr<AVAudioSessionDataSourceDescription> source;
  bool found = false;
  for (const auto& candidate : port->dataSources) {
    if (!candidate || candidate->location != target.location ||
        candidate->orientation != target.orientation)
      continue;
    found = true;
    // The first source with the right location and orientation settles the search. If it lacks the
    // pattern, source stays null although found is true, so the log names the pattern and not a
    // missing source.
    const auto& patterns = candidate->supportedPolarPatterns;
    if (std::find(patterns.begin(), patterns.end(), target.pattern) ==
        patterns.end()) {
      NUVELA_LOG(0, "Polar pattern '%s' is not in supported polar patterns",
                 target.pattern.c_str());
    } else {
      source = candidate;
    }
    break;
  }
  if (!found) {
    NUVELA_LOG(0,
               "Datasource with location '%s' and orientation '%s' is not "
               "available on this device",
               target.location.c_str(), target.orientation.c_str());
  }
  // Stays false when no source was chosen, so the last line then reports a failure.
  bool ok = false;
  if (source) {
    NSError* error = nullptr;
    // Pattern, data source and preferred input are set in this order, each only if the step before
    // succeeded. A later failure doesn't undo the earlier steps.
    ok = source->setPreferredPolarPattern_error(target.pattern, &error);
    if (!ok)
      AudioSession::GetInstance()->LogApiCall("setPreferredPolarPattern", "",
                                              false, error);
    if (ok) {
      error = nullptr;
      ok = port->setPreferredDataSource_error(source, &error);
      if (!ok)
        AudioSession::GetInstance()->LogApiCall("setPreferredDataSource", "",
                                                false, error);
    }
    if (ok)
      ok = AudioSession::GetInstance()->SetPreferredInput(port, nullptr);
  }
  NUVELA_LOG(0, "Update built in microphone orientation %s",
             ok ? "successfully" : "failed");
}

// Runs only when the config value is exactly 1; the default of 0 leaves it off.
void AudioRouteManager::ForceSwitchToBluetooth() {
  if (GetConfigInt(IosAudioConfigKeys::GetInstance()
                       .ios_enable_switch_to_bluetooth_forcely_on_interruption_ended,
                   0) != 1)
    return;
  if (GetCurrentOutputRoute() == kAudioRouteBluetoothHeadset)
    return;
  // Looks for a hands-free input because the session lets an app prefer an input, not an output.
  // Hands-free devices carry both directions, so the output follows the input.
  PortRef port = FindAvailableInput(AVAudioSessionPortBluetoothHFP);
  if (!port)
    return;
  const bool ok = AudioSession::GetInstance()->SetPreferredInput(port, nullptr);
  NUVELA_LOG(0, "Force to switch bluetooth %s", ok ? "successfully" : "failed");
}

}  // namespace nuvela
