// AudioIoStatistics: what the audio I/O service tells the device layer about
// the audio it moves, and the playout processing time it publishes.
//
//   nuvela::AudioIoStatistics stats;
//   stats.StartMonitoring(nuvela::AudioIoStatistics::kPlayout);
//   stats.OnIoData(nuvela::AudioIoStatistics::kPlayout, 20);
//   stats.AccumulateProcessTime(1, 20.0f);  // after 2000 ms of audio the
//                                           // summed ms go to the playout
//                                           // state's playout_process_count
//
// Directions: 0 capture, 1 processed capture, 2 playout. Durations in ms.
//
// Threading: OnIoData may come from any audio thread; AccumulateProcessTime
// from the playout thread only; the rest from any thread.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_IO_STATISTICS_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_IO_STATISTICS_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "audio/common/audio_state.h"
#include "audio/common/audio_types.h"
#include "audio/engine2/audio_device2/device_health_monitor.h"
#include "audio/engine2/audio_device2/io_working_status_printer.h"

namespace nuvela {

class AudioIoStatistics : public AudioPlayoutStateHolder {
 public:
  enum Direction : int32_t {
    kCapture = 0,
    kProcessedCapture = 1,
    kPlayout = 2,
  };
  // Audio summed before the processing time is published.
  static constexpr float kProcessPeriodMs = 2000;

  AudioIoStatistics();
  AudioIoStatistics(const AudioIoStatistics&) = delete;
  AudioIoStatistics& operator=(const AudioIoStatistics&) = delete;

  // Capture (0) or playout (2) starts or stops; restarts the direction's
  // figures and its health monitors (capture: the capture and
  // preprocessor monitors). Other values are ignored.
  void StartMonitoring(int32_t direction);
  void StopMonitoring(int32_t direction);
  bool IsMonitoring(int32_t direction) const;
  // |ms| of audio moved in |direction| (0, 1 or 2).
  void OnIoData(int32_t direction, int32_t ms);
  // Audio ms moved in |direction| since monitoring started.
  int64_t GetIoMs(int32_t direction) const;
  void UpdateDeviceInfo(const AudioDeviceProperties& properties);
  AudioDeviceProperties GetDeviceInfo(int32_t source) const;
  // One playout request took |elapsed_ms| for |audio_ms| of audio.
  void AccumulateProcessTime(int64_t elapsed_ms, float audio_ms);
  // The health monitors: kCapture, kProcessedCapture or kPlayout.
  DeviceHealthMonitor* health_monitor(int32_t direction) const;

 private:
  static constexpr int kDirections = 3;

  std::atomic<bool> monitoring_[kDirections] = {};
  // Indexed by direction: capture, preprocessor, playout.
  std::shared_ptr<DeviceHealthMonitor> health_[kDirections];
  std::shared_ptr<IoWorkingStatusPrinter> capture_printer_;
  std::shared_ptr<IoWorkingStatusPrinter> playout_printer_;
  std::atomic<int64_t> io_ms_[kDirections] = {};
  mutable std::mutex device_mutex_;
  AudioDeviceProperties recorder_;
  AudioDeviceProperties player_;
  // Playout thread only.
  int64_t process_elapsed_ms_ = 0;
  float process_audio_ms_ = 0;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_IO_STATISTICS_H_
