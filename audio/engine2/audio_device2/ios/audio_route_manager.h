// AudioRouteManager: the three route values of the iOS device layer (the
// output route the application asked for, the one the platform reports,
// and the microphone capture direction), the output route that follows from
// them, and the route-level platform actions: the built-in microphone's
// data source for a capture direction, and forcing a Bluetooth headset as
// preferred input. Also the classification of route ports into AudioRoute
// values.
//
//   AudioRouteManager* routes = AudioRouteManager::GetInstance();
//   routes->SetCurrentSystemOutputRoute(kAudioRouteSpeakerPhone);
//   routes->SetUserPreferredOutputRoute(kAudioRouteEarPhone);
//   routes->GetEffectiveOutputRoute();       // kAudioRouteEarPhone
//   ClassifyOutputPort(AVAudioSessionPortBluetoothHFP);   // Bluetooth
//
// Threading: the three route values are atomics that any thread may read;
// writers, the compatible mode, the log limiters and the platform actions
// belong to the audio device runner.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_ROUTE_MANAGER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_ROUTE_MANAGER_H_

#include <stdint.h>

#include <atomic>
#include <string>

#include "nuvela_base/core/frequency_limiter.h"
#include "platform/avfoundation/av_audio_session.h"

namespace nuvela {

// The log limiter of the route values.
using Throtter = FrequencyLimiter;

// "Default", "Front", "Back", else "Unknown".
std::string AudioCaptureDirectionToString(int32_t direction);

// Port classification (AudioRoute values; -1 for no port).
int32_t ClassifyOutputPort(const std::string* port_type);
int32_t ClassifyInputPort(const std::string* port_type);
int32_t GetOutputRouteOf(const RouteRef& route);
int32_t GetInputRouteOf(const RouteRef& route);
int32_t GetCurrentOutputRoute();
bool IsBuiltInMicCurrentInput();
PortRef FindAvailableInput(const std::string& port_type);

class AudioRouteManager {
 public:
  static AudioRouteManager* GetInstance();
  AudioRouteManager();
  AudioRouteManager(const AudioRouteManager&) = delete;
  AudioRouteManager& operator=(const AudioRouteManager&) = delete;

  // Only the speaker and the earpiece can be asked for; anything else is
  // stored as -1.
  void SetUserPreferredOutputRoute(int32_t route);
  int32_t GetUserPreferredOutputRoute() const;
  void SetCurrentSystemOutputRoute(int32_t route);
  int32_t GetCurrentSystemOutputRoute() const;
  // An external device wins; else the user's speaker or earpiece, else the
  // speaker; -1 when nothing is known. Compatible mode: the system's.
  int32_t GetEffectiveOutputRoute() const;
  void SetCaptureDirection(int32_t direction);
  int32_t GetCaptureDirection() const;
  void SetCompatibleMode(bool enabled);
  bool IsCompatibleMode() const { return compatible_mode_; }

  // On an iPad, points the built-in microphone at the capture direction.
  void UpdateBuiltInMicOrientation();
  // With the key at 1, prefers an available Bluetooth HFP input.
  void ForceSwitchToBluetooth();

  // Back to the initial values (tests).
  void ResetForTesting();

 private:
  Throtter system_route_log_limiter_{1000};
  Throtter user_route_log_limiter_{1000};
  bool compatible_mode_ = false;
  std::atomic<int32_t> user_route_{-1};
  std::atomic<int32_t> system_route_{-1};
  std::atomic<int32_t> capture_direction_{0};
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_ROUTE_MANAGER_H_
