// AudioTrackHealthMonitor: a track's own image of its cache. It measures how
// long frames wait between writing and reading, counts hunger (reads that
// found nothing) and overflow (frames pushed out by the cache limit), and
// logs a health report at most every 10 s while the track is unhealthy, and
// once more when destroyed.
//
//   AudioTrackHealthMonitor monitor(kExternalPlayout, "tts");
//   monitor.OnFrameWritten(frame);      // 20 ms cached
//   monitor.OnFrameRead(nullptr, 20);   // hunger: counter -1, state 0
//
// Threading: not locked; its track calls it under the track's lock.
#ifndef AUDIO_ENGINE2_AUDIO_TRACK_HEALTH_MONITOR_H_
#define AUDIO_ENGINE2_AUDIO_TRACK_HEALTH_MONITOR_H_

#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "audio/common/audio_frame.h"
#include "base/time/time.h"
#include "nuvela_base/core/frequency_limiter.h"

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

class AudioTrackHealthMonitor {
 public:
  enum State : int32_t { kHunger = 0, kNormal = 1, kOverflow = 2 };
  static constexpr int32_t kReportIntervalMs = 10000;

  // |clock| (null: the default clock) must outlive the monitor.
  AudioTrackHealthMonitor(int32_t type,
                          const std::string& id,
                          const base::TickClock* clock = nullptr);
  AudioTrackHealthMonitor(const AudioTrackHealthMonitor&) = delete;
  AudioTrackHealthMonitor& operator=(const AudioTrackHealthMonitor&) = delete;
  // Logs the report.
  ~AudioTrackHealthMonitor();

  void SetMaxCacheMs(int32_t ms) { max_cache_ms_ = ms; }
  void SetMinCacheMs(int32_t ms) { min_cache_ms_ = ms; }
  void OnFrameWritten(const std::shared_ptr<AudioFrame>& frame);
  // |frame| null: a hunger read of |duration_ms|.
  void OnFrameRead(const std::shared_ptr<AudioFrame>& frame,
                   int32_t duration_ms);
  // Forgets the cache; totals, maxima and the abnormal count stay.
  void Reset();

  // The report line's text.
  std::string Report() const;

  int32_t state() const { return state_; }
  int32_t health() const { return health_; }
  int32_t cache_ms() const { return cache_ms_; }
  int32_t total_work_ms() const { return total_work_ms_; }
  int32_t total_hunger_ms() const { return total_hunger_ms_; }
  int32_t max_hunger_ms() const { return max_hunger_ms_; }
  int32_t total_overflow_ms() const { return total_overflow_ms_; }
  int32_t max_overflow_ms() const { return max_overflow_ms_; }
  int32_t max_read_delay_ms() const { return max_read_delay_ms_; }
  int32_t abnormal_read_delays() const { return abnormal_read_delays_; }

 private:
  base::TimeTicks Now() const;
  void ReturnToNormal();
  void CountOverflow(int32_t ms);
  void CheckHealth();

  const std::string id_;
  const int32_t type_;
  int32_t state_ = kNormal;
  bool first_frame_ = false;
  int32_t health_ = 0;
  int32_t max_cache_ms_ = 2000;
  int32_t min_cache_ms_ = 0;
  int32_t cache_ms_ = 0;
  int32_t abnormal_read_delays_ = 0;
  int32_t streak_ms_ = 0;
  int32_t total_work_ms_ = 0;
  int32_t max_hunger_ms_ = 0;
  int32_t total_hunger_ms_ = 0;
  int32_t max_overflow_ms_ = 0;
  int32_t total_overflow_ms_ = 0;
  int32_t max_read_delay_ms_ = 0;
  FrequencyLimiter report_limiter_;
  const base::TickClock* clock_;
  std::deque<std::pair<std::shared_ptr<AudioFrame>, base::TimeTicks>> pending_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_TRACK_HEALTH_MONITOR_H_
