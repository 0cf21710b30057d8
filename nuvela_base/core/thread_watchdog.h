// ThreadWatchdog: every two seconds, on the thread manager's
// "thread_watchdog" thread, checks one worker's task statistics against six
// thresholds and reports each crossing, either way, to the thread manager as
// an exception that occurs or recovers. Reports are held back while the
// device itself looks hung (the watchdog's own ticks come late) or busy (CPU
// above 94 %), so that a slow system does not blame one thread.
//
//   auto watchdog = std::make_shared<nuvela::ThreadWatchdog>(
//       manager, watchdog_queue, stats, nuvela::ThreadWatchdogConfig());
//   watchdog->SetQueue(worker_queue);
//   watchdog->Start();   // OnTick every 2 s on the watchdog queue
//
// No report is made during the first three ticks (about six seconds) after
// start, nor for three ticks after one that came more than 3999 ms after the
// previous, nor until the CPU was calm for two ticks in a row. A crossing
// held back is reported once reports are allowed and the state still
// differs.
//
// Threading: Start and Stop may be called from any thread; OnTick and all
// state belong to the watchdog thread. The observer is called there.
#ifndef NUVELA_BASE_CORE_THREAD_WATCHDOG_H_
#define NUVELA_BASE_CORE_THREAD_WATCHDOG_H_

#include <stdint.h>

#include <functional>
#include <memory>

#include "base/location.h"
#include "base/time/time.h"

namespace base {
class BaseRepeatingTimer;
class TickClock;
}  // namespace base

namespace nuvela {

class DispatchQueue;
class TaskStats;

// Exception kinds, as bits.
enum ThreadExceptionKind : int32_t {
  kExceptionUnknown = 0,
  kExceptionAnr = 1,
  kExceptionLoadRate = 2,
  kExceptionAvgTaskDelay = 16,
  kExceptionMaxTaskCost = 32,
  kExceptionAvgTaskCost = 64,
  kExceptionMaxTaskDelay = 128,
};

// Thresholds; rates in percent, times in ms.
struct ThreadWatchdogConfig {
  int32_t load_rate_threshold = 80;
  int32_t anr_threshold = 5000;
  int32_t avg_delay_threshold = 10;
  int32_t max_delay_threshold = 1000;
  int32_t avg_cost_threshold = 50;
  int32_t max_cost_threshold = 1000;
};

// What accompanies an occurrence: the figure and where the task came from.
struct ExceptionInfo {
  uint32_t value = 0;
  base::Location location;
};

// Hears the watchdogs' reports, on the watchdog thread.
class ThreadExceptionObserver {
 public:
  virtual ~ThreadExceptionObserver() = default;
  virtual void OnExceptionOccurs(int32_t kind,
                                 DispatchQueue* queue,
                                 const ExceptionInfo& info) = 0;
  virtual void OnExceptionRecovered(int32_t kind, DispatchQueue* queue) = 0;
};

// The interval of the ticks.
inline constexpr base::TimeDelta kWatchdogInterval =
    base::TimeDelta::FromMicroseconds(2000000);

class ThreadWatchdog : public std::enable_shared_from_this<ThreadWatchdog> {
 public:
  // The device's busy share, 0.0 … 1.0.
  using CpuFigure = std::function<float()>;

  // |observer| must outlive the watchdog; |clock| (not owned, null for the
  // default) and |cpu_figure| (empty for SystemInfo's) serve tests.
  ThreadWatchdog(ThreadExceptionObserver* observer,
                 std::shared_ptr<DispatchQueue> watchdog_queue,
                 std::shared_ptr<TaskStats> stats,
                 const ThreadWatchdogConfig& config,
                 const base::TickClock* clock = nullptr,
                 CpuFigure cpu_figure = CpuFigure());
  ThreadWatchdog(const ThreadWatchdog&) = delete;
  ThreadWatchdog& operator=(const ThreadWatchdog&) = delete;
  ~ThreadWatchdog();

  // The queue reported as the affected one.
  void SetQueue(DispatchQueue* queue) { queue_ = queue; }
  // Starts the 2 s timer on the watchdog thread.
  void Start();
  // Stops and destroys the timer on the watchdog thread.
  void Stop();

  // One check of every threshold. On the watchdog thread (or a test's).
  void OnTick();

  bool can_notify() const { return can_notify_; }

 private:
  enum Check { kLoad, kAnr, kAvgDelay, kMaxDelay, kAvgCost, kMaxCost, kChecks };

  void Report(Check check, int32_t kind, bool exceeded, ExceptionInfo info);
  void StartOnQueue();

  ThreadExceptionObserver* const observer_;
  const ThreadWatchdogConfig config_;
  const std::shared_ptr<DispatchQueue> watchdog_queue_;
  const std::shared_ptr<TaskStats> stats_;
  DispatchQueue* queue_ = nullptr;
  std::unique_ptr<base::BaseRepeatingTimer> timer_;
  bool exceeded_[kChecks] = {};
  int64_t last_tick_ = 0;
  int32_t on_time_ticks_ = 0;
  int32_t calm_cpu_ticks_ = 0;
  bool can_notify_ = false;
  const base::TickClock* const clock_;
  const CpuFigure cpu_figure_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_THREAD_WATCHDOG_H_
