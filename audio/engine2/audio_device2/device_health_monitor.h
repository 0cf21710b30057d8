// DeviceHealthMonitor: publishes the health of the recorder, the player and
// a third (loopback) device in the audio state stores, where the I/O
// watchdog and the audio I/O service's snapshot read it.
//
//   nuvela::DeviceHealthMonitor monitor;
//   monitor.ReportHealth(nuvela::DeviceHealthMonitor::kPlayer, 80);
//   // the playout state's player_health averages 80 over its window
//
// Health runs from 0 (dead) to 100 (healthy).
//
// Threading: any thread.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_DEVICE_HEALTH_MONITOR_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_DEVICE_HEALTH_MONITOR_H_

#include <stdint.h>

#include "audio/common/audio_state.h"

namespace nuvela {

class DeviceHealthMonitor : public AudioPlayoutStateHolder,
                            public AudioCaptureStateHolder {
 public:
  enum Direction : int32_t {
    kRecorder = 0,  // the capture state's recorder_health
    kPlayer = 1,    // the playout state's player_health
    kLoopback = 2,  // the capture state's loopback_health
  };

  DeviceHealthMonitor() = default;
  DeviceHealthMonitor(const DeviceHealthMonitor&) = delete;
  DeviceHealthMonitor& operator=(const DeviceHealthMonitor&) = delete;

  // Other directions are ignored.
  void ReportHealth(int32_t direction, int32_t health);
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_DEVICE_HEALTH_MONITOR_H_
