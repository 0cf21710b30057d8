/*
 * Tests when ThreadWatchdog reports hangs, load, task delays and task costs, and when it reports
 * recovery, without running a real worker thread. The fixture builds the watchdog on a manual
 * clock, a settable CPU figure, a TaskStats and a recording observer. A test brackets a task with
 * OnTaskWillRun and OnTaskDidRun on the stats, moves the clock, calls OnTick and reads the
 * recorded reports by kind. The watchdog gets a null queue to run on and is not started, so it
 * ticks only when a test makes it.
 */
#include "nuvela_base/core/thread_watchdog.h"

#include <memory>
#include <vector>

#include "base/pending_task.h"
#include "base/task/sequence_manager/test/manual_tick_clock.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/task_stats.h"

namespace nuvela {
namespace {

using base::TimeDelta;

// One observer call, flattened for comparison. A recovery has |occurred| false, and |value| and
// |line| 0 because its callback carries neither.
struct Report {
  bool occurred;
  int32_t kind;
  DispatchQueue* queue;
  uint32_t value;
  int line;
};

class RecordingObserver : public ThreadExceptionObserver {
 public:
  void OnExceptionOccurs(int32_t kind,
                         DispatchQueue* queue,
                         const ExceptionInfo& info) override {
    reports.push_back(
        {true, kind, queue, info.value, info.location.line_number()});
  }
  void OnExceptionRecovered(int32_t kind, DispatchQueue* queue) override {
    reports.push_back({false, kind, queue, 0, 0});
  }
  // Reports of |kind| only.
  std::vector<Report> Of(int32_t kind) const {
    // Builds a copy in order of arrival, so a list fetched before a tick lacks the reports of that
    // tick and must be fetched again.
    std::vector<Report> out;
    for (const Report& r : reports) {
      if (r.kind == kind)
        out.push_back(r);
    }
    return out;
  }
  std::vector<Report> reports;
};

// Drives a watchdog by hand: ticks every 2 s of a manual clock, a settable
// device CPU figure, and tasks fed straight into the statistics.
class ThreadWatchdogTest : public ::testing::Test {
 protected:
  ThreadWatchdogTest()
      : stats_(std::make_shared<TaskStats>(&clock_)),
        watchdog_(std::make_shared<ThreadWatchdog>(&observer_,
                                                   nullptr,
                                                   stats_,
                                                   ThreadWatchdogConfig(),
                                                   &clock_,
                                                   [this] { return cpu_; })) {
    watchdog_->SetQueue(fake_queue());
  }

  // No object lives at this address: the tests only compare it, so code they reach must not
  // dereference it.
  DispatchQueue* fake_queue() {
    return reinterpret_cast<DispatchQueue*>(0x5a0);
  }

  // |n| ticks, |ms| apart.
  void Tick(int n, int64_t ms = 2000) {
    for (int i = 0; i < n; ++i) {
      // The clock moves first, so the tick judges a period that has already passed.
      clock_.Advance(TimeDelta::FromMilliseconds(ms));
      watchdog_->OnTick();
    }
  }

  base::PendingTask Task(int line) {
    base::PendingTask task;
    task.posted_from = base::Location("worker.cc", line, nullptr);
    // Due right now, so a task started at once shows no delay; the delay test moves this back.
    task.delayed_run_time = clock_.NowTicks();
    return task;
  }

  // The order of these members matters: the watchdog is built from the clock, the observer and the
  // stats, so it has to come after them.
  base::sequence_manager::ManualTickClock clock_;
  float cpu_ = 0.1f;
  RecordingObserver observer_;
  std::shared_ptr<TaskStats> stats_;
  std::shared_ptr<ThreadWatchdog> watchdog_;
};

TEST_F(ThreadWatchdogTest, NothingIsReportedDuringTheFirstThreeTicks) {
  base::PendingTask task = Task(7);
  stats_->OnTaskWillRun(task);  // hangs from the start
  // By the third tick the task has run 6 s, past the 5 s threshold, so only the start-up silence
  // holds the report back; the fourth tick, at 8 s, delivers it.
  Tick(3);
  EXPECT_FALSE(watchdog_->can_notify());
  EXPECT_TRUE(observer_.reports.empty());
  Tick(1);
  EXPECT_TRUE(watchdog_->can_notify());
  EXPECT_EQ(1u, observer_.Of(kExceptionAnr).size());
  stats_->OnTaskDidRun(task);
}

TEST_F(ThreadWatchdogTest, AHungTaskIsReportedOnceAndRecoveredOnce) {
  Tick(4);  // notifying from now on
  ASSERT_TRUE(observer_.reports.empty());
  base::PendingTask task = Task(42);
  stats_->OnTaskWillRun(task);
  Tick(2);  // 4 s: below the 5 s threshold
  EXPECT_TRUE(observer_.Of(kExceptionAnr).empty());
  Tick(1);  // 6 s
  Tick(1);  // 8 s: still hung, not reported again
  std::vector<Report> anr = observer_.Of(kExceptionAnr);
  ASSERT_EQ(1u, anr.size());
  EXPECT_TRUE(anr[0].occurred);
  EXPECT_EQ(fake_queue(), anr[0].queue);
  EXPECT_EQ(42, anr[0].line);
  stats_->OnTaskDidRun(task);
  Tick(1);
  anr = observer_.Of(kExceptionAnr);
  ASSERT_EQ(2u, anr.size());
  EXPECT_FALSE(anr[1].occurred);
  Tick(3);
  EXPECT_EQ(2u, observer_.Of(kExceptionAnr).size());
}

TEST_F(ThreadWatchdogTest, HighDeviceCpuHoldsReportsBack) {
  Tick(4);
  cpu_ = 0.95f;  // 95 > 94
  base::PendingTask task = Task(3);
  stats_->OnTaskWillRun(task);
  // The hang reaches 10 s unreported. The report is held, not lost: it comes at 14 s, on the
  // second calm tick.
  Tick(5);
  EXPECT_FALSE(watchdog_->can_notify());
  EXPECT_TRUE(observer_.reports.empty());
  cpu_ = 0.94f;  // calm again: two calm ticks needed
  Tick(1);
  EXPECT_TRUE(observer_.reports.empty());
  Tick(1);
  EXPECT_EQ(1u, observer_.Of(kExceptionAnr).size());
  stats_->OnTaskDidRun(task);
}

TEST_F(ThreadWatchdogTest, ALateTickMutesThatTickAndTheTwoAfter) {
  Tick(4);
  base::PendingTask task = Task(3);
  stats_->OnTaskWillRun(task);
  Tick(1, 6000);  // late: the watchdog thread was held up
  // The muted ticks see the task at 6, 8 and 10 s, all past the threshold; the next one, at 12 s,
  // reports it.
  Tick(2);
  EXPECT_TRUE(observer_.Of(kExceptionAnr).empty());
  Tick(1);
  EXPECT_EQ(1u, observer_.Of(kExceptionAnr).size());
  stats_->OnTaskDidRun(task);
}

TEST_F(ThreadWatchdogTest, SteadyHighLoadIsReportedOnce) {
  Tick(4);
  // 85 % busy: 1700 ms of every 2000 ms, in tasks of 170 ms (below the cost
  // thresholds on average? 170 ≥ 50: the average cost is reported too).
  for (int period = 0; period < 4; ++period) {
    for (int i = 0; i < 10; ++i) {
      base::PendingTask task = Task(1);
      stats_->OnTaskWillRun(task);
      clock_.Advance(TimeDelta::FromMilliseconds(170));
      stats_->OnTaskDidRun(task);
      clock_.Advance(TimeDelta::FromMilliseconds(30));
    }
    // Calls OnTick directly because the tasks have already moved the clock by 10 * (170 + 30) =
    // 2000 ms; Tick() would add another period and dilute the load.
    watchdog_->OnTick();
  }
  std::vector<Report> load = observer_.Of(kExceptionLoadRate);
  ASSERT_EQ(1u, load.size());
  EXPECT_TRUE(load[0].occurred);
  EXPECT_EQ(85u, load[0].value);
  EXPECT_EQ(1u, observer_.Of(kExceptionAvgTaskCost).size());
  EXPECT_TRUE(observer_.Of(kExceptionMaxTaskCost).empty());  // 170 < 1000
}

TEST_F(ThreadWatchdogTest, DelayAndCostThresholds) {
  Tick(4);
  // One task that waited 1200 ms and ran 1100 ms.
  base::PendingTask task = Task(5);
  task.delayed_run_time = clock_.NowTicks() - TimeDelta::FromMilliseconds(1200);
  stats_->OnTaskWillRun(task);
  clock_.Advance(TimeDelta::FromMilliseconds(1100));
  stats_->OnTaskDidRun(task);
  // Fills the period up to 1100 + 900 = 2000 ms, so that the tick is not a late one, which would
  // be muted.
  clock_.Advance(TimeDelta::FromMilliseconds(900));
  watchdog_->OnTick();
  struct Case {
    int32_t kind;
    uint32_t value;
    int line;
  };
  const int kNoLine = base::Location().line_number();  // averages have none
  const Case kCases[] = {
      {kExceptionAvgTaskDelay, 1200, kNoLine},
      {kExceptionMaxTaskDelay, 1200, 5},
      {kExceptionAvgTaskCost, 1100, kNoLine},
      {kExceptionMaxTaskCost, 1100, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    std::vector<Report> reports = observer_.Of(c.kind);
    // Stops the test on a wrong count, before the indexing below could run past the end.
    ASSERT_EQ(1u, reports.size());
    EXPECT_TRUE(reports[0].occurred);
    EXPECT_EQ(c.value, reports[0].value);
    EXPECT_EQ(c.line, reports[0].line);
  }
  // A period without tasks averages 0 and recovers every one of them.
  Tick(1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    std::vector<Report> reports = observer_.Of(c.kind);
    ASSERT_EQ(2u, reports.size());
    EXPECT_FALSE(reports[1].occurred);
  }
}

}  // namespace
}  // namespace nuvela
