// RtfStatistics: real-time-factor statistics of the offline synthesis
// service. The rtf of a slice is its processing time over the duration of
// the audio it produced; the service records each slice and derives the
// average and 99th-percentile rtf, and their quality levels, from a
// histogram of rtf weighted by audio duration.
//
//   RtfStatistics stats;
//   stats.CountRequest();
//   OfflineTtsTimings t;
//   t.total_us = 500000;
//   t.samples = 16000;
//   RtfSliceRecord r = stats.RecordSlice(t, 16000, 1);  // rtf 0.5, 1 s
//   RtfSnapshot s = stats.Snapshot();  // avg_rtf 0.5, p99_rtf 0.5, level 1
//
// Times are microseconds; durations of audio are whole microseconds, rounded
// half away from zero and at least 1.
//
// Threading: every method may be called on any thread; one mutex guards the
// whole block, so a snapshot is one consistent copy.
#ifndef SDK_VOXCORE_TTS_OFFLINE_RTF_STATISTICS_H_
#define SDK_VOXCORE_TTS_OFFLINE_RTF_STATISTICS_H_

#include <stdint.h>

#include <array>

#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace voxcore {
namespace offline {

// Timings of one synthesis call; all times steady-clock microseconds.
struct OfflineTtsTimings {
  // Text normalisation, segmentation and the front end of every group.
  int64_t frontend_us = 0;
  // Pause-repair preflight plus synthesis, post-processing and conversion.
  int64_t inference_us = 0;
  // Time inside the network runtime, as the synthesizer reports it.
  int64_t network_us = 0;
  // Wall time of the whole call.
  int64_t total_us = 0;
  // int16 samples produced.
  int64_t samples = 0;
  // Groups that contributed samples.
  int64_t groups = 0;
};

// The result of recording one slice.
struct RtfSliceRecord {
  // The slice had audio and entered the totals.
  bool valid = false;
  // rtf above 1.
  bool slow = false;
  double rtf = 0;
  int64_t audio_us = 0;
};

// Buckets of 0.01 rtf each for [0, 10), and one for 10 and more.
constexpr int kRtfBucketCount = 1001;

// Quality levels of an rtf value.
enum RtfLevel : int32_t {
  kRtfLevelUnknown = 0,   // no audio recorded
  kRtfLevelGood = 1,      // below 0.9
  kRtfLevelMedium = 2,    // below 1.0
  kRtfLevelPoor = 3,      // below 1.3
  kRtfLevelVeryPoor = 4,  // 1.3 and more
};

// A copy of all counters and totals, with the derived figures.
struct RtfSnapshot {
  uint64_t requests = 0;
  uint64_t slices = 0;
  uint64_t failed = 0;
  uint64_t rtf_over_1_count = 0;
  int64_t rtf_over_1_audio_us = 0;
  double max_rtf = 0;
  int64_t audio_us = 0;
  int64_t frontend_us = 0;
  int64_t inference_us = 0;
  int64_t network_us = 0;
  int64_t total_us = 0;
  std::array<int64_t, kRtfBucketCount> buckets{};
  double avg_rtf = 0;
  double p99_rtf = 0;
  int32_t avg_level = kRtfLevelUnknown;
  int32_t p99_level = kRtfLevelUnknown;
};

// What the service reports.
struct RtfSummary {
  double avg_rtf = 0;
  double p99_rtf = 0;
  int32_t avg_level = kRtfLevelUnknown;
  int32_t p99_level = kRtfLevelUnknown;
};

// Counters, totals and the rtf histogram of one service.
class RtfStatistics {
 public:
  RtfStatistics();
  RtfStatistics(const RtfStatistics&) = delete;
  RtfStatistics& operator=(const RtfStatistics&) = delete;
  ~RtfStatistics();

  // One request accepted for synthesis.
  void CountRequest();
  // One slice whose synthesis failed: counted, never in the audio totals.
  void CountFailedSlice();
  // Counts one slice; a slice with no samples, or a non-positive rate or
  // channel count, is counted only in |slices|.
  RtfSliceRecord RecordSlice(const OfflineTtsTimings& timings,
                             int32_t sample_rate,
                             int32_t channels);
  RtfSnapshot Snapshot() const;

 private:
  mutable base::Lock lock_;
  RtfSnapshot totals_;  // derived fields unused here
};

// The level of an rtf value (1 to 4).
int32_t RtfLevelFor(double rtf);
// "unknown", "good", "medium", "poor", "very_poor"; "unknown" out of range.
const char* RtfLevelName(int32_t level);

// Once at most per 10 s: true for a slow slice when no log was made yet
// (|*last_log| null) or the previous one is at least 10 s old; it then
// stores |now| in |*last_log|.
bool SlowLogThrottle(base::TimeTicks* last_log, bool slow, base::TimeTicks now);

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_RTF_STATISTICS_H_
