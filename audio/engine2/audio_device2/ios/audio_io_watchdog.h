// AudioIoWatchdog: watches the audio an I/O unit delivers and tells its
// listener, the AudioUnit wrapper, when the device looks broken: less or
// more than 80..120 % of real time in three 2-second windows in a row (in
// the foreground), or a captured peak frozen at one non-silent value for
// 500 buffers.
//
//   auto watchdog = AudioIoWatchdog::Create(weak_listener, {});
//   watchdog->Start(properties);          // on the audio device runner
//   watchdog->OnIoData(pcm, 1920, 48000, 2);  // every buffer, real-time
//   // ~8 s of 75 % audio later, on "nuvela_main":
//   //   listener->OnAudioIoAbnormal(properties, /*restart=*/1)
//   watchdog->Stop();
//
// PCM is interleaved signed 16-bit; |bytes| its length.
//
// Threading: OnIoData on the real-time thread (atomics, the level meter and
// recorder-only fields, no lock, no allocation); Start, Stop and the timer on
// the thread that starts it; reports on the report queue through a weak
// reference.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_IO_WATCHDOG_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_IO_WATCHDOG_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>

#include "audio/common/audio_types.h"
#include "audio/common/audio_util.h"

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

class DispatchQueue;
class RepeatingTimer;

class AudioIoWatchdogListener {
 public:
  // The device of |properties| looks broken; |restart| says whether a
  // restart is allowed now.
  virtual void OnAudioIoAbnormal(const AudioDeviceProperties& properties,
                                 int32_t restart) = 0;
  // The captured signal is frozen (always 0).
  virtual void OnAudioIoEnergyConstant(const AudioDeviceProperties& properties,
                                       int32_t value) = 0;
  virtual ~AudioIoWatchdogListener() = default;
};

// Reads a state-store value as a flag: the value when set (non-zero is
// true), else |default_value|.
bool AudioStateValueGetBool(const class AudioStateValue& value,
                            bool default_value);

class AudioIoWatchdog : public std::enable_shared_from_this<AudioIoWatchdog> {
 public:
  static constexpr int64_t kTimerPeriodUs = 1000000;
  static constexpr double kDataSizeTolerance = 0.2;
  static constexpr size_t kHistoryLength = 3;
  static constexpr int16_t kEnergyFloor = 21;
  static constexpr int32_t kEqualPeakCount = 500;
  static constexpr int64_t kEnergyReportIntervalUs = 120000000;
  static constexpr int64_t kRestartIntervalMs = 5000;
  enum WindowResult : int32_t { kHealthy = 0, kAbnormal = 2 };

  // Test seams; null members take the defaults.
  struct Settings {
    const base::TickClock* clock = nullptr;  // monotonic clock
    // Where reports go ("nuvela_main").
    std::shared_ptr<DispatchQueue> report_queue;
    // Where the one-second check runs (the starting thread's: the device
    // runner, thread type 100).
    std::shared_ptr<DispatchQueue> timer_queue;
    // Whether the application is in the background (IsAppInBackground).
    bool (*in_background)() = nullptr;
  };

  static std::shared_ptr<AudioIoWatchdog> Create(
      std::weak_ptr<AudioIoWatchdogListener> listener,
      Settings settings);
  AudioIoWatchdog(const AudioIoWatchdog&) = delete;
  AudioIoWatchdog& operator=(const AudioIoWatchdog&) = delete;
  ~AudioIoWatchdog();

  void Start(const AudioDeviceProperties& properties);
  void Stop();
  void OnIoData(const void* data, int32_t bytes, int32_t sample_rate,
                int32_t channels);
  // The timer's task; tests call it to step the watchdog.
  void OnTimer();
  bool started() const { return started_; }

  // The lowest bit of "Nuvela.Audio.common.restart.unhealthy.device.enabled"
  // (default 1).
  static bool GetRestartUnhealthyDeviceConfig();

 private:
  AudioIoWatchdog(std::weak_ptr<AudioIoWatchdogListener> listener,
                  Settings settings);
  int64_t NowUs() const;
  void ResetWindow();
  void EvaluateWindow();
  bool CheckDataSize(double tolerance);
  void Decide(bool background);
  bool AllowRestart();
  void OnAbnormal(int32_t restart);
  void OnEnergyConstant();
  bool InBackground() const;

  const std::weak_ptr<AudioIoWatchdogListener> listener_;
  const Settings settings_;
  AudioDeviceProperties properties_;
  std::shared_ptr<RepeatingTimer> timer_;
  std::atomic<bool> started_{false};
  std::atomic<int32_t> window_bytes_{0};
  std::atomic<int32_t> ticks_{0};
  std::atomic<int64_t> window_start_ms_{0};
  // Written by OnIoData, read by the timer.
  std::atomic<int32_t> sample_rate_{0};
  std::atomic<int32_t> channels_{0};
  std::atomic<int32_t> source_{kAudioSourceRecorder};
  int32_t abnormal_reports_ = 0;
  std::deque<int32_t> history_;
  // Real-time thread only.
  int16_t last_peak_ = 0;
  int32_t equal_peaks_ = 0;
  int64_t last_energy_report_us_ = 0;
  AudioLevelMeter meter_;
  bool skip_next_window_ = true;
  bool in_background_ = false;
  int64_t last_restart_us_ = 0;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_IO_WATCHDOG_H_
