/*
 * Keeps running totals of synthesis speed and turns them into an average and a 99th percentile.
 * RecordSlice converts a slice's sample count to a duration, adds its times to the totals and puts
 * that duration into the histogram bucket of its rtf. Snapshot copies the totals under the lock
 * and derives the figures from the copy. Long slices thus weigh more than short ones in both
 * results.
 */
#include "sdk/voxcore/tts/offline/rtf_statistics.h"

#include <algorithm>
#include <cmath>

namespace voxcore {
namespace offline {

namespace {

constexpr int64_t kSlowLogIntervalUs = 10 * 1000 * 1000;

// Counts a negative time as 0, so that one bad timing cannot reduce the totals.
int64_t NonNegative(int64_t v) {
  return v < 0 ? 0 : v;
}

// Totals saturate rather than wrap: a wrapped total would turn the averages
// negative.
void Add(int64_t* total, int64_t v) {
  if (__builtin_add_overflow(*total, v, total))
    *total = INT64_MAX;
}

}  // namespace

RtfStatistics::RtfStatistics() = default;
RtfStatistics::~RtfStatistics() = default;

void RtfStatistics::CountRequest() {
  base::AutoLock hold(lock_);
  ++totals_.requests;
}

void RtfStatistics::CountFailedSlice() {
  base::AutoLock hold(lock_);
  ++totals_.slices;
  ++totals_.failed;
}

RtfSliceRecord RtfStatistics::RecordSlice(const OfflineTtsTimings& timings,
                                          int32_t sample_rate,
                                          int32_t channels) {
  base::AutoLock hold(lock_);
  ++totals_.slices;
  RtfSliceRecord record;
  // The slice is already counted above, but the record stays invalid and no total changes.
  if (channels < 1 || sample_rate < 1 || timings.samples < 1)
    return record;
  // Samples count across channels, so 16000 samples at 16000 Hz in stereo last 500000 us. Working
  // in double avoids overflow in the product.
  double d = static_cast<double>(timings.samples) * 1000000.0 /
             (static_cast<double>(sample_rate) * channels);
  if (!std::isfinite(d) || d <= 0 || d > 9223372036854775808.0)
    return record;
  double rounded = std::round(d);
  // 2^63 itself does not fit; the largest representable value below it does.
  int64_t audio_us = rounded >= 9223372036854775808.0
                         ? INT64_MAX
                         : std::max<int64_t>(1, static_cast<int64_t>(rounded));
  double rtf = static_cast<double>(NonNegative(timings.total_us)) /
               static_cast<double>(audio_us);
  record.valid = true;
  record.slow = rtf > 1;
  record.rtf = rtf;
  record.audio_us = audio_us;

  Add(&totals_.audio_us, audio_us);
  Add(&totals_.frontend_us, NonNegative(timings.frontend_us));
  Add(&totals_.inference_us, NonNegative(timings.inference_us));
  Add(&totals_.network_us, NonNegative(timings.network_us));
  Add(&totals_.total_us, NonNegative(timings.total_us));
  if (rtf > totals_.max_rtf)
    totals_.max_rtf = rtf;
  if (record.slow) {
    ++totals_.rtf_over_1_count;
    Add(&totals_.rtf_over_1_audio_us, audio_us);
  }
  // The last bucket is for an rtf of 10 and more. Below that, 0.5 goes to bucket 50, and the min
  // keeps a quotient rounded up to 1000 in bucket 999.
  int bucket = kRtfBucketCount - 1;
  if (rtf < 10) {
    double index = rtf / 0.01;
    bucket = std::min(kRtfBucketCount - 2, static_cast<int>(index));
  }
  Add(&totals_.buckets[bucket], audio_us);
  return record;
}

RtfSnapshot RtfStatistics::Snapshot() const {
  RtfSnapshot snapshot;
  {
    base::AutoLock hold(lock_);
    snapshot = totals_;
  }
  snapshot.avg_rtf = 0;
  snapshot.p99_rtf = 0;
  snapshot.avg_level = kRtfLevelUnknown;
  snapshot.p99_level = kRtfLevelUnknown;
  const int64_t total = snapshot.audio_us;
  if (total <= 0)
    return snapshot;
  snapshot.avg_rtf =
      static_cast<double>(snapshot.total_us) / static_cast<double>(total);
  snapshot.avg_level = RtfLevelFor(snapshot.avg_rtf);
  // The total less a hundredth, rounded up in integers: for 250 it is 250 - 2 = 248.
  const uint64_t target =
      static_cast<uint64_t>(total) - static_cast<uint64_t>(total / 100);
  // Unsigned, since the sum before each addition is below the target and one more bucket then
  // still fits.
  uint64_t sum = 0;
  for (int i = 0; i < kRtfBucketCount; ++i) {
    sum += static_cast<uint64_t>(snapshot.buckets[i]);
    if (sum >= target) {
      // Takes the middle of the bucket but no more than the largest rtf seen: a lone slice at 0.5
      // gives min(0.5, 0.505) = 0.5. The open last bucket has no middle.
      snapshot.p99_rtf = i == kRtfBucketCount - 1
                             ? snapshot.max_rtf
                             : std::min(snapshot.max_rtf, (i + 0.5) * 0.01);
      break;
    }
  }
  snapshot.p99_level = RtfLevelFor(snapshot.p99_rtf);
  return snapshot;
}

int32_t RtfLevelFor(double rtf) {
  if (rtf < 0.9)
    return kRtfLevelGood;
  if (rtf < 1.0)
    return kRtfLevelMedium;
  if (rtf < 1.3)
    return kRtfLevelPoor;
  return kRtfLevelVeryPoor;
}

const char* RtfLevelName(int32_t level) {
  switch (level) {
    case kRtfLevelGood:
      return "good";
    case kRtfLevelMedium:
      return "medium";
    case kRtfLevelPoor:
      return "poor";
    case kRtfLevelVeryPoor:
      return "very_poor";
    default:
      return "unknown";
  }
}

bool SlowLogThrottle(base::TimeTicks* last_log,
                     bool slow,
                     base::TimeTicks now) {
  if (!slow)
    return false;
  // Measured from the last line logged, so suppressed slices do not prolong the pause.
  if (!last_log->is_null() &&
      (now - *last_log).InMicroseconds() < kSlowLogIntervalUs)
    return false;
  *last_log = now;
  return true;
}

}  // namespace offline
}  // namespace voxcore
