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
// the capture thread, requests from the playout thread, the rest from
// control threads); one mutex serialises them. The observer and the
// filters are called on the playout thread with that mutex held.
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
  void LoadConfigLocked();
  void ClearLocked();
  void PushLocked(int32_t sample_rate,
                  int32_t channels,
                  size_t bytes,
                  const void* samples);
  void RunFiltersLocked(AudioFrame* frame);
  void UpdateStatisticsLocked(int32_t buffered_ms);
  int32_t BufferedMsLocked() const;

  std::mutex mutex_;
  bool enabled_ = false;
  bool primed_ = false;
  std::unique_ptr<AudioFrame> playout_frame_;
  const std::unique_ptr<VolumeProcessor> volume_;
  std::atomic<int32_t> include_effects_{0};
  FrequencyLimiter statistics_limiter_;
  int32_t min_ms_;
  int32_t max_ms_ = 0;
  int64_t sum_ms_ = 0;
  int64_t count_ = 0;
  bool config_loaded_ = false;
  const std::weak_ptr<EarMonitoringObserver> observer_;
  std::map<int32_t, std::shared_ptr<AudioFilter>> filters_;
  int32_t capture_rate_ = 48000;
  int32_t capture_channels_ = 2;
  int32_t playout_rate_ = 48000;
  int32_t playout_channels_ = 2;
  RingBufferHolder buffer_;
  std::unique_ptr<PcmFormatConverter> capture_converter_;
  AudioFrame capture_in_;
  AudioFrame capture_out_;
  std::unique_ptr<PcmFormatConverter> filter_converter_;
  std::unique_ptr<PcmFormatConverter> back_converter_;
  AudioFrame filter_frame_;
  base::TimeTicks start_time_;
  const base::TickClock* const clock_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_EAR_MONITORING_H_
