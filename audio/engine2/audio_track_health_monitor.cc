/*
 * Mirrors a track's cache from the write and read events it is told of, without looking at the
 * track itself. Writes queue frames with their time; reads and overflow take them from the front,
 * which yields the delays and the cached ms. Both events move a three-way state between normal,
 * hunger and overflow, and end in a health check that may log the report. Totals and maxima last
 * as long as the monitor, while the health counter and the streak start afresh at each return to
 * normal.
 */
#include "audio/engine2/audio_track_health_monitor.h"

#include <algorithm>

#include "audio/common/audio_log_tags.h"
#include "audio/engine2/audio_track.h"
#include "base/time/tick_clock.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {

AudioTrackHealthMonitor::AudioTrackHealthMonitor(int32_t type,
                                                 const std::string& id,
                                                 const base::TickClock* clock)
    : id_(id),
      type_(type),
      report_limiter_(kReportIntervalMs, clock),
      clock_(clock) {}

AudioTrackHealthMonitor::~AudioTrackHealthMonitor() {
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioTrackLogTag, "%s",
                 Report().c_str());
}

base::TimeTicks AudioTrackHealthMonitor::Now() const {
  return clock_ ? clock_->NowTicks() : base::TimeTicks::Now();
}

void AudioTrackHealthMonitor::ReturnToNormal() {
  // The early return is enough: health_ and streak_ms_ change only together with a move to hunger
  // or overflow, so in the normal state both are already 0.
  if (state_ == kNormal)
    return;
  state_ = kNormal;
  health_ = 0;
  streak_ms_ = 0;
}

void AudioTrackHealthMonitor::CountOverflow(int32_t ms) {
  total_overflow_ms_ += ms;
  ++health_;
  // A streak grows only while the state stays the same. Two dropped 20 ms frames in a row give a
  // streak of 40 and add 2 to health_.
  if (state_ == kOverflow) {
    streak_ms_ += ms;
  } else {
    streak_ms_ = ms;
    state_ = kOverflow;
  }
  max_overflow_ms_ = std::max(max_overflow_ms_, streak_ms_);
}

void AudioTrackHealthMonitor::OnFrameWritten(
    const std::shared_ptr<AudioFrame>& frame) {
  if (!frame)
    return;
  first_frame_ = true;
  pending_.emplace_back(frame, Now());
  cache_ms_ = static_cast<int32_t>(cache_ms_ + frame->DurationMs());
  if (max_cache_ms_ >= cache_ms_) {
    ReturnToNormal();
  } else {
    // Drops the oldest until the limit holds: with a limit of 2000, a 20 ms write at 2000 makes
    // 2020 and drops one 20 ms frame. Dropped time also counts as work.
    while (cache_ms_ > max_cache_ms_ && !pending_.empty()) {
      int32_t d = static_cast<int32_t>(pending_.front().first->DurationMs());
      total_work_ms_ += d;
      cache_ms_ -= d;
      pending_.pop_front();
      CountOverflow(d);
    }
  }
  CheckHealth();
}

void AudioTrackHealthMonitor::OnFrameRead(
    const std::shared_ptr<AudioFrame>& frame,
    int32_t duration_ms) {
  total_work_ms_ += duration_ms;
  if (frame) {
    cache_ms_ = static_cast<int32_t>(cache_ms_ - frame->DurationMs());
    ReturnToNormal();
    if (!pending_.empty()) {
      int32_t delay = static_cast<int32_t>(
          (Now() - pending_.front().second).InMilliseconds());
      // Frames are expected to wait for the minimum cache, so the threshold moves with it: with a
      // minimum of 100, a delay counts from 160 ms.
      if (delay >= min_cache_ms_ + 60)
        ++abnormal_read_delays_;
      max_read_delay_ms_ = std::max(max_read_delay_ms_, delay);
      pending_.pop_front();
    }
  } else {
    total_hunger_ms_ += duration_ms;
    // Three empty 20 ms reads in a row give health -3 and a streak of 60. A write within the limit
    // ends the streak.
    --health_;
    if (state_ != kHunger) {
      streak_ms_ = duration_ms;
      state_ = kHunger;
    } else {
      streak_ms_ += duration_ms;
    }
    max_hunger_ms_ = std::max(max_hunger_ms_, streak_ms_);
  }
  CheckHealth();
}

void AudioTrackHealthMonitor::Reset() {
  pending_.clear();
  cache_ms_ = 0;
  first_frame_ = false;
  ReturnToNormal();
}

void AudioTrackHealthMonitor::CheckHealth() {
  // The abnormal count is not cleared, so a single late read keeps reports coming for the
  // monitor's lifetime. The limiter is asked only when unhealthy, so healthy calls don't use up
  // its interval.
  const bool healthy = state_ == kNormal && abnormal_read_delays_ <= 0;
  if (!healthy && report_limiter_.Allow()) {
    LogPrintTagged(0, __FILE__, __LINE__, &kAudioTrackLogTag, "%s",
                   Report().c_str());
  }
}

std::string AudioTrackHealthMonitor::Report() const {
  return "AudioTrack(" + AudioTrackTypeToString(type_) + ") track id(" + id_ +
         ") track health:" + std::to_string(health_) +
         ", total work duration(ms):" + std::to_string(total_work_ms_) +
         ", total hunger duration(ms):" + std::to_string(total_hunger_ms_) +
         ", max hunger duration(ms):" + std::to_string(max_hunger_ms_) +
         ", total overflow duration(ms):" + std::to_string(total_overflow_ms_) +
         ", max overflow duration(ms):" + std::to_string(max_overflow_ms_) +
         ", max cache size(ms):" + std::to_string(max_cache_ms_) +
         ", max frame read delay(ms):" + std::to_string(max_read_delay_ms_) +
         ", current cache size(ms):" + std::to_string(cache_ms_) +
         ", abnormal frame read delay counts:" +
         std::to_string(abnormal_read_delays_);
}

}  // namespace nuvela
