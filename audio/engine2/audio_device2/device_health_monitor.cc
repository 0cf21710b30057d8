#include "audio/engine2/audio_device2/device_health_monitor.h"

namespace nuvela {

void DeviceHealthMonitor::ReportHealth(int32_t direction, int32_t health) {
  switch (direction) {
    case kRecorder:
      AudioCaptureStateHolder::Get()->recorder_health.Set(health);
      break;
    case kPlayer:
      AudioPlayoutStateHolder::Get()->player_health.Set(health);
      break;
    case kLoopback:
      AudioCaptureStateHolder::Get()->loopback_health.Set(health);
      break;
    default:
      break;
  }
}

}  // namespace nuvela
