/*
 * Turns the monotonic clock into a 32-bit millisecond sequence: initialization fixes a base and
 * the tick count it belongs to, and Now adds the milliseconds since then. The base comes from a
 * stored pair of wall-clock time and timestamp, so a quick restart carries on from the last run.
 * Now posts a save when one is due, and Save decides again whether to write. A separate scope
 * timer logs slow calls under the caller's file and line.
 */
#include "nuvela_base/core/presentation_timestamp.h"

#include <limits>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"

namespace nuvela {

namespace {

constexpr char kLastUtcTimeKey[] = "last_utc_time";
constexpr char kLastPtsTimeKey[] = "last_pts_time";

// Compares with the limit divided by factor, so an overflowing product is never formed. factor
// must be positive; with 1000, a value of 9223372036854776 already returns the maximum.
int64_t SaturatingMultiply(int64_t value, int64_t factor) {
  if (value > std::numeric_limits<int64_t>::max() / factor)
    return std::numeric_limits<int64_t>::max();
  if (value < std::numeric_limits<int64_t>::min() / factor)
    return std::numeric_limits<int64_t>::min();
  return value * factor;
}

}  // namespace

PresentationTimestamp* PresentationTimestamp::GetInstance() {
  static PresentationTimestamp* const instance =
      new PresentationTimestamp(Clock(), nullptr);
  return instance;
}

PresentationTimestamp::PresentationTimestamp(
    Clock clock,
    std::shared_ptr<DispatchQueue> save_queue)
    : clock_(clock), save_queue_(std::move(save_queue)) {}

PresentationTimestamp::~PresentationTimestamp() = default;

void PresentationTimestamp::Initialize() {
  InitializeWithStorage(GetKeyValueStorage(kGlobalStorageDomain));
}

void PresentationTimestamp::InitializeWithStorage(
    std::shared_ptr<KeyValueStorage> storage) {
  base::AutoLock lock(lock_);
  // A non-zero base doubles as the initialized flag, which works because each path below stores at
  // least 1000.
  if (base_timestamp_.load() != 0) {
    LOG(WARNING) << "PTS generator has been Initialized";
    return;
  }
  storage_ = std::move(storage);
  const base::TimeTicks ticks = clock_.ticks_now();
  const int64_t now_us = clock_.wall_now().ToInternalValue();

  uint32_t last_pts = 0;
  // With no saved time this stays the wall time since 1601, far past kContinuityUs, so the base is
  // 1000.
  int64_t elapsed_us = now_us;
  if (storage_) {
    KeyValueStorage::Uint64Result utc = storage_->GetUint64(kLastUtcTimeKey);
    KeyValueStorage::Uint32Result pts = storage_->GetUint32(kLastPtsTimeKey);
    if (pts.found)
      last_pts = pts.value;
    if (utc.found) {
      const int64_t saved_us = SaturatingMultiply(
          static_cast<int64_t>(std::min<uint64_t>(
              utc.value, std::numeric_limits<int64_t>::max())),
          1000);
      elapsed_us = base::TimeDelta::SaturatingSub(now_us, saved_us);
    }
  }

  uint32_t base = kBaseTimestamp;
  if (elapsed_us < 0) {
    LOG(WARNING) << "UTC time wrap around";
  } else if (elapsed_us <= kContinuityUs) {
    // 50000 saved 60 s ago gives 50000 + 60000 = 110000; a sum of 300 is lifted to 1000 below.
    base = last_pts + static_cast<uint32_t>(elapsed_us / 1000);
    if (base <= kBaseTimestamp)
      base = kBaseTimestamp;
  }
  base_ticks_us_.store(ticks.ToInternalValue());
  base_timestamp_.store(base);
  // Raised after storage_ is set, so a Now that reads true posts a Save that finds the pointer.
  has_storage_.store(storage_ != nullptr);
  if (storage_)
    Save(base, static_cast<uint64_t>(now_us / 1000));
}

uint32_t PresentationTimestamp::Now() {
  const int64_t since_base_us =
      clock_.ticks_now().ToInternalValue() - base_ticks_us_.load();
  const uint32_t ts =
      base_timestamp_.load() + static_cast<uint32_t>(since_base_us / 1000);
  // last_saved_ moves only when a Save runs, so until then each call here posts another task and
  // Save drops the surplus.
  if (ts >= last_saved_.load() + kSaveIntervalMs && has_storage_.load()) {
    // Read here rather than in Save, so the pair describes one moment however late the task runs.
    const uint64_t wall_ms =
        static_cast<uint64_t>(clock_.wall_now().ToInternalValue() / 1000);
    std::shared_ptr<DispatchQueue> queue =
        save_queue_ ? save_queue_ : GetLowPriorityDispatchQueue();
    // The generators in use are never destroyed, so |this| stays valid.
    queue->RunOrPostTask(FROM_HERE,
                         base::BindOnce(&PresentationTimestamp::Save,
                                        base::Unretained(this), ts, wall_ms));
  }
  return ts;
}

void PresentationTimestamp::Save(uint32_t ts, uint64_t wall_ms) {
  const uint32_t last = last_saved_.load();
  // Once 601000 is saved, a queued 601001 is below 1201000 and is dropped; zero means nothing was
  // saved yet.
  if (last != 0 && ts < last + kSaveIntervalMs)
    return;
  last_saved_.store(ts);
  storage_->SetUint64(kLastUtcTimeKey, wall_ms);
  storage_->SetUint32(kLastPtsTimeKey, ts);
  storage_->Flush();
}

TimeCostChecker::TimeCostChecker(const char* file,
                                 int32_t line,
                                 const char* function,
                                 int64_t threshold_ms)
    : file_(file),
      line_(line),
      function_(function),
      threshold_ms_(threshold_ms),
      start_(base::TimeTicks::Now()) {}

TimeCostChecker::~TimeCostChecker() {
  Report(file_, line_, function_, threshold_ms_,
         (base::TimeTicks::Now() - start_).InMilliseconds());
}

void TimeCostChecker::Report(const char* file,
                             int32_t line,
                             const char* function,
                             int64_t threshold_ms,
                             int64_t elapsed_ms) {
  if (elapsed_ms <= threshold_ms)
    return;
  if (!base::ShouldCreateLogMessage(base::LOG_WARNING))
    return;
  // Built by hand because LOG would record this line instead of the caller's; hence the explicit
  // severity check above.
  base::LogMessage(file, line, function, base::LOG_WARNING).stream()
      << "timeout, threshold(ms): " << threshold_ms
      << " cost(ms):" << elapsed_ms;
}

}  // namespace nuvela
