/*
 * Checks SequenceManagerImpl through its public calls, using a manual clock and a test controller
 * in place of a real message pump. Tests post closures that append names to a log, drive the
 * controller, and compare the log with the order the manager should have produced. The driving is
 * done either by RunUntilIdle or step by step: SelectNextTask hands out a record, the test runs
 * its closure, and DidRunTask completes it. Nested run loops are imitated by a task that calls
 * back into the controller. Time moves only when a test advances the clock, so delays and
 * durations can be compared exactly.
 */
#include "base/task/sequence_manager/sequence_manager_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequence_manager/task_observer.h"
#include "base/task/sequence_manager/test/test_sequence_manager.h"

namespace base {
namespace sequence_manager {
namespace internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records the order in which tasks run. The closures from Add hold an unretained pointer to the
// log, so they may be dropped but must not run once it is gone. In the fixture log_ is destroyed
// before env_, which may still hold unrun closures at that point.
class Log {
 public:
  void Append(std::string entry) { entries_.push_back(std::move(entry)); }
  // The text is bound when the task is posted but appended only when it runs, so entries() shows
  // execution order rather than posting order.
  OnceClosure Add(std::string entry) {
    return BindOnce(&Log::Append, Unretained(this), std::move(entry));
  }
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// Target for tasks that can be cancelled. A closure bound to its weak pointer counts as cancelled
// once Cancel() has invalidated that pointer. Run() does nothing because the tests look at how
// many tasks ran or are still pending, not at an effect.
class Cancellable {
 public:
  void Run() {}
  WeakPtr<Cancellable> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }
  void Cancel() { weak_factory_.InvalidateWeakPtrs(); }

 private:
  WeakPtrFactory<Cancellable> weak_factory_{this};
};

class SequenceManagerImplTest : public testing::Test {
 protected:
  SequenceManagerImplTest() : queue_(env_.CreateTaskQueue("test_tq")) {}

  SequenceManagerImpl* manager() { return env_.manager(); }
  TestThreadController* controller() { return env_.controller(); }
  // Goes through queue_, so it must not be called after a test has set queue_ to null.
  const RefPtr<SingleThreadTaskRunner>& runner() {
    return queue_->task_runner();
  }

  // Has to stay ahead of queue_: the constructor creates the queue from env_. Destruction goes in
  // reverse, so queue_ is released while the manager still exists, unless the test has called
  // DestroyManager itself.
  TestSequenceManager env_;
  RefPtr<TaskQueue> queue_;
  Log log_;
};

TEST_F(SequenceManagerImplTest, NothingToDo) {
  EXPECT_EQ(manager()->SelectNextTask(), nullptr);
  // The maximum delta means there is nothing to wake up for, as opposed to a zero delta, which
  // means a task is ready now.
  EXPECT_TRUE(controller()->DelayTillNextTask().is_max());
  EXPECT_TRUE(manager()->IsIdle());
  EXPECT_EQ(manager()->GetPendingTaskCount(), 0u);
}

// Walks through one task by hand, in the order a controller must follow: ask for the delay,
// select, run the closure, report completion.
TEST_F(SequenceManagerImplTest, SelectNextTaskAndDidRunTask) {
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Add("a")));
  EXPECT_EQ(controller()->DelayTillNextTask(), TimeDelta());
  EXPECT_FALSE(manager()->IsIdle());
  RunningTaskRecord* record = manager()->SelectNextTask();
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->task_queue_name, "test_tq");
  // The number is given when the post is drained from the incoming list. This is the manager's
  // first task, so it gets kFirstSequenceNumber, which is 2.
  EXPECT_EQ(record->task.enqueue_order, 2u);
  // The record stays on the manager's execution stack from SelectNextTask until DidRunTask, so the
  // current runner is already known here, before the closure has started. After DidRunTask the
  // stack is empty and the answer is null.
  EXPECT_EQ(manager()->GetTaskRunnerForCurrentTask(),
            RefPtr<SequencedTaskRunner>(runner()));
  std::move(record->task.task).RunOnce();
  manager()->DidRunTask();
  EXPECT_THAT(log_.entries(), ElementsAre("a"));
  EXPECT_EQ(manager()->GetTaskRunnerForCurrentTask(), nullptr);
}

TEST_F(SequenceManagerImplTest, CancelledTasksAreSkippedBySelection) {
  Cancellable cancellable;
  EXPECT_TRUE(runner()->PostTask(
      FROM_HERE, BindOnce(&Cancellable::Run, cancellable.GetWeakPtr())));
  EXPECT_TRUE(runner()->PostTask(
      FROM_HERE, BindOnce(&Cancellable::Run, cancellable.GetWeakPtr())));
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Add("live")));
  cancellable.Cancel();
  // Three tasks were posted but only "live" counts as run: the two cancelled ones are discarded
  // during selection and never reach the controller.
  EXPECT_EQ(controller()->RunUntilIdle(), 1);
  EXPECT_THAT(log_.entries(), ElementsAre("live"));
}

TEST_F(SequenceManagerImplTest, IsIdleDropsCancelledFrontTasks) {
  Cancellable cancellable;
  EXPECT_TRUE(runner()->PostTask(
      FROM_HERE, BindOnce(&Cancellable::Run, cancellable.GetWeakPtr())));
  EXPECT_FALSE(manager()->IsIdle());
  cancellable.Cancel();
  // Asking is what removes the task: IsIdle discards cancelled tasks at the front of the queue
  // before it answers. That is why the pending count below is 0 although nothing was selected or
  // run.
  EXPECT_TRUE(manager()->IsIdle());
  EXPECT_EQ(queue_->GetNumberOfPendingTasks(), 0u);
}

// A task posts and then asks its queue for its pending count, which drains
// the post. The post made no wake-up (the thread was busy with drained
// work), so the thread must find it before it reports that it may sleep.
TEST_F(SequenceManagerImplTest, PostDrainedByAQuestionInATaskStillRuns) {
  RefPtr<TaskQueue> queue = queue_;
  Log* log = &log_;
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, BindOnce([queue, log] {
                                   EXPECT_TRUE(queue->task_runner()->PostTask(
                                       FROM_HERE, log->Add("late")));
                                   // Counting drains the incoming list into the queue, so by the
                                   // time the outer task ends the list is empty and "late" exists
                                   // only as a filed task.
                                   EXPECT_EQ(queue->GetNumberOfPendingTasks(),
                                             1u);
                                 })));
  RunningTaskRecord* record = manager()->SelectNextTask();
  ASSERT_NE(record, nullptr);
  std::move(record->task.task).RunOnce();
  manager()->DidRunTask();
  // A check of the incoming list alone would find nothing and report the maximum delay. Zero shows
  // that queues filled by an earlier drain are reloaded before the answer is given.
  EXPECT_EQ(controller()->DelayTillNextTask(), TimeDelta());
  EXPECT_EQ(controller()->RunUntilIdle(), 1);
  EXPECT_THAT(log_.entries(), ElementsAre("late"));
}

// A question asked while the thread goes idle drains the list too. The post
// whose node it took may read the wake-up flag only after it, so the flag
// must not claim the thread will look again: the next post wakes it.
TEST_F(SequenceManagerImplTest, PostsAfterAnIdleTimeDrainWakeTheThread) {
  // Reporting idle clears drained_work_pending_, the flag that lets a post skip its wake-up.
  EXPECT_TRUE(controller()->DelayTillNextTask().is_max());
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Add("first")));
  // Takes "first" off the list without setting the flag again. "second" therefore finds an empty
  // list and a clear flag, the combination in which a post has to wake the thread.
  EXPECT_EQ(queue_->GetNumberOfPendingTasks(), 1u);
  const int before = controller()->schedule_work_count();
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Add("second")));
  EXPECT_EQ(controller()->schedule_work_count(), before + 1);
  EXPECT_EQ(controller()->RunUntilIdle(), 2);
  EXPECT_THAT(log_.entries(), ElementsAre("first", "second"));
}

TEST_F(SequenceManagerImplTest, NonNestableTasksWaitForTheOutermostLoop) {
  EXPECT_TRUE(
      runner()->PostTask(FROM_HERE, BindOnce(
                                        [](Log* log, TestThreadController* c) {
                                          log->Append("outer start");
                                          // Tasks that are set aside do not use up the limit, so
                                          // the one task run here is n3. Stopping there leaves n4
                                          // queued, which makes it visible that nn1 and nn2 return
                                          // in front of it.
                                          c->RunNestedLoop(/*max_tasks=*/1);
                                          log->Append("outer end");
                                        },
                                        &log_, controller())));
  // Zero delay makes these two ready at once, so they take their places between the outer task and
  // n3.
  EXPECT_TRUE(runner()->PostNonNestableDelayedTask(FROM_HERE, log_.Add("nn1"),
                                                   TimeDelta()));
  EXPECT_TRUE(runner()->PostNonNestableDelayedTask(FROM_HERE, log_.Add("nn2"),
                                                   TimeDelta()));
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Add("n3")));
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Add("n4")));

  // Runs just the outer task, nested loop included, so the state can be checked before the
  // deferred tasks get their turn.
  ASSERT_TRUE(controller()->RunNextTask());
  // Inside the nested loop nn1 and nn2 were set aside and n3 ran; after it
  // they went back in front of n4.
  EXPECT_THAT(log_.entries(), ElementsAre("outer start", "n3", "outer end"));
  // Zero means the deferred tasks are already back in their queue when the outer task has
  // completed, even though neither has run yet.
  EXPECT_EQ(manager()->non_nestable_task_count(), 0u);
  controller()->RunUntilIdle();
  EXPECT_THAT(log_.entries(), ElementsAre("outer start", "n3", "outer end",
                                          "nn1", "nn2", "n4"));
}

// The run order is outer, nn, inner, where nn belongs to the second queue. Deferring nn empties
// that queue, and "posted" then arrives in it. When nn is put back it must keep its earlier place,
// or "posted" would overtake it.
TEST_F(SequenceManagerImplTest, RequeuedTaskKeepsPostsMadeMeanwhileBehindIt) {
  RefPtr<TaskQueue> other = env_.CreateTaskQueue("other");
  EXPECT_TRUE(
      runner()->PostTask(FROM_HERE, BindOnce(
                                        [](Log* log, TestThreadController* c) {
                                          c->RunNestedLoop(/*max_tasks=*/1);
                                          log->Append("outer end");
                                        },
                                        &log_, controller())));
  EXPECT_TRUE(other->task_runner()->PostNonNestableDelayedTask(
      FROM_HERE, log_.Add("nn"), TimeDelta()));
  // Runs in the nested loop, after nn was set aside and other's queues ran
  // dry: its post raises other's reload request just before the loop ends.
  EXPECT_TRUE(runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](Log* log, RefPtr<SingleThreadTaskRunner> other) {
                       log->Append("inner");
                       EXPECT_TRUE(
                           other->PostTask(FROM_HERE, log->Add("posted")));
                     },
                     &log_, other->task_runner())));
  controller()->RunUntilIdle();
  EXPECT_THAT(log_.entries(),
              ElementsAre("inner", "outer end", "nn", "posted"));
}

TEST_F(SequenceManagerImplTest,
       DeferredDelayedNonNestableTaskReturnsToItsQueue) {
  EXPECT_TRUE(runner()->PostNonNestableDelayedTask(
      FROM_HERE, log_.Add("delayed nn"), TimeDelta::FromSeconds(1)));
  EXPECT_TRUE(runner()->PostDelayedTask(
      FROM_HERE,
      BindOnce(
          [](Log* log, SequenceManagerImpl* m) {
            // Read inside the nested loop: the delayed non-nestable task was due first, at 1 s,
            // and has already been set aside, so the count is 1.
            log->Append("delayed n, deferred " +
                        std::to_string(m->non_nestable_task_count()));
          },
          &log_, manager()),
      TimeDelta::FromSeconds(2)));
  // Makes both delayed tasks due but does not move them. They reach the work queue at the next
  // selection, which first hands over the immediate post made below.
  env_.clock()->Advance(TimeDelta::FromSeconds(2));
  EXPECT_TRUE(
      runner()->PostTask(FROM_HERE, BindOnce(
                                        [](Log* log, TestThreadController* c) {
                                          // No limit is given, so the loop goes on until it finds
                                          // nothing more it may run. The deferred task does not
                                          // keep it going.
                                          c->RunNestedLoop();
                                          log->Append("outer done");
                                        },
                                        &log_, controller())));
  // The delayed tasks ripen after the immediate one was posted, so the
  // nesting task runs first and meets them inside its loop.
  controller()->RunUntilIdle();
  EXPECT_THAT(log_.entries(),
              ElementsAre("delayed n, deferred 1", "outer done", "delayed nn"));
}

TEST_F(SequenceManagerImplTest, NestingObserverHearsNestedLoops) {
  class Observer : public ManagerNestingObserver {
   public:
    explicit Observer(Log* log) : log_(log) {}
    void OnNestedLoopBegin() override { log_->Append("begin"); }
    void OnNestedLoopExit() override { log_->Append("exit"); }

   private:
    Log* log_;
  } observer(&log_);
  manager()->SetNestingObserver(&observer);
  EXPECT_TRUE(runner()->PostTask(
      FROM_HERE,
      BindOnce(
          [](Log* log, TestThreadController* c, SequenceManagerImpl* m) {
            c->RunNestedLoop();
            // Logged once the nested loop has returned, so the depth is back to 0. The second task
            // runs inside that loop and sees 1.
            log->Append("depth " + std::to_string(m->nesting_depth()));
          },
          &log_, controller(), manager())));
  EXPECT_TRUE(runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](Log* log, SequenceManagerImpl* m) {
                       log->Append("inner depth " +
                                   std::to_string(m->nesting_depth()));
                     },
                     &log_, manager())));
  controller()->RunUntilIdle();
  EXPECT_THAT(log_.entries(),
              ElementsAre("begin", "inner depth 1", "exit", "depth 0"));
  // The observer is a local of this test while the manager lives in the fixture, so the pointer
  // has to be cleared before the test body returns.
  manager()->SetNestingObserver(nullptr);
}

TEST_F(SequenceManagerImplTest,
       ReleasedQueueDrainedInNestedLoopDiesAtDepthZero) {
  RefPtr<TaskQueue> doomed = env_.CreateTaskQueue("doomed");
  EXPECT_TRUE(runner()->PostTask(
      FROM_HERE,
      BindOnce(
          [](Log* log, TestThreadController* c, SequenceManagerImpl* m) {
            c->RunNestedLoop();
            // Evaluated after the nested loop but still within the outer task: "doomed" has run
            // its last task, yet it is still counted as shutting down because cleanup waits for
            // depth 0.
            log->Append(
                "after nested, draining " +
                std::to_string(m->queues_to_gracefully_shutdown_count()));
          },
          &log_, controller(), manager())));
  EXPECT_TRUE(
      doomed->task_runner()->PostTask(FROM_HERE, log_.Add("last of doomed")));
  // Drops the last reference while a task is pending, so the queue is kept for a graceful shutdown
  // instead of being dismantled at once. With the post made after this line there would be no
  // runner left to post to.
  doomed = nullptr;
  ASSERT_EQ(manager()->queues_to_gracefully_shutdown_count(), 1u);
  controller()->RunUntilIdle();
  // The queue became empty inside the nested loop but was unregistered and
  // destroyed only after the outer task completed.
  EXPECT_THAT(log_.entries(),
              ElementsAre("last of doomed", "after nested, draining 1"));
  EXPECT_EQ(manager()->queues_to_gracefully_shutdown_count(), 0u);
  EXPECT_EQ(manager()->queues_to_delete_count(), 0u);
  // The one remaining queue is the fixture's own.
  EXPECT_EQ(manager()->active_queue_count(), 1u);
}

// The bit reads true as long as no task from a monitored queue has run since the last call, and
// reading it starts a new period. Tasks of unmonitored queues leave it alone, so only the read
// after "monitored" gives false, and the read after that is true again.
TEST_F(SequenceManagerImplTest, QuiescenceBit) {
  TaskQueue::Spec spec("monitored");
  spec.should_monitor_quiescence = true;
  RefPtr<TaskQueue> monitored = manager()->CreateTaskQueue(spec);
  EXPECT_TRUE(manager()->GetAndClearQuiescenceBit());
  EXPECT_TRUE(manager()->GetAndClearQuiescenceBit());
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Add("unmonitored")));
  controller()->RunUntilIdle();
  EXPECT_TRUE(manager()->GetAndClearQuiescenceBit());
  EXPECT_TRUE(
      monitored->task_runner()->PostTask(FROM_HERE, log_.Add("monitored")));
  controller()->RunUntilIdle();
  EXPECT_FALSE(manager()->GetAndClearQuiescenceBit());
  EXPECT_TRUE(manager()->GetAndClearQuiescenceBit());
}

// The queue keeps its default priority throughout. A hold numbered 3 or lower stops it, one
// numbered 4 or higher does not. With several holds the lowest number decides, so {5, 2} acts like
// {2} and holds the task back.
TEST_F(SequenceManagerImplTest, PriorityHoldsTable) {
  struct Case {
    std::vector<uint8_t> holds;
    bool held_back;
  };
  const Case kCases[] = {
      {{}, false}, {{6}, false}, {{5}, false},   {{4}, false},
      {{3}, true}, {{0}, true},  {{5, 2}, true},
  };
  for (const Case& c : kCases) {
    // Mixing -1 with a uint8_t makes the conditional an int, so the priority is printed as a
    // number and not as a character.
    SCOPED_TRACE(testing::Message() << c.holds.size() << " holds, first "
                                    << (c.holds.empty() ? -1 : c.holds[0]));
    std::vector<std::unique_ptr<PriorityHold>> holds;
    for (uint8_t priority : c.holds)
      holds.push_back(manager()->CreatePriorityHold(priority));
    EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Add("task")));
    // The log is shared by all cases and keeps growing, so each case compares against its size
    // just before running.
    size_t ran_before = log_.entries().size();
    controller()->RunUntilIdle();
    if (c.held_back) {
      EXPECT_EQ(log_.entries().size(), ran_before);
      EXPECT_EQ(queue_->GetNumberOfPendingTasks(), 1u);
      // A held task must not be reported as ready: the controller would be told to run at once and
      // then be given nothing.
      EXPECT_NE(controller()->DelayTillNextTask(), TimeDelta());
    } else {
      EXPECT_EQ(log_.entries().size(), ran_before + 1);
    }
    // Nothing is posted from here on, so any further request for work can only come from releasing
    // the holds.
    int schedule_work_before = controller()->schedule_work_count();
    holds.clear();
    if (c.held_back) {
      EXPECT_GT(controller()->schedule_work_count(), schedule_work_before);
      EXPECT_EQ(controller()->DelayTillNextTask(), TimeDelta());
      controller()->RunUntilIdle();
    }
    // Holds for every case, so no task is left over to disturb the counts of the next one.
    EXPECT_EQ(queue_->GetNumberOfPendingTasks(), 0u);
  }
}

// Holds of the same priority are counted, not merged. Releasing the first changes nothing, so it
// asks for no work and the task stays put; only the second release frees the priority and
// schedules work once.
TEST_F(SequenceManagerImplTest, TwoHoldsOfOnePriority) {
  std::unique_ptr<PriorityHold> first = manager()->CreatePriorityHold(2);
  std::unique_ptr<PriorityHold> second = manager()->CreatePriorityHold(2);
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Add("task")));
  // Taken after the post, so that the post's own wake-up is not mistaken for one caused by a
  // release.
  int schedule_work_before = controller()->schedule_work_count();
  first.reset();
  EXPECT_EQ(controller()->schedule_work_count(), schedule_work_before);
  EXPECT_EQ(controller()->RunUntilIdle(), 0);
  second.reset();
  EXPECT_EQ(controller()->schedule_work_count(), schedule_work_before + 1);
  EXPECT_EQ(controller()->RunUntilIdle(), 1);
}

TEST_F(SequenceManagerImplTest, PriorityHoldMayOutliveTheManager) {
  std::unique_ptr<PriorityHold> hold = manager()->CreatePriorityHold(1);
  EXPECT_EQ(hold->priority(), 1u);
  queue_ = nullptr;
  env_.DestroyManager();
  // The hold's destructor normally reports to the manager, which is already gone here, so it has
  // to notice that and do nothing.
  hold.reset();
}

TEST_F(SequenceManagerImplTest, HeldDelayedWorkIsNotReportedReady) {
  std::unique_ptr<PriorityHold> hold = manager()->CreatePriorityHold(3);
  EXPECT_TRUE(runner()->PostDelayedTask(FROM_HERE, log_.Add("delayed"),
                                        TimeDelta::FromSeconds(1)));
  // A hold does not hide a future run time: the delay still counts down to the task's due time.
  EXPECT_EQ(controller()->DelayTillNextTask(), TimeDelta::FromSeconds(1));
  env_.clock()->Advance(TimeDelta::FromSeconds(1));
  // Nothing runs, but the selection has an effect: it moves the due task from the time domain's
  // care into the work queue, where the hold keeps it.
  EXPECT_EQ(controller()->RunUntilIdle(), 0);
  // Ripe but held: no longer in the time domain, not reported as ready.
  EXPECT_TRUE(controller()->DelayTillNextTask().is_max());
  hold.reset();
  EXPECT_EQ(controller()->RunUntilIdle(), 1);
}

TEST_F(SequenceManagerImplTest, GetTaskRunnerForCurrentTaskFollowsNesting) {
  RefPtr<TaskQueue> other = env_.CreateTaskQueue("other");
  std::vector<SequencedTaskRunner*> seen;
  // Captures nothing, so the same lambda serves as a task of its own on the other queue and as an
  // argument bound into the outer task.
  auto record = [](SequenceManagerImpl* m,
                   std::vector<SequencedTaskRunner*>* seen) {
    seen->push_back(m->GetTaskRunnerForCurrentTask().get());
  };
  EXPECT_TRUE(runner()->PostTask(
      FROM_HERE,
      BindOnce(
          [](decltype(record) record, SequenceManagerImpl* m,
             TestThreadController* c, std::vector<SequencedTaskRunner*>* seen) {
            record(m, seen);
            c->RunNestedLoop();
            // The nested task's record has been removed by now, so the outer task is on top of the
            // stack again and its runner is reported a second time.
            record(m, seen);
          },
          record, manager(), controller(), &seen)));
  EXPECT_TRUE(other->task_runner()->PostTask(
      FROM_HERE, BindOnce(record, manager(), &seen)));
  controller()->RunUntilIdle();
  EXPECT_THAT(seen, ElementsAre(runner().get(), other->task_runner().get(),
                                runner().get()));
  EXPECT_EQ(manager()->GetTaskRunnerForCurrentTask(), nullptr);
}

// Logs both notifications under a given name. The on_will_run hook lets a test change the observer
// list from inside a notification.
class OrderObserver : public TaskObserver {
 public:
  OrderObserver(Log* log, std::string name) : log_(log), name_(name) {}
  void OnTaskWillRun(const PendingTask&) override {
    log_->Append(name_ + " will");
    // The hook is empty unless a test sets it, and calling an empty std::function would throw.
    if (on_will_run)
      on_will_run();
  }
  void OnTaskDidRun(const PendingTask&) override {
    log_->Append(name_ + " did");
  }

  std::function<void()> on_will_run;

 private:
  Log* log_;
  std::string name_;
};

TEST_F(SequenceManagerImplTest, TaskObserversManagerFirstThenQueue) {
  OrderObserver manager_observer(&log_, "manager");
  OrderObserver queue_observer(&log_, "queue");
  manager()->AddTaskObserver(&manager_observer);
  // Added a second time on purpose: the log has a single "manager will" and "manager did", so a
  // repeated add has no effect.
  manager()->AddTaskObserver(&manager_observer);
  queue_->AddTaskObserver(&queue_observer);
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Add("task")));
  TaskQueue::Spec quiet_spec("quiet");
  // Silences the queue for the manager's observers and for its own, so "quiet task" appears in the
  // log with no notices around it.
  quiet_spec.should_notify_observers = false;
  RefPtr<TaskQueue> quiet = manager()->CreateTaskQueue(quiet_spec);
  quiet->AddTaskObserver(&queue_observer);
  EXPECT_TRUE(
      quiet->task_runner()->PostTask(FROM_HERE, log_.Add("quiet task")));
  controller()->RunUntilIdle();
  // The manager's observers come first both before and after the task; the order is not mirrored
  // on completion.
  EXPECT_THAT(log_.entries(),
              ElementsAre("manager will", "queue will", "task", "manager did",
                          "queue did", "quiet task"));
  manager()->RemoveTaskObserver(&manager_observer);
}

TEST_F(SequenceManagerImplTest, ObserverRemovedDuringNotificationIsSkipped) {
  OrderObserver a(&log_, "a");
  OrderObserver b(&log_, "b");
  OrderObserver c(&log_, "c");
  // Runs for both tasks. The first time it removes b, which is next in line, so b is skipped and c
  // still gets its turn. The second time b is already gone and the removal does nothing.
  a.on_will_run = [this, &b] { manager()->RemoveTaskObserver(&b); };
  manager()->AddTaskObserver(&a);
  manager()->AddTaskObserver(&b);
  manager()->AddTaskObserver(&c);
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Add("one")));
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Add("two")));
  controller()->RunUntilIdle();
  EXPECT_THAT(log_.entries(),
              ElementsAre("a will", "c will", "one", "a did", "c did", "a will",
                          "c will", "two", "a did", "c did"));
  manager()->RemoveTaskObserver(&a);
  manager()->RemoveTaskObserver(&c);
}

TEST_F(SequenceManagerImplTest, TaskDurationObserversAtDepthZeroOnly) {
  class DurationObserver : public TaskDurationObserver {
   public:
    void OnTaskStarted(TimeTicks start) override { starts.push_back(start); }
    void OnTaskFinished(TimeTicks start, TimeTicks end) override {
      // Keeps the start time passed on completion as well, to check that it equals the one
      // announced in OnTaskStarted.
      durations.push_back(end - start);
      finish_starts.push_back(start);
    }
    std::vector<TimeTicks> starts;
    std::vector<TimeTicks> finish_starts;
    std::vector<TimeDelta> durations;
  } observer;
  manager()->AddTaskDurationObserver(&observer);
  const TimeTicks start = env_.clock()->NowTicks();
  ManualTickClock* clock = env_.clock();
  EXPECT_TRUE(runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](ManualTickClock* clock, TestThreadController* c) {
                       clock->Advance(TimeDelta::FromMilliseconds(5));
                       // Runs the second posted task, which advances the clock by 3 ms while the
                       // outer task is still being timed.
                       c->RunNestedLoop();
                       clock->Advance(TimeDelta::FromMilliseconds(5));
                     },
                     clock, controller())));
  EXPECT_TRUE(runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](ManualTickClock* clock) {
                       clock->Advance(TimeDelta::FromMilliseconds(3));
                     },
                     clock)));
  controller()->RunUntilIdle();
  // Only the outer task is timed: the nested one runs at depth 1.
  EXPECT_THAT(observer.starts, ElementsAre(start));
  EXPECT_THAT(observer.finish_starts, ElementsAre(start));
  // 5 ms before the nested loop, 3 ms inside it and 5 ms after it add up to 13 ms: nested work
  // counts towards the outer task's duration.
  EXPECT_THAT(observer.durations, ElementsAre(TimeDelta::FromMilliseconds(13)));
  manager()->RemoveTaskDurationObserver(&observer);
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Add("untimed")));
  controller()->RunUntilIdle();
  EXPECT_EQ(observer.starts.size(), 1u);
}

TEST_F(SequenceManagerImplTest, PendingTaskCountSumsQueues) {
  RefPtr<TaskQueue> other = env_.CreateTaskQueue("other");
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Add("a")));
  EXPECT_TRUE(runner()->PostDelayedTask(FROM_HERE, log_.Add("b"),
                                        TimeDelta::FromSeconds(1)));
  EXPECT_TRUE(other->task_runner()->PostTask(FROM_HERE, log_.Add("c")));
  // Delayed tasks count as pending too: "a" and "c" are immediate and "b" is delayed. The clock
  // does not move, so only "b" is left after the run.
  EXPECT_EQ(manager()->GetPendingTaskCount(), 3u);
  controller()->RunUntilIdle();
  EXPECT_EQ(manager()->GetPendingTaskCount(), 1u);
}

TEST_F(SequenceManagerImplTest, SettingsAreForwardedToTheController) {
  manager()->SetWorkBatchSize(4);
  manager()->SetTimerSlack(TIMER_SLACK_MAXIMUM);
  manager()->SetDefaultTaskRunner(runner());
  EXPECT_EQ(controller()->work_batch_size(), 4);
  EXPECT_EQ(controller()->timer_slack(), TIMER_SLACK_MAXIMUM);
  EXPECT_EQ(manager()->GetTaskRunner(), runner());
  EXPECT_EQ(manager()->GetTickClock(), env_.clock());
  EXPECT_EQ(manager()->NowTicks(), env_.clock()->NowTicks());
  EXPECT_EQ(manager()->GetTaskTimingSettings().cpu_time_sampling_rate, 0.0);
  // SetNestingObserver is not called in this test, so the single registration is the manager's own
  // with the controller.
  EXPECT_EQ(controller()->nesting_observer_count(), 1u);
}

TEST_F(SequenceManagerImplTest, DestructionUnregistersEverything) {
  // A copy of the runner, so that it outlives the manager and can be tried after the destruction.
  RefPtr<SingleThreadTaskRunner> kept = runner();
  auto alive = std::make_shared<int>(0);
  EXPECT_TRUE(runner()->PostTask(FROM_HERE,
                                 BindOnce([](std::shared_ptr<int>) {}, alive)));
  EXPECT_TRUE(runner()->PostDelayedTask(
      FROM_HERE, BindOnce([](std::shared_ptr<int>) {}, alive),
      TimeDelta::FromSeconds(1)));
  // One reference is held by the test and one by each closure. The count of 1 after the
  // destruction shows that the immediate and the delayed closure were both destroyed without
  // running.
  EXPECT_EQ(alive.use_count(), 3);
  env_.DestroyManager();
  EXPECT_EQ(alive.use_count(), 1);
  // A runner that outlives its manager refuses the post and returns false.
  EXPECT_FALSE(kept->PostTask(FROM_HERE, BindOnce([] {})));
}

// A delayed task that falls due while a backlog of posts waits to be handed
// to its queue still ranks behind every one of them, as if the whole
// backlog had been filed when the first of it ran.
TEST_F(SequenceManagerImplTest, ADueDelayedTaskRanksBehindAWaitingBacklog) {
  // 192 posts, three times what a selection files ahead, so most of them are still in the incoming
  // list when the delayed task falls due.
  constexpr size_t kPosts = 3 * SequenceManagerImpl::kTasksFiledAhead;
  EXPECT_TRUE(runner()->PostDelayedTask(FROM_HERE, log_.Add("delayed"),
                                        TimeDelta::FromMilliseconds(1)));
  for (size_t i = 0; i < kPosts; ++i)
    EXPECT_TRUE(runner()->PostTask(FROM_HERE, log_.Add("posted")));
  RunningTaskRecord* record = manager()->SelectNextTask();
  ASSERT_NE(record, nullptr);
  std::move(record->task.task).RunOnce();
  manager()->DidRunTask();
  env_.clock()->Advance(TimeDelta::FromMilliseconds(1));
  // The 191 posts not yet run plus the delayed task make 192, which happens to equal kPosts.
  EXPECT_EQ(controller()->RunUntilIdle(), static_cast<int>(kPosts));
  ASSERT_EQ(log_.entries().size(), kPosts + 1);
  EXPECT_EQ(log_.entries().back(), "delayed");
}

// A manager with one queue hands a long backlog to it a few tasks ahead of
// those it runs, in posting order, and numbers them in that order.
TEST(SequenceManagerBacklogTest, OneQueueIsHandedABacklogAFewTasksAhead) {
  TestSequenceManager env;
  // Created as a TaskQueueImpl first, so the test can keep a raw pointer for counting filed tasks.
  // Ownership then moves into the TaskQueue, and the pointer is valid only while that queue keeps
  // it.
  std::unique_ptr<TaskQueueImpl> owned =
      env.manager()->CreateTaskQueueImpl(TaskQueue::Spec("solo"));
  TaskQueueImpl* impl = owned.get();
  auto queue =
      MakeRefCounted<TaskQueue>(std::move(owned), env.manager()->GetWeakPtr());
  constexpr size_t kAhead = SequenceManagerImpl::kTasksFiledAhead;
  constexpr int kPosts = static_cast<int>(10 * kAhead);
  std::vector<int> ran;
  for (int i = 0; i < kPosts; ++i) {
    EXPECT_TRUE(queue->task_runner()->PostTask(
        FROM_HERE,
        BindOnce([](std::vector<int>* ran, int i) { ran->push_back(i); }, &ran,
                 i)));
  }
  // Below the first number handed out, 2, so the strict comparison also holds for the first task.
  EnqueueOrder last_order = 0;
  for (int i = 0; i < kPosts; ++i) {
    RunningTaskRecord* record = env.manager()->SelectNextTask();
    ASSERT_NE(record, nullptr) << i;
    // This count does not drain the incoming list, unlike GetNumberOfPendingTasks, so it shows
    // what the selection itself filed: at most 64 of the 640 posts.
    EXPECT_LE(impl->GetNumberOfFiledImmediateTasks(), kAhead) << i;
    EXPECT_GT(record->task.enqueue_order, last_order) << i;
    last_order = record->task.enqueue_order;
    std::move(record->task.task).RunOnce();
    env.manager()->DidRunTask();
  }
  EXPECT_EQ(env.manager()->SelectNextTask(), nullptr);
  ASSERT_EQ(ran.size(), static_cast<size_t>(kPosts));
  for (int i = 0; i < kPosts; ++i)
    EXPECT_EQ(ran[static_cast<size_t>(i)], i);
  // A question about the queue's work hands it everything at once.
  for (int i = 0; i < kPosts; ++i)
    EXPECT_TRUE(queue->task_runner()->PostTask(FROM_HERE, BindOnce([] {})));
  // The closure is left unrun; DidRunTask completes the record all the same, leaving 639 of the
  // 640 tasks.
  ASSERT_NE(env.manager()->SelectNextTask(), nullptr);
  env.manager()->DidRunTask();
  EXPECT_EQ(queue->GetNumberOfPendingTasks(), static_cast<size_t>(kPosts - 1));
  // Has to come after the pending count, since that call is what moves the rest of the backlog
  // into the queue.
  EXPECT_EQ(impl->GetNumberOfFiledImmediateTasks(),
            static_cast<size_t>(kPosts - 1));
}

TEST(SequenceManagerSettingsTest, BuilderDefaultsAndPumpType) {
  SequenceManagerSettings settings =
      SequenceManagerSettings::Builder()
          .SetMessagePumpType(MessagePumpType::IO)
          .Build();
  EXPECT_EQ(settings.message_pump_type, MessagePumpType::IO);
  EXPECT_FALSE(settings.randomised_sampling_enabled);
  EXPECT_FALSE(settings.add_queue_time_to_tasks);
  EXPECT_FALSE(settings.anti_starvation_logic_disabled);
  EXPECT_NE(settings.clock, nullptr);
  EXPECT_EQ(SequenceManagerSettings().message_pump_type,
            MessagePumpType::DEFAULT);
}

// With randomised sampling on, the CPU time sampling rate is 0.01, about one task in a hundred.
// With the default settings it is 0.0, as SettingsAreForwardedToTheController expects.
TEST(SequenceManagerSamplingTest, SamplingRateFromSettings) {
  SequenceManagerSettings settings;
  settings.randomised_sampling_enabled = true;
  TestSequenceManager env(settings);
  EXPECT_EQ(env.manager()->GetTaskTimingSettings().cpu_time_sampling_rate,
            0.01);
}

TEST(SequenceManagerUnboundTest, QueuesMadeBeforeBindingAcceptPosts) {
  TestSequenceManager env(SequenceManagerSettings(), /*bind=*/false);
  RefPtr<TaskQueue> queue = env.CreateTaskQueue();
  Log log;
  // Before binding every caller is "another thread": delayed posts hop.
  EXPECT_TRUE(queue->task_runner()->PostTask(FROM_HERE, log.Add("now")));
  EXPECT_TRUE(queue->task_runner()->PostDelayedTask(FROM_HERE, log.Add("later"),
                                                    TimeDelta::FromSeconds(1)));
  // No thread is bound yet, so even the thread that created the manager is not the queue's
  // sequence. Binding changes the answer for the same runner.
  EXPECT_FALSE(queue->task_runner()->RunsTasksInCurrentSequence());
  env.manager()->BindToCurrentThread();
  EXPECT_TRUE(queue->task_runner()->RunsTasksInCurrentSequence());
  // The clock has not moved since the posts, so exactly 1 s makes "later" due, although it was
  // posted before binding.
  env.controller()->FastForwardBy(TimeDelta::FromSeconds(1));
  EXPECT_THAT(log.entries(), ElementsAre("now", "later"));
}

}  // namespace
}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
