#include "nuvela_base/core/task_stats.h"

#include <limits>

#include "base/location.h"
#include "base/pending_task.h"
#include "base/task/sequence_manager/test/manual_tick_clock.h"
#include "gtest/gtest.h"

namespace nuvela {
namespace {

using base::TimeDelta;
using base::TimeTicks;

class TaskStatsTest : public ::testing::Test {
 protected:
  TaskStatsTest() : stats_(&clock_) {}

  void Advance(int64_t ms) { clock_.Advance(TimeDelta::FromMilliseconds(ms)); }

  // A task posted |ago_ms| before now (null: no post time).
  base::PendingTask Task(int line, int64_t ago_ms = -1) {
    base::PendingTask task;
    task.posted_from = base::Location("task.cc", line, nullptr);
    if (ago_ms >= 0)
      task.delayed_run_time =
          clock_.NowTicks() - TimeDelta::FromMilliseconds(ago_ms);
    return task;
  }

  // Runs one outermost task that waited |delay_ms| and takes |cost_ms|.
  void RunTask(int line, int64_t delay_ms, int64_t cost_ms) {
    base::PendingTask task = Task(line, delay_ms);
    stats_.OnTaskWillRun(task);
    Advance(cost_ms);
    stats_.OnTaskDidRun(task);
  }

  void RunTaskOn(TaskStats* stats, int64_t cost_ms) {
    base::PendingTask task = Task(1, 0);
    stats->OnTaskWillRun(task);
    Advance(cost_ms);
    stats->OnTaskDidRun(task);
  }

  base::sequence_manager::ManualTickClock clock_;
  TaskStats stats_;
};

TEST_F(TaskStatsTest, LoadRateOverTheLastTwoSeconds) {
  struct Case {
    const char* what;
    int64_t cost_ms;
    int64_t idle_after_ms;
    int64_t rate;
  };
  const Case kCases[] = {
      {"10 ms of work", 10, 0, 1},  // (10*100+1000)/2000
      {"one second", 1000, 0, 50},
      {"the whole window", 2000, 0, 100},
      {"more than the window", 3000, 0, 100},
      {"work that aged out", 500, 2000, 0},
      {"half aged out", 1000, 1500, 25},  // 500 ms still inside
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TaskStats stats(&clock_);
    Advance(10000);  // nothing in any window
    base::PendingTask task = Task(1, 0);
    stats.OnTaskWillRun(task);
    Advance(c.cost_ms);
    stats.OnTaskDidRun(task);
    Advance(c.idle_after_ms);
    EXPECT_EQ(c.rate, stats.GetLoadRate());
  }
}

// A worker may run hundreds of thousands of short tasks a second: the load
// window keeps one record per run of back-to-back tasks, not one per task,
// and the rate stays exact.
TEST_F(TaskStatsTest, ShortTasksBackToBackShareARecord) {
  struct Case {
    const char* what;
    int64_t idle_between_ms;
    size_t records;
  };
  const Case kCases[] = {
      {"back to back", 0, 1},
      {"a millisecond apart", 1, 100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TaskStats stats(&clock_);
    Advance(10000);
    // 100 bursts of 50 tasks shorter than a millisecond and one of 1 ms:
    // 100 ms busy in all.
    for (int burst = 0; burst < 100; ++burst) {
      for (int i = 0; i < 50; ++i)
        RunTaskOn(&stats, 0);
      RunTaskOn(&stats, 1);
      Advance(c.idle_between_ms);
    }
    EXPECT_EQ(c.records, stats.GetWindowRecordCountForTesting());
    EXPECT_EQ(5, stats.GetLoadRate());  // (100*100+1000)/2000
    // The window now starts 50 ms after the first burst: 50 busy ms remain
    // in it when the bursts ran back to back, 75 when every other
    // millisecond was idle.
    Advance(2000 - 100 - c.idle_between_ms * 100 + 50);
    EXPECT_EQ(c.idle_between_ms == 0 ? 3 : 4, stats.GetLoadRate());
  }
}

TEST_F(TaskStatsTest, RunningTaskCountsUpToNow) {
  EXPECT_EQ(0, stats_.GetLoadRate());
  base::PendingTask task = Task(1, 0);
  stats_.OnTaskWillRun(task);
  Advance(3000);
  EXPECT_EQ(100, stats_.GetLoadRate());
  ASSERT_EQ(1u, stats_.GetRunningTasks().size());
  EXPECT_EQ(0, stats_.GetRunningTasks()[0].end);
  stats_.OnTaskDidRun(task);
  EXPECT_TRUE(stats_.GetRunningTasks().empty());
}

TEST_F(TaskStatsTest, NestedTasksAreNotCountedOnTheirOwn) {
  base::PendingTask outer = Task(1, 0);
  base::PendingTask inner = Task(2, 0);
  stats_.OnTaskWillRun(outer);
  Advance(100);
  stats_.OnTaskWillRun(inner);
  EXPECT_EQ(2u, stats_.GetRunningTasks().size());
  Advance(100);
  stats_.OnTaskDidRun(inner);
  Advance(100);
  stats_.OnTaskDidRun(outer);
  Advance(800);
  const TaskPeriodStats s = stats_.GetReportSnapshot();
  EXPECT_EQ(1, s.task_count);
  EXPECT_EQ(300u, s.max_cost);
  EXPECT_EQ(1, s.max_cost_location.line_number());
}

TEST_F(TaskStatsTest, DelayIsTheWaitInTheQueue) {
  RunTask(1, -1, 5);  // no post time: delay 0
  RunTask(2, 0, 5);   // a delayed task that runs exactly on time
  RunTask(3, 40, 5);
  // The largest time (a task that never becomes due) stays the largest.
  TaskStats other(&clock_);
  base::PendingTask never = Task(4);
  never.delayed_run_time = TimeTicks::Max();
  other.OnTaskWillRun(never);
  EXPECT_EQ(std::numeric_limits<int64_t>::max(),
            other.GetRunningTasks()[0].posted);
  Advance(1000);
  const TaskPeriodStats s = stats_.GetWatchdogSnapshot();
  EXPECT_EQ(40u, s.max_delay);
  EXPECT_EQ(3, s.max_delay_location.line_number());
}

TEST_F(TaskStatsTest, SnapshotsRefreshAfterEightHundredMilliseconds) {
  Advance(1000);
  stats_.GetWatchdogSnapshot();  // begins the period
  RunTask(1, 2, 20);
  RunTask(2, 4, 60);
  Advance(720);  // 800 ms since the period began
  const TaskPeriodStats first = stats_.GetWatchdogSnapshot();
  EXPECT_EQ(2, first.task_count);
  EXPECT_EQ(80, first.busy);
  EXPECT_EQ(800, first.period);
  EXPECT_EQ(6, first.total_delay);
  EXPECT_EQ(60u, first.max_cost);
  EXPECT_EQ(2, first.max_cost_location.line_number());
  EXPECT_EQ(4u, first.max_delay);

  // 500 ms later: the same figures, though another task ran.
  RunTask(3, 0, 100);
  Advance(400);
  const TaskPeriodStats same = stats_.GetWatchdogSnapshot();
  EXPECT_EQ(first.task_count, same.task_count);
  EXPECT_EQ(first.busy, same.busy);
  // 800 ms after the refresh: a new period with only the third task.
  Advance(300);
  const TaskPeriodStats next = stats_.GetWatchdogSnapshot();
  EXPECT_EQ(1, next.task_count);
  EXPECT_EQ(100, next.busy);
  // The report period is separate and still holds all three tasks.
  EXPECT_EQ(3, stats_.GetReportSnapshot().task_count);
}

TEST_F(TaskStatsTest, RunningTaskAppearsInSnapshots) {
  Advance(1000);
  stats_.GetWatchdogSnapshot();
  base::PendingTask task = Task(9, 3);
  stats_.OnTaskWillRun(task);
  Advance(1000);
  const TaskPeriodStats s = stats_.GetWatchdogSnapshot();
  EXPECT_EQ(1, s.task_count);
  EXPECT_EQ(s.period, s.busy);  // the task ran through the whole period
  EXPECT_EQ(1000u, s.max_cost);
  EXPECT_EQ(9, s.max_cost_location.line_number());
  EXPECT_EQ(3, s.total_delay);
  stats_.OnTaskDidRun(task);
}

TEST_F(TaskStatsTest, UnbalancedDidRunIsIgnored) {
  base::PendingTask task = Task(1, 0);
  stats_.OnTaskDidRun(task);
  Advance(1000);
  EXPECT_EQ(0, stats_.GetReportSnapshot().task_count);
}

}  // namespace
}  // namespace nuvela
