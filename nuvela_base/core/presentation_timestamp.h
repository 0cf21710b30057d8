// PresentationTimestamp: 32-bit millisecond timestamps for audio that run
// with the monotonic clock and keep increasing across restarts of the
// process, as long as the restart comes within 40 minutes of the last saved
// value. TimeCostChecker: a scope guard that logs a warning when its scope
// took longer than a threshold.
//
//   nuvela::PresentationTimestamp::GetInstance()->Initialize();  // start-up
//   uint32_t pts = nuvela::PresentationTimestamp::GetInstance()->Now();
//   // 1000 right after a first start; continues the last run's sequence
//   // (plus the wall-clock time since its last save) within 40 minutes
//
//   {
//     nuvela::TimeCostChecker check(__FILE__, __LINE__, __func__, 5000);
//     CallPlatform();
//   }  // 5210 ms later: "timeout, threshold(ms): 5000 cost(ms):5210"
//
// The pair "last_utc_time" (wall-clock ms since 1601) and "last_pts_time"
// is kept in the global key/value storage and rewritten on the low-priority
// thread whenever Now finds 600000 ms of timestamp time passed since the
// last save. Timestamps wrap after about 49.7 days.
//
// Threading: Now may be called from any thread, audio threads included; it
// takes no lock. Initialize runs once at start-up; later calls log a warning
// and change nothing. A checker lives on one thread's stack.
#ifndef NUVELA_BASE_CORE_PRESENTATION_TIMESTAMP_H_
#define NUVELA_BASE_CORE_PRESENTATION_TIMESTAMP_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace nuvela {

class DispatchQueue;
class KeyValueStorage;

class PresentationTimestamp {
 public:
  // The first timestamp of a sequence that does not continue an earlier one.
  static constexpr uint32_t kBaseTimestamp = 1000;
  // A save is due once this much timestamp time has passed since the last.
  static constexpr uint32_t kSaveIntervalMs = 600000;
  // A restart up to this long after the last save continues the sequence.
  static constexpr int64_t kContinuityUs = 2399999999;

  // The clocks read; tests give their own.
  struct Clock {
    base::TimeTicks (*ticks_now)() = &base::TimeTicks::Now;
    base::Time (*wall_now)() = &base::Time::Now;
  };

  // The process-wide generator, made on first use, never destroyed.
  static PresentationTimestamp* GetInstance();

  // A generator reading |clock| and saving on |save_queue| (null: the
  // low-priority queue, looked up at each save).
  PresentationTimestamp(Clock clock, std::shared_ptr<DispatchQueue> save_queue);
  PresentationTimestamp(const PresentationTimestamp&) = delete;
  PresentationTimestamp& operator=(const PresentationTimestamp&) = delete;
  ~PresentationTimestamp();

  // Sets the base from the global storage, once.
  void Initialize();
  // Initialize with |storage| in place of the global storage (null: none).
  void InitializeWithStorage(std::shared_ptr<KeyValueStorage> storage);

  // The current timestamp in ms. Before Initialize: the monotonic clock in
  // ms, and nothing is saved.
  uint32_t Now();

  // Writes (ts, wall-clock ms) unless a save of a timestamp less than
  // kSaveIntervalMs older than |ts| was already made.
  void Save(uint32_t ts, uint64_t wall_ms);

 private:
  const Clock clock_;
  const std::shared_ptr<DispatchQueue> save_queue_;
  base::Lock lock_;
  // Written once, under |lock_|, before Now's callers rely on it; atomics
  // so that early readers on other threads see a value, never a tear.
  std::shared_ptr<KeyValueStorage> storage_;
  std::atomic<bool> has_storage_{false};
  std::atomic<uint32_t> base_timestamp_{0};
  std::atomic<int64_t> base_ticks_us_{0};
  std::atomic<uint32_t> last_saved_{0};
};

class TimeCostChecker {
 public:
  // Records the arguments and the monotonic time. |file| and |function| must
  // outlive the checker (string literals).
  TimeCostChecker(const char* file,
                  int32_t line,
                  const char* function,
                  int64_t threshold_ms);
  TimeCostChecker(const TimeCostChecker&) = delete;
  TimeCostChecker& operator=(const TimeCostChecker&) = delete;
  // Logs a warning at the recorded site when more than the threshold passed.
  ~TimeCostChecker();

  // The check the destructor makes, with the elapsed time given.
  static void Report(const char* file,
                     int32_t line,
                     const char* function,
                     int64_t threshold_ms,
                     int64_t elapsed_ms);

 private:
  const char* file_;
  int32_t line_;
  const char* function_;
  int64_t threshold_ms_;
  base::TimeTicks start_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_PRESENTATION_TIMESTAMP_H_
