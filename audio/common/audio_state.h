// The audio state stores: two process-wide records of the engine's current
// figures (device health, track counts, levels, the DSP in use, processing
// time) that components write as they run and others read without knowing
// the writer.
//
//   nuvela::GetAudioCaptureState()->capture_level.Set(4500);
//   nuvela::GetAudioCaptureState()->capture_level.Get(0);       // 4500
//   nuvela::GetAudioPlayoutState()->playout_level.Set(3);       // maximum
//   nuvela::GetAudioPlayoutState()->playout_level.Set(7);       //  over 2 s
//   nuvela::GetAudioPlayoutState()->playout_level.Get(-1);      // -1 until the
//                                                               // window ends, then 7
//
// A value is either published as written or summarised over 2-second
// windows (average or maximum) by a collector. Windows are closed by the
// status centre's data-processing timer ("nuvela_main"); before the first
// window closes a summarised value reads as the caller's default.
//
// Threading: every operation may be called from any thread. A store has one
// reader-writer lock for all its values; a collector has its own mutex and
// closes its windows on the timer's queue.
#ifndef AUDIO_COMMON_AUDIO_STATE_H_
#define AUDIO_COMMON_AUDIO_STATE_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "nuvela_base/statistics/status_center_data_processing_timer.h"

namespace nuvela {

// How a collector summarises a window.
enum class AudioStateSummary {
  kAverage,  // sum / count, integer division
  kMaximum,  // the largest value, never below 0
};

// Length of a summary window.
inline constexpr int32_t kAudioStateWindowMs = 2000;

// Folds the values of one window of one value.
class AudioStateCollector : public StatusCenterDataProcessingListener,
                            public std::enable_shared_from_this<
                                AudioStateCollector> {
 public:
  // |timer| (null: the process-wide one) must outlive the collector.
  AudioStateCollector(AudioStateSummary summary,
                      StatusCenterDataProcessingTimer* timer);
  AudioStateCollector(const AudioStateCollector&) = delete;
  AudioStateCollector& operator=(const AudioStateCollector&) = delete;
  ~AudioStateCollector() override;

  // Folds |value| into the open window; the first value registers the
  // collector with the timer.
  void Add(int32_t value);
  // The result of the last closed window; none when it held no value.
  std::optional<int32_t> last_result() const;
  // Drops the last result and the open window.
  void Reset();
  // Closes the window: the last result becomes its summary (none for an
  // empty window) and a new window opens.
  void Flush();

  // StatusCenterDataProcessingListener:
  void ProcessData(int32_t period_ms) override;
  void PostProcessData(int32_t period_ms) override;

 private:
  const AudioStateSummary summary_;
  StatusCenterDataProcessingTimer* const timer_;
  mutable std::mutex mutex_;
  int32_t sum_ = 0;  // the average's sum, or the maximum
  int32_t count_ = 0;
  std::optional<int32_t> last_result_;
  bool registered_ = false;
};

// One value of a store.
class AudioStateValue {
 public:
  // |lock| is the store's; |collector| null publishes values as written.
  explicit AudioStateValue(std::shared_mutex* lock,
                           std::shared_ptr<AudioStateCollector> collector =
                               nullptr);
  AudioStateValue(const AudioStateValue&) = delete;
  AudioStateValue& operator=(const AudioStateValue&) = delete;

  void Set(int32_t value);
  // The value (or the last window's summary), else |default_value|.
  int32_t Get(int32_t default_value) const;
  std::optional<int32_t> GetOptional() const;
  // Forgets the value (and the collector's window and last result).
  void Reset();

 private:
  std::shared_mutex* const lock_;
  const std::shared_ptr<AudioStateCollector> collector_;
  std::optional<int32_t> value_;
};

// The playout side. Summaries use |timer| (null: the process-wide one).
class AudioPlayoutState {
 private:
  mutable std::shared_mutex lock_;  // first: the values point at it

 public:
  explicit AudioPlayoutState(StatusCenterDataProcessingTimer* timer = nullptr);
  AudioPlayoutState(const AudioPlayoutState&) = delete;
  AudioPlayoutState& operator=(const AudioPlayoutState&) = delete;

  // Summed playout processing ms of the last 2 s of audio.
  AudioStateValue playout_process_count;
  AudioStateValue player_health;        // average over 2 s
  AudioStateValue playout_track_count;  // maximum over 2 s
  AudioStateValue bgm_track_count;      // BgmSourcePlayout input tracks
  AudioStateValue playout_level;        // peak of the mix, maximum over 2 s
  AudioStateValue player_interrupted;   // 1 while interrupted
};

// The capture side.
class AudioCaptureState {
 private:
  mutable std::shared_mutex lock_;

 public:
  explicit AudioCaptureState(StatusCenterDataProcessingTimer* timer = nullptr);
  AudioCaptureState(const AudioCaptureState&) = delete;
  AudioCaptureState& operator=(const AudioCaptureState&) = delete;

  AudioStateValue capture_health;  // read with default 100
  AudioStateValue dsp_in_use;      // 0 custom 3A, 1 classic, 2 filter's DSP
  AudioStateValue recorder_health;
  AudioStateValue capture_level;        // raw peak, left or only channel
  AudioStateValue capture_level_right;  // raw peak, right channel
  // [0] the peak before the record filters, [1] after processing.
  AudioStateValue processed_capture_level[2];
  AudioStateValue loopback_health;
  AudioStateValue capture_device;        // 1 while a capture device runs
  AudioStateValue recorder_interrupted;  // 1 while interrupted
  // The 3A levels the audio-processing filter runs (120: the AI level).
  AudioStateValue aec_level;
  AudioStateValue ans_level;
  AudioStateValue agc_level;
  // The echo path delay in ms the filter measured (0 while AEC is off).
  AudioStateValue echo_delay;
  // Content statistics of the processed capture: the packed summary (high
  // and low 32 bits), the 95th percentiles of the non-VOIP and VOIP
  // histograms, and the last frame's speech level.
  AudioStateValue content_summary_high;
  AudioStateValue content_summary_low;
  AudioStateValue content_p95_non_voip;
  AudioStateValue content_p95_voip;
  AudioStateValue content_level;
};

// The stores of the empty key, made on first use.
std::shared_ptr<AudioPlayoutState> GetAudioPlayoutState();
std::shared_ptr<AudioCaptureState> GetAudioCaptureState();
// Drops the capture store from the registry: it ends with its last user and
// the next GetAudioCaptureState makes a new one.
void ReleaseAudioCaptureState();
// Stores made from now on summarise with |timer| (null: the process-wide
// one); tests use a timer on a manual queue. Drops both stores.
void SetAudioStateTimerForTesting(StatusCenterDataProcessingTimer* timer);

// Keep a weak reference to a store and fetch it again once it has gone.
class AudioPlayoutStateHolder {
 public:
  std::shared_ptr<AudioPlayoutState> Get();

 private:
  std::mutex mutex_;
  std::weak_ptr<AudioPlayoutState> state_;
};

class AudioCaptureStateHolder {
 public:
  std::shared_ptr<AudioCaptureState> Get();

 private:
  std::mutex mutex_;
  std::weak_ptr<AudioCaptureState> state_;
};

}  // namespace nuvela

#endif  // AUDIO_COMMON_AUDIO_STATE_H_
