/*
 * Times a worker thread's tasks and turns the times into a load rate and period figures.
 * OnTaskWillRun pushes a record on running_ and OnTaskDidRun pops it; once the stack is empty, the
 * record goes into the load window and both periods. GetLoadRate reads the window, while each
 * period is restarted by its own snapshot call. The two observer calls must come in pairs, the
 * innermost task ending first, since a record is matched by its place on the stack and not by its
 * task.
 */
#include "nuvela_base/core/task_stats.h"

#include <algorithm>
#include <limits>

#include "base/pending_task.h"
#include "base/time/default_tick_clock.h"
#include "base/time/tick_clock.h"

namespace nuvela {

TaskStats::TaskStats(const base::TickClock* clock)
    : clock_(clock ? clock : base::DefaultTickClock::GetInstance()) {}

namespace {

// A task's post time comes from its queue's clock, its start from ours: a
// clock that is not the queue's (a test's) must not make a delay negative.
uint32_t DelayOf(const TaskRecord& record) {
  return static_cast<uint32_t>(
      std::max<int64_t>(0, record.start - record.posted));
}

}  // namespace

int64_t TaskStats::NowMs() const {
  return clock_->NowTicks().ToInternalValue() / 1000;
}

void TaskStats::OnTaskWillRun(const base::PendingTask& task) {
  const int64_t now = NowMs();
  int64_t posted = now;
  if (!task.delayed_run_time.is_null()) {
    const int64_t us = task.delayed_run_time.ToInternalValue();
    posted = us == std::numeric_limits<int64_t>::max() ? us : us / 1000;
  }
  base::AutoLock hold(lock_);
  running_.push_back({task.posted_from, posted, now, 0});
}

void TaskStats::OnTaskDidRun(const base::PendingTask&) {
  const int64_t now = NowMs();
  base::AutoLock hold(lock_);
  if (running_.empty())
    return;
  TaskRecord record = running_.back();
  running_.pop_back();
  if (record.start == 0)
    return;
  record.end = now;
  if (!running_.empty())
    return;  // a nested task: its time is its outer task's
  PruneLocked(now - kLoadWindowMs);
  window_busy_ += record.end - record.start;
  // A task that starts in the millisecond the previous one ended extends
  // its record: the busy time stays exact, and a worker running many short
  // tasks keeps at most one record per millisecond of the window.
  if (!window_.empty() && window_.back().end == record.start)
    window_.back().end = record.end;
  else
    window_.push_back(record);
  // The window's last record may now span several tasks; this one still holds a single task, so
  // max_cost stays a per-task figure.
  AddToPeriod(record, &report_);
  AddToPeriod(record, &watchdog_);
}

void TaskStats::PruneLocked(int64_t limit) {
  // Records lie in time order, so the first one that ends after the limit stops the loop.
  while (!window_.empty() && window_.front().end <= limit) {
    window_busy_ -= window_.front().end - window_.front().start;
    window_.pop_front();
  }
}

void TaskStats::AddToPeriod(const TaskRecord& record, Period* period) {
  if (period->start == 0)
    period->start = record.start;
  TaskPeriodStats& stats = period->stats;
  const uint32_t cost = static_cast<uint32_t>(record.end - record.start);
  if (cost > stats.max_cost) {
    stats.max_cost = cost;
    stats.max_cost_location = record.posted_from;
  }
  const uint32_t delay = DelayOf(record);
  if (delay > stats.max_delay) {
    stats.max_delay = delay;
    stats.max_delay_location = record.posted_from;
  }
  // Busy time is only the part inside the period: a task from 900 to 1200 in a period begun at
  // 1000 adds 200, though its cost is 300.
  const int64_t busy = record.end - std::max(record.start, period->start);
  if (busy > 0)
    stats.busy += busy;
  stats.total_delay += delay;
  stats.task_count += 1;
}

size_t TaskStats::GetWindowRecordCountForTesting() {
  base::AutoLock hold(lock_);
  return window_.size();
}

int64_t TaskStats::GetLoadRate() {
  const int64_t now = NowMs();
  base::AutoLock hold(lock_);
  const int64_t limit = now - kLoadWindowMs;
  PruneLocked(limit);
  // Only the front record can begin before the limit. One from 0 to 1000, seen at 2500, meets a
  // limit of 500: 500 ms remain, and the rate is (50000 + 1000) / 2000 = 25.
  int64_t busy = window_busy_;
  if (!window_.empty())
    busy -= std::max<int64_t>(0, limit - window_.front().start);
  if (!running_.empty())
    busy += now - running_.front().start;
  busy = std::min(busy, kLoadWindowMs);
  return (busy * 100 + 1000) / 2000;
}

TaskPeriodStats TaskStats::TakeSnapshot(Period* period, int64_t now) {
  period->stats.period = now - period->start;
  TaskPeriodStats snapshot = period->stats;
  // The running task goes into the copy only; the period itself gets it from OnTaskDidRun when it
  // ends.
  if (!running_.empty()) {
    const TaskRecord& r = running_.front();
    const int64_t run = now - r.start;
    snapshot.busy += run;
    if (run > static_cast<int64_t>(snapshot.max_cost)) {
      snapshot.max_cost = static_cast<uint32_t>(run);
      snapshot.max_cost_location = r.posted_from;
    }
    const uint32_t delay = DelayOf(r);
    snapshot.total_delay += delay;
    if (delay > snapshot.max_delay) {
      snapshot.max_delay = delay;
      snapshot.max_delay_location = r.posted_from;
    }
    snapshot.task_count += 1;
  }
  // A task begun before the period brings its whole run: started at 900, with a period from 1000
  // to 2000, its 1100 ms are cut to 1000.
  snapshot.busy = std::min(snapshot.busy, snapshot.period);
  period->start = now;
  period->stats = TaskPeriodStats();
  return snapshot;
}

TaskPeriodStats TaskStats::GetSnapshot(Period* period) {
  const int64_t now = NowMs();
  base::AutoLock hold(lock_);
  if (now >= period->start + kMinSnapshotPeriodMs)
    period->snapshot = TakeSnapshot(period, now);
  return period->snapshot;
}

TaskPeriodStats TaskStats::GetWatchdogSnapshot() {
  return GetSnapshot(&watchdog_);
}

TaskPeriodStats TaskStats::GetReportSnapshot() {
  return GetSnapshot(&report_);
}

std::vector<TaskRecord> TaskStats::GetRunningTasks() {
  base::AutoLock hold(lock_);
  return running_;
}

}  // namespace nuvela
