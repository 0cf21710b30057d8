// DeviceHealthMonitor: measures whether a stream's audio arrives at real
// time and publishes the health (2000 = exactly real time, 1000 = half)
// into the audio state stores every 2 s, where the I/O watchdog and the
// audio I/O service's snapshot read it.
//
//   auto monitor = std::make_shared<DeviceHealthMonitor>(
//       DeviceHealthMonitor::kRecorder);
//   monitor->Start();          // registers with the status timer (2000 ms)
//   monitor->OnIoData(20);     // per 20 ms block, from the audio thread
//   // every 2 s: the capture state's recorder_health = 2000 at real time;
//   // 0 once 5 s passed after Start without any audio
//   monitor->Stop();
//
// ReportHealth publishes a figure directly.
//
// Threading: OnIoData from any audio thread (atomics); Start and Stop from
// the owner's thread; OnTimer on the status timer's thread ("nuvela_main").
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_DEVICE_HEALTH_MONITOR_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_DEVICE_HEALTH_MONITOR_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "audio/common/audio_state.h"

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

class DeviceHealthMonitor
    : public AudioPlayoutStateHolder,
      public AudioCaptureStateHolder,
      public StatusCenterDataProcessingListener,
      public std::enable_shared_from_this<DeviceHealthMonitor> {
 public:
  enum Direction : int32_t {
    kRecorder = 0,      // "capture": the capture state's recorder_health
    kPlayer = 1,        // "playout": the playout state's player_health
    kLoopback = 2,      // the capture state's loopback_health
    kPreprocessor = 3,  // "preprocessor": the capture state's capture_health
  };
  static constexpr int32_t kHealthScale = 2000;
  static constexpr int32_t kPeriodMs = 2000;
  static constexpr int64_t kSettleMs = 500;
  static constexpr int64_t kGraceMs = 5000;

  // |clock| null: the default tick clock; |timer| null: the process-wide
  // status timer.
  explicit DeviceHealthMonitor(int32_t direction = kRecorder,
                               const base::TickClock* clock = nullptr,
                               StatusCenterDataProcessingTimer* timer = nullptr);
  DeviceHealthMonitor(const DeviceHealthMonitor&) = delete;
  DeviceHealthMonitor& operator=(const DeviceHealthMonitor&) = delete;
  ~DeviceHealthMonitor() override;

  // "capture", "playout", "preprocessor", else "unknown".
  static const char* TypeName(int32_t direction);

  void Start();
  void Stop();
  void OnIoData(int32_t ms);
  // The status timer's evaluation; tests call it to step.
  void OnTimer();
  int32_t health() const { return health_; }

  // Publishes |health| into |direction|'s value; other directions are
  // ignored.
  void ReportHealth(int32_t direction, int32_t health);

  // StatusCenterDataProcessingListener:
  void ProcessData(int32_t /*period_ms*/) override { OnTimer(); }
  void PostProcessData(int32_t /*period_ms*/) override {}

 private:
  int64_t NowMs() const;

  const int32_t direction_;
  const base::TickClock* const clock_;
  StatusCenterDataProcessingTimer* const timer_;
  std::atomic<bool> running_{false};
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> last_total_{0};
  std::atomic<int64_t> first_data_ms_{0};
  std::atomic<int64_t> last_evaluation_ms_{0};
  std::atomic<int32_t> health_{kHealthScale};
  std::atomic<int64_t> start_ms_{0};
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_DEVICE_HEALTH_MONITOR_H_
