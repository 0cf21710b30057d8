/*
 * Checks delayed wake-ups from posting to running, on a manual clock and a test thread controller.
 * A typical test posts labelled tasks, moves time and compares the run log with the expected
 * order. Time moves in two ways: setting or advancing the clock makes tasks due without running
 * them, so a test can look at the state in between, while the controller's FastForwardBy also runs
 * what falls due on the way. Some tests also read the controller's recorded calls, which show when
 * the domain asked for a timer or for immediate work.
 */
#include "base/task/sequence_manager/time_domain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequence_manager/real_time_domain.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/test/test_sequence_manager.h"

namespace base {
namespace sequence_manager {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Collects labels in the order the closures run. The closures hold weak pointers, so one that
// outlives its log is cancelled instead of writing to freed memory.
class RunLog {
 public:
  OnceClosure Add(std::string label) {
    return BindOnce(&RunLog::Append, weak_factory_.GetWeakPtr(),
                    std::move(label));
  }
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  void Append(std::string label) { entries_.push_back(std::move(label)); }

  std::vector<std::string> entries_;
  // Declared last, hence destroyed first: the weak pointers are dead before the entries go.
  WeakPtrFactory<RunLog> weak_factory_{this};
};

// A receiver whose tasks can be cancelled by invalidating its weak pointers.
class Cancellable {
 public:
  void Run(RunLog* log) { log->Add("cancellable").RunOnce(); }
  WeakPtr<Cancellable> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }
  void Cancel() { weak_factory_.InvalidateWeakPtrs(); }

 private:
  WeakPtrFactory<Cancellable> weak_factory_{this};
};

class TimeDomainTest : public testing::Test {
 protected:
  TimeDomainTest() : queue_(env_.CreateTaskQueue()) {}

  internal::TestThreadController* controller() { return env_.controller(); }
  TimeDomain* domain() { return env_.manager()->GetRealTimeDomain(); }
  TimeTicks Now() { return env_.clock()->NowTicks(); }
  void PostDelayed(const RefPtr<TaskQueue>& queue,
                   std::string label,
                   TimeDelta delay) {
    EXPECT_TRUE(queue->task_runner()->PostDelayedTask(FROM_HERE, log_.Add(label), delay));
  }

  // Member order matters: the queue is created from env_, which therefore comes first and is
  // destroyed last, after the log and the queue handle.
  TestSequenceManager env_;
  RefPtr<TaskQueue> queue_;
  RunLog log_;
};

TEST_F(TimeDomainTest, DelayedTasksRunInRunTimeOrderTiesInPostingOrder) {
  struct Post {
    const char* label;
    // The largest delay used, 7 * 86400000 = 604800000 ms, still fits in an int.
    int delay_ms;
  };
  struct Case {
    const char* name;
    std::vector<Post> posts;
    std::vector<std::string> expected;
  };
  const Case kCases[] = {
      {"same time: posting order", {{"A", 10}, {"B", 10}}, {"A", "B"}},
      {"earlier first whatever the posting order",
       {{"late", 30}, {"early", 10}, {"middle", 20}},
       {"early", "middle", "late"}},
      {"ties among others",
       {{"c1", 20}, {"a", 10}, {"c2", 20}, {"b", 15}, {"c3", 20}},
       {"a", "b", "c1", "c2", "c3"}},
      {"days apart",
       {{"week", 7 * 86400000}, {"day", 86400000}},
       {"day", "week"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh log but shares the queue, which works because a case runs all its
    // tasks before the next one begins.
    RunLog log;
    int max_delay = 0;
    for (const Post& post : c.posts) {
      EXPECT_TRUE(queue_->task_runner()->PostDelayedTask(
          FROM_HERE, log.Add(post.label),
          TimeDelta::FromMilliseconds(post.delay_ms)));
      max_delay = std::max(max_delay, post.delay_ms);
    }
    // Everything ripens in one step: the order comes from the heap alone.
    env_.clock()->Advance(TimeDelta::FromMilliseconds(max_delay));
    // In the case with ties among others the clock jumps 20 ms: a (10) and b (15) come out first,
    // then c1, c2 and c3 by rising sequence number.
    controller()->RunUntilIdle();
    EXPECT_EQ(log.entries(), c.expected);
  }
}

// Posting 3, 1, 2 must give readings at 1, 2 and 3 s. A single jump of 5 s would give three
// readings of start + 5 s, so this also shows that FastForwardBy stops at each due time.
TEST_F(TimeDomainTest, FastForwardRunsEachTaskAtItsTime) {
  std::vector<TimeTicks> run_times;
  const TimeTicks start = Now();
  for (int seconds : {3, 1, 2}) {
    EXPECT_TRUE(queue_->task_runner()->PostDelayedTask(
        FROM_HERE,
        BindOnce(
            [](std::vector<TimeTicks>* times, ManualTickClock* clock) {
              times->push_back(clock->NowTicks());
            },
            &run_times, env_.clock()),
        TimeDelta::FromSeconds(seconds)));
  }
  controller()->FastForwardBy(TimeDelta::FromSeconds(5));
  EXPECT_THAT(run_times, ElementsAre(start + TimeDelta::FromSeconds(1),
                                     start + TimeDelta::FromSeconds(2),
                                     start + TimeDelta::FromSeconds(3)));
}

TEST_F(TimeDomainTest, RipeTasksAreNumberedWhenMovedNotWhenPosted) {
  EXPECT_TRUE(queue_->task_runner()->PostTask(FROM_HERE, log_.Add("I1")));
  PostDelayed(queue_, "D", TimeDelta::FromSeconds(1));
  env_.clock()->Advance(TimeDelta::FromSeconds(1));
  // Posted after D was due but before any selection moved D: I2 is older.
  EXPECT_TRUE(queue_->task_runner()->PostTask(FROM_HERE, log_.Add("I2")));
  // The first selection moves D and numbers it behind I1 and I2, although D was posted before I2
  // and was already due when I2 came.
  controller()->RunUntilIdle();
  EXPECT_THAT(log_.entries(), ElementsAre("I1", "I2", "D"));
}

// The counterpart of the previous test: a selection happens before I2 is posted, so D already has
// its number and I2 queues behind it.
TEST_F(TimeDomainTest, MovedDelayedTaskBeatsLaterImmediatePost) {
  PostDelayed(queue_, "D", TimeDelta::FromSeconds(1));
  EXPECT_TRUE(queue_->task_runner()->PostTask(FROM_HERE, log_.Add("I1")));
  env_.clock()->Advance(TimeDelta::FromSeconds(1));
  // This selection moves D (numbering it) and runs I1.
  EXPECT_TRUE(controller()->RunNextTask());
  EXPECT_TRUE(queue_->task_runner()->PostTask(FROM_HERE, log_.Add("I2")));
  controller()->RunUntilIdle();
  EXPECT_THAT(log_.entries(), ElementsAre("I1", "D", "I2"));
}

TEST_F(TimeDomainTest, EqualWakeUpsOfTwoQueuesGoBySequenceNumber) {
  RefPtr<TaskQueue> other = env_.CreateTaskQueue("other");
  // Both orders are tried so that neither the queue's identity nor its creation order can pass for
  // the tie-break; only the order of posting is left to explain the result.
  for (bool other_first : {false, true}) {
    SCOPED_TRACE(other_first);
    RunLog log;
    const RefPtr<TaskQueue>& first = other_first ? other : queue_;
    const RefPtr<TaskQueue>& second = other_first ? queue_ : other;
    EXPECT_TRUE(first->task_runner()->PostDelayedTask(FROM_HERE, log.Add("first"),
                                          TimeDelta::FromSeconds(1)));
    EXPECT_TRUE(second->task_runner()->PostDelayedTask(FROM_HERE, log.Add("second"),
                                           TimeDelta::FromSeconds(1)));
    controller()->FastForwardBy(TimeDelta::FromSeconds(1));
    EXPECT_THAT(log.entries(), ElementsAre("first", "second"));
  }
}

TEST_F(TimeDomainTest, DelayTillNextTaskTable) {
  const TimeTicks start = Now();
  // An empty heap needs no clock reading, so null does for the LazyNow; the controller turns the
  // missing value into the maximum delay.
  EXPECT_EQ(domain()->DelayTillNextTask(nullptr), std::nullopt);
  EXPECT_TRUE(controller()->DelayTillNextTask().is_max());
  PostDelayed(queue_, "x", TimeDelta::FromSeconds(5));
  struct Step {
    TimeDelta after_start;
    TimeDelta expected;
  };
  // Nothing is run between the steps, so the wake-up stays at 5 s: 5 - 0 = 5, 5 - 2 = 3, 5 - 5 =
  // 0, and 5 - 9 = -4 is raised to 0.
  const Step kSteps[] = {
      {TimeDelta(), TimeDelta::FromSeconds(5)},
      {TimeDelta::FromSeconds(2), TimeDelta::FromSeconds(3)},
      {TimeDelta::FromSeconds(5), TimeDelta()},
      {TimeDelta::FromSeconds(9), TimeDelta()},  // overdue: never negative
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.after_start.InMicroseconds());
    env_.clock()->SetNowTicks(start + step.after_start);
    // A LazyNow keeps its first reading, so each step needs a new one.
    LazyNow lazy_now(env_.clock());
    EXPECT_EQ(domain()->DelayTillNextTask(&lazy_now), step.expected);
    EXPECT_EQ(controller()->DelayTillNextTask(), step.expected);
  }
}

TEST_F(TimeDomainTest, ControllerHearsOnlyChangesOfTheEarliestWakeUp) {
  const TimeTicks start = Now();
  PostDelayed(queue_, "b", TimeDelta::FromSeconds(20));
  EXPECT_EQ(controller()->set_next_delayed_do_work_count(), 1);
  EXPECT_EQ(controller()->last_delayed_do_work_time(),
            start + TimeDelta::FromSeconds(20));
  // Later than the earliest: the queue's wake-up is unchanged.
  PostDelayed(queue_, "c", TimeDelta::FromSeconds(30));
  EXPECT_EQ(controller()->set_next_delayed_do_work_count(), 1);
  // Earlier: a new earliest wake-up.
  PostDelayed(queue_, "a", TimeDelta::FromSeconds(10));
  EXPECT_EQ(controller()->set_next_delayed_do_work_count(), 2);
  EXPECT_EQ(controller()->last_delayed_do_work_time(),
            start + TimeDelta::FromSeconds(10));
  // Another queue due later does not move the domain's earliest wake-up.
  RefPtr<TaskQueue> other = env_.CreateTaskQueue("other");
  PostDelayed(other, "z", TimeDelta::FromSeconds(40));
  EXPECT_EQ(controller()->set_next_delayed_do_work_count(), 2);
  // Four tasks but two wake-ups, one per queue: 10 s for queue_ and 40 s for other.
  EXPECT_EQ(domain()->NumberOfScheduledWakeUps(), 2u);

  controller()->FastForwardBy(TimeDelta::FromSeconds(40));
  EXPECT_THAT(log_.entries(), ElementsAre("a", "b", "c", "z"));
  // The last wake-up gone, the controller is handed the maximum.
  EXPECT_EQ(controller()->last_delayed_do_work_time(), TimeTicks::Max());
  EXPECT_EQ(domain()->NumberOfScheduledWakeUps(), 0u);
}

TEST_F(TimeDomainTest, AlreadyDueWakeUpRequestsWorkInsteadOfATimer) {
  int schedule_work_before = controller()->schedule_work_count();
  int timers_before = controller()->set_next_delayed_do_work_count();
  // A negative delay: a delayed task that is due when filed.
  PostDelayed(queue_, "due", TimeDelta::FromMilliseconds(-1));
  // The wake-up lies 1 ms in the past, so the domain takes the RequestDoWork branch: one more
  // ScheduleWork and no new timer.
  EXPECT_EQ(controller()->schedule_work_count(), schedule_work_before + 1);
  EXPECT_EQ(controller()->set_next_delayed_do_work_count(), timers_before);
  EXPECT_EQ(controller()->RunUntilIdle(), 1);
  EXPECT_THAT(log_.entries(), ElementsAre("due"));
}

TEST_F(TimeDomainTest, CancelledDelayedTaskIsDroppedWhenItReachesTheTop) {
  const TimeTicks start = Now();
  Cancellable cancellable;
  EXPECT_TRUE(queue_->task_runner()->PostDelayedTask(
      FROM_HERE, BindOnce(&Cancellable::Run, cancellable.GetWeakPtr(), &log_),
      TimeDelta::FromSeconds(1)));
  PostDelayed(queue_, "live", TimeDelta::FromSeconds(2));
  cancellable.Cancel();
  // Cancelling touches neither the heap nor the queue: the wake-up remains at 1 s and the dead
  // task still counts as pending.
  EXPECT_EQ(domain()->NextScheduledRunTime(),
            start + TimeDelta::FromSeconds(1));
  EXPECT_EQ(queue_->GetNumberOfPendingTasks(), 2u);

  env_.clock()->Advance(TimeDelta::FromSeconds(1));
  EXPECT_EQ(controller()->RunUntilIdle(), 0);
  // Dropped silently; the wake-up moved to the live task.
  EXPECT_EQ(queue_->GetNumberOfPendingTasks(), 1u);
  EXPECT_EQ(domain()->NextScheduledRunTime(),
            start + TimeDelta::FromSeconds(2));
  EXPECT_EQ(controller()->last_delayed_do_work_time(),
            start + TimeDelta::FromSeconds(2));
  controller()->FastForwardBy(TimeDelta::FromSeconds(1));
  EXPECT_THAT(log_.entries(), ElementsAre("live"));
}

// Cancelled tasks at 1, 3 and 5 minutes lie around the live one at 4, so the sweep has to reach
// behind the front of the queue, unlike the drop in the previous test.
TEST_F(TimeDomainTest, ReclaimSweepDropsCancelledTasksBeforeTheyAreDue) {
  const TimeTicks start = Now();
  Cancellable cancellable;
  for (int minutes : {1, 3, 5}) {
    EXPECT_TRUE(queue_->task_runner()->PostDelayedTask(
        FROM_HERE, BindOnce(&Cancellable::Run, cancellable.GetWeakPtr(), &log_),
        TimeDelta::FromMinutes(minutes)));
  }
  PostDelayed(queue_, "live", TimeDelta::FromMinutes(4));
  cancellable.Cancel();
  internal::SequenceManagerImpl* manager = env_.manager();

  struct Step {
    TimeDelta after_start;
    bool select_first;  // a selection notices the reclaim deadline
    size_t pending_after_idle;
  };
  const Step kSteps[] = {
      // Idle before the 30 s deadline: no sweep.
      {TimeDelta::FromSeconds(29), true, 4},
      // Deadline passed but no selection saw it yet: no sweep.
      {TimeDelta::FromSeconds(31), false, 4},
      // A selection saw it; the idle moment sweeps.
      {TimeDelta::FromSeconds(31), true, 1},
  };
  // The second and third steps share the time 31 s, which leaves the selection as the sole
  // difference between them.
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.after_start.InMicroseconds());
    env_.clock()->SetNowTicks(start + step.after_start);
    if (step.select_first)
      controller()->RunUntilIdle();
    EXPECT_FALSE(manager->OnSystemIdle());
    EXPECT_EQ(queue_->GetNumberOfPendingTasks(), step.pending_after_idle);
  }
  EXPECT_EQ(domain()->NextScheduledRunTime(),
            start + TimeDelta::FromMinutes(4));
  // The next deadline counts from the 31 s mark, not from the old deadline: 31 + 30 = 61 s, where
  // 30 + 30 would give 60.
  EXPECT_EQ(manager->next_time_to_reclaim_memory(),
            start + TimeDelta::FromSeconds(31) + TimeDelta::FromSeconds(30));
  EXPECT_FALSE(manager->memory_reclaim_scheduled());
  controller()->FastForwardBy(TimeDelta::FromMinutes(5));
  EXPECT_THAT(log_.entries(), ElementsAre("live"));
}

TEST_F(TimeDomainTest, HighResolutionWakeUpsAreCounted) {
  internal::SequenceManagerImpl* manager = env_.manager();
  std::unique_ptr<internal::TaskQueueImpl> impl =
      manager->CreateTaskQueueImpl(TaskQueue::Spec("high_res"));
  // The task is built by hand because the PostDelayedTask calls used in these tests take no
  // resolution.
  Task task(PostedTask(nullptr, log_.Add("precise"), FROM_HERE,
                       TimeDelta::FromMilliseconds(3)),
            Now() + TimeDelta::FromMilliseconds(3),
            manager->GetNextSequenceNumber(), 0, WakeUpResolution::kHigh);
  impl->PushOntoDelayedIncomingQueueFromMainThread(std::move(task), Now(),
                                                   /*notify=*/true);
  EXPECT_TRUE(domain()->HasPendingHighResolutionTasks());
  EXPECT_TRUE(manager->HasPendingHighResolutionTasks());
  // A low-resolution task of another queue does not change that.
  PostDelayed(queue_, "coarse", TimeDelta::FromMilliseconds(1));
  // Only the coarse task, due at 1 ms, has run; the precise one is due at 3 ms and keeps the count
  // at one.
  controller()->FastForwardBy(TimeDelta::FromMilliseconds(1));
  EXPECT_TRUE(manager->HasPendingHighResolutionTasks());
  // At 1 + 2 = 3 ms the precise task runs, its wake-up is removed and the count falls back to
  // zero.
  controller()->FastForwardBy(TimeDelta::FromMilliseconds(2));
  EXPECT_THAT(log_.entries(), ElementsAre("coarse", "precise"));
  EXPECT_FALSE(manager->HasPendingHighResolutionTasks());
  // No TaskQueue handle owns this impl, so the test gives it back to the manager itself.
  manager->UnregisterTaskQueueImpl(std::move(impl));
}

TEST_F(TimeDomainTest, UnregisteringAQueueRemovesItsWakeUp) {
  const TimeTicks start = Now();
  RefPtr<TaskQueue> other = env_.CreateTaskQueue("other");
  PostDelayed(other, "gone", TimeDelta::FromSeconds(1));
  PostDelayed(queue_, "kept", TimeDelta::FromSeconds(2));
  EXPECT_EQ(domain()->NumberOfScheduledWakeUps(), 2u);
  other->ShutdownTaskQueue();
  EXPECT_EQ(domain()->NumberOfScheduledWakeUps(), 1u);
  // The removed wake-up was the earliest, so the controller's timer must move from 1 s to 2 s;
  // otherwise the thread would wake for a queue that is gone.
  EXPECT_EQ(controller()->last_delayed_do_work_time(),
            start + TimeDelta::FromSeconds(2));
  controller()->FastForwardBy(TimeDelta::FromSeconds(2));
  EXPECT_THAT(log_.entries(), ElementsAre("kept"));
}

TEST_F(TimeDomainTest, RealTimeDomainFollowsTheManagerClock) {
  EXPECT_STREQ(domain()->GetName(), "RealTimeDomain");
  EXPECT_EQ(domain()->Now(), Now());
  env_.clock()->Advance(TimeDelta::FromHours(30));
  LazyNow lazy_now = domain()->CreateLazyNow();
  EXPECT_EQ(lazy_now.Now(), Now());
  // False even with the quit flag set: this domain takes its time from the clock and does not skip
  // ahead.
  EXPECT_FALSE(domain()->MaybeFastForwardToNextTask(true));
}

}  // namespace
}  // namespace sequence_manager
}  // namespace base
