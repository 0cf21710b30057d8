// TaskStats: what a worker thread measures of the tasks it runs — when each
// was posted, when it started, how long it ran — and the figures derived
// from that: the load rate over the last two seconds (by which the thread
// manager decides whether a worker takes one more user), the running tasks
// (by which the watchdog finds hung tasks) and period snapshots of cost and
// delay (for the watchdog and the statistics log).
//
//   auto stats = std::make_shared<nuvela::TaskStats>();
//   // the worker thread calls OnTaskWillRun / OnTaskDidRun around each task
//   stats->GetLoadRate();            // 0 … 100 percent of the last 2 s
//   stats->GetWatchdogSnapshot();    // figures since the previous snapshot
//
// All times are whole milliseconds of the stats' TickClock. A task's posted
// time is its delayed_run_time: a worker stamps immediate tasks with their
// post time there, and a delayed task carries its due time, so delay is the
// wait in the queue. Only outermost tasks are counted: a nested task's time
// is part of its outer task's cost.
//
// Threading: every member takes the object's lock. The observer calls come
// from the worker thread; the rest from any thread.
#ifndef NUVELA_BASE_CORE_TASK_STATS_H_
#define NUVELA_BASE_CORE_TASK_STATS_H_

#include <stdint.h>

#include <deque>
#include <vector>

#include "base/location.h"
#include "base/synchronization/lock.h"

namespace base {
struct PendingTask;
class TickClock;
}  // namespace base

namespace nuvela {

// The window of the load rate, in ms.
inline constexpr int64_t kLoadWindowMs = 2000;
// The shortest period a snapshot covers, in ms.
inline constexpr int64_t kMinSnapshotPeriodMs = 800;

struct TaskRecord {
  base::Location posted_from;
  int64_t posted = 0;  // ms; for a delayed task its due time
  int64_t start = 0;   // ms
  int64_t end = 0;     // ms; 0 while running
};

struct TaskPeriodStats {
  uint32_t max_cost = 0;  // ms
  base::Location max_cost_location;
  uint32_t max_delay = 0;  // ms
  base::Location max_delay_location;
  int64_t busy = 0;         // ms spent in tasks within the period
  int64_t period = 0;       // ms; filled in snapshots only
  int64_t total_delay = 0;  // ms
  int32_t task_count = 0;
};

class TaskStats {
 public:
  // |clock| (not owned) must outlive the stats; null is the default clock.
  explicit TaskStats(const base::TickClock* clock = nullptr);
  TaskStats(const TaskStats&) = delete;
  TaskStats& operator=(const TaskStats&) = delete;

  // On the worker thread, before and after each task.
  void OnTaskWillRun(const base::PendingTask& task);
  void OnTaskDidRun(const base::PendingTask& task);

  // The busy share of the last two seconds in percent (0 … 100), rounded
  // half up; a running task counts up to now.
  int64_t GetLoadRate();

  // The figures since the consumer's previous refresh, refreshed when that
  // is at least 800 ms ago (calls closer together get the same figures). The
  // outermost running task is counted as if it ended now.
  TaskPeriodStats GetWatchdogSnapshot();
  TaskPeriodStats GetReportSnapshot();

  // A copy of the running tasks, outermost first.
  std::vector<TaskRecord> GetRunningTasks();

  // The stats' current time in ms.
  int64_t NowMs() const;

  // How many records the load window holds; its memory shows nowhere else
  // (tests).
  size_t GetWindowRecordCountForTesting();

 private:
  struct Period {
    TaskPeriodStats stats;
    int64_t start = 0;  // 0: not begun
    TaskPeriodStats snapshot;
  };

  // Drops window records that ended at or before |limit|. Lock held.
  void PruneLocked(int64_t limit);
  static void AddToPeriod(const TaskRecord& record, Period* period);
  // Lock held.
  TaskPeriodStats TakeSnapshot(Period* period, int64_t now);
  TaskPeriodStats GetSnapshot(Period* period);

  const base::TickClock* const clock_;
  base::Lock lock_;
  int64_t window_busy_ = 0;
  std::deque<TaskRecord> window_;
  std::vector<TaskRecord> running_;
  Period report_;
  Period watchdog_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_TASK_STATS_H_
