// EarMonitoring: lets the user hear their own microphone. Captured audio
// goes into a 25600-byte loop buffer in the playout format; each playout
// request takes the same number of bytes back out, shows them to the
// observer (the ear-monitoring interceptors), runs the ear-monitoring
// filters and the monitoring volume, and adds them to the playout samples
// with saturation.
//
//   auto ear = nuvela::EarMonitoring::Create(weak_observer);
//   ear->SetEnabled(true);                        // headset route
//   ear->OnPlayoutRequest(48000, 2, 3840, out);   // primes: mixes nothing
//   ear->OnCaptureData(48000, 2, 3840, pcm);      // capture thread
//   ear->OnPlayoutRequest(48000, 2, 3840, out);   // out += pcm x volume
//
// The buffer fills only once a playout request has primed it (after
// enabling or clearing); a request finding 201 ms or more buffered clears
// it (the latency would be audible) and primes again at the next request.
// A change of either format empties it. A request for part of a sample
// frame takes only the whole ones. The capture point follows
// "Nuvela.Audio.common.enable.software.ear.monitoring.include.effects",
// watched while the system runs: 0 the raw capture (OnCaptureData), 1 the
// capture after the user's effects (OnCaptureProcessed), when the filters
// are also skipped. Filters get 16000 Hz frames (playout rates up to
// 16000 Hz) or 48000 Hz, at most two channels, converted there and back.
// A run's end reports its length as status 11082 (under 31 s) or 11083.
// PCM is interleaved signed 16-bit; byte counts are channels x samples x 2.
//
// Threading: every operation may be called from any thread (capture from
// the capture thread, processed capture from the preprocessing thread,
// requests from the playout thread, the rest from control threads); calls
// of one capture operation never overlap one another, nor do requests. The
// capture and playout sides never wait for each other or for a control
// call: the loop lock is held only to move bytes in or out of the buffer,
// the playout lock for the playout side's processing (observer, filters,
// volume, statistics), and both sides only try them. A capture that finds
// the loop lock held is left out of the monitor (a gap of one capture
// buffer), a request that finds either lock held mixes nothing this time.
// Control calls take the lock of what they change. The observer and the
// filters are called on the playout thread with the playout lock held.
#ifndef AUDIO_ENGINE2_IO_SERVICE_EAR_MONITORING_H_
#define AUDIO_ENGINE2_IO_SERVICE_EAR_MONITORING_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio/common/audio_frame.h"
#include "audio/common/blocking_wait_counter.h"
#include "audio/engine2/io_service/preprocessor/audio_filter.h"
#include "base/time/time.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/frequency_limiter.h"
#include "nuvela_base/core/ring_buffer.h"

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

class PcmFormatConverter;
class VolumeProcessor;

// Sees the monitored voice before the filters and the volume. Called on the
// playout thread; the frame lives during the call and may be changed.
class EarMonitoringObserver {
 public:
  virtual void OnEarMonitoringFrame(AudioFrame* frame) = 0;
  virtual ~EarMonitoringObserver() = default;
};

class EarMonitoring : public ConfigObserver,
                      public std::enable_shared_from_this<EarMonitoring> {
 public:
  static constexpr uint32_t kBufferBytes = 25600;
  // Buffered audio at which a request clears the buffer.
  static constexpr uint32_t kMaxBufferedMs = 201;
  // Runs shorter than this report kShortRunStatus, others kLongRunStatus.
  static constexpr int64_t kLongRunSeconds = 31;
  static constexpr uint64_t kShortRunStatus = 11082;
  static constexpr uint64_t kLongRunStatus = 11083;
  static constexpr int32_t kStatisticsIntervalMs = 5000;

  struct Settings {
    // Run lengths and the statistics line; null is the default clock. Must
    // outlive the object.
    const base::TickClock* clock = nullptr;
  };

  static std::shared_ptr<EarMonitoring> Create(
      std::weak_ptr<EarMonitoringObserver> observer,
      const Settings& settings);
  static std::shared_ptr<EarMonitoring> Create(
      std::weak_ptr<EarMonitoringObserver> observer) {
    return Create(std::move(observer), Settings());
  }

  EarMonitoring(std::weak_ptr<EarMonitoringObserver> observer,
                const Settings& settings);
  EarMonitoring(const EarMonitoring&) = delete;
  EarMonitoring& operator=(const EarMonitoring&) = delete;
  ~EarMonitoring() override;

  // The first call also reads and starts watching the include-effects key.
  // Disabling ends the run (status 11082 or 11083) and clears.
  void SetEnabled(bool enabled);
  bool enabled();
  // Empties the buffer and waits for the next request to prime it.
  void Clear();
  // 0..150, 100 unity.
  void SetVolume(int32_t volume);
  // A filter replaces the one at its position; removal needs the very
  // filter held there.
  void AddFilter(int32_t position, std::shared_ptr<AudioFilter> filter);
  void RemoveFilter(int32_t position,
                    const std::shared_ptr<AudioFilter>& filter);

  // Raw capture: |bytes| of |samples|. Only whole sample frames are kept.
  void OnCaptureData(int32_t sample_rate,
                     int32_t channels,
                     size_t bytes,
                     const void* samples);
  // Capture after the user's effects.
  void OnCaptureProcessed(const AudioFrame& frame);
  // Adds |bytes| (1..25600) of monitored voice to |playout|.
  void OnPlayoutRequest(int32_t sample_rate,
                        int32_t channels,
                        size_t bytes,
                        int16_t* playout);

  // ConfigObserver, on "nuvela_main":
  void OnConfigChanged(const std::string& key) override;

  // Bytes in the loop buffer (tests).
  uint32_t buffered_bytes();

 private:
  // A capture point's conversion to the playout format; used by one capture
  // call at a time, outside the locks.
  struct CaptureScratch {
    std::unique_ptr<PcmFormatConverter> converter;
    AudioFrame in;
    AudioFrame out;
  };

  // Under the loop lock.
  void LoadConfigLocked();
  void ClearLocked();
  int32_t BufferedMsLocked() const;
  // The capture side.
  void Push(CaptureScratch* scratch,
            int32_t sample_rate,
            int32_t channels,
            size_t bytes,
            const void* samples);
  // Under the playout lock.
  void RunFiltersLocked(AudioFrame* frame);
  void UpdateStatisticsLocked(int32_t buffered_ms);

  static int64_t PackFormat(int32_t sample_rate, int32_t channels) {
    return (static_cast<int64_t>(sample_rate) << 32) |
           static_cast<uint32_t>(channels);
  }

  // The hand-over between the capture and the playout side: the fields
  // down to buffer_.
  CountingMutex loop_mutex_;
  bool enabled_ = false;
  bool primed_ = false;
  bool config_loaded_ = false;
  base::TimeTicks start_time_;
  int32_t capture_rate_ = 48000;
  int32_t capture_channels_ = 2;
  int32_t playout_rate_ = 48000;
  int32_t playout_channels_ = 2;
  RingBufferHolder buffer_;
  // Copies the capture side reads without the lock: whether captured audio
  // is taken (enabled and primed), and the playout format it is converted
  // to (PackFormat).
  std::atomic<bool> accepting_{false};
  std::atomic<int64_t> playout_format_{PackFormat(48000, 2)};

  std::atomic<int32_t> include_effects_{0};
  CaptureScratch raw_capture_;
  CaptureScratch processed_capture_;

  // The playout side's processing: the fields down to back_converter_.
  CountingMutex playout_mutex_;
  std::unique_ptr<AudioFrame> playout_frame_;
  const std::unique_ptr<VolumeProcessor> volume_;
  FrequencyLimiter statistics_limiter_;
  int32_t min_ms_;
  int32_t max_ms_ = 0;
  int64_t sum_ms_ = 0;
  int64_t count_ = 0;
  std::map<int32_t, std::shared_ptr<AudioFilter>> filters_;
  std::unique_ptr<PcmFormatConverter> filter_converter_;
  std::unique_ptr<PcmFormatConverter> back_converter_;
  AudioFrame filter_frame_;

  const std::weak_ptr<EarMonitoringObserver> observer_;
  const base::TickClock* const clock_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_EAR_MONITORING_H_
