/*
 * Tests task queues from the outside: posting order and numbering, delays, cross-thread posts,
 * shutdown, observers and refused posts. Most tests post through a queue's runner, step the test
 * controller or its clock, and then compare what ran. A task observer snapshots a task's fields
 * just before it runs, and the labelled closure running inside that task files the snapshot under
 * its label. Tests that care about destruction rather than order post closures carrying a counted
 * token. Time moves only when a test advances the clock, so exact run times and sequence numbers
 * can be checked.
 */
#include "base/task/sequence_manager/task_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/lock.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_observer.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/test/test_sequence_manager.h"

namespace base {
namespace sequence_manager {
namespace {

using ::testing::ElementsAre;

// What a task looked like when it was about to run.
struct RanTask {
  std::string label;
  // Taken at posting for a delayed task, and when the queue's thread files it for an immediate
  // one.
  int sequence_num;
  // Equals the sequence number for an immediate task; a delayed task gets it only on ripening, so
  // the two differ there.
  EnqueueOrder enqueue_order;
  // Null for a plain immediate post, unless the queue stamps immediate tasks or the manager adds
  // queue times.
  TimeTicks delayed_run_time;
  // Null unless the manager's add-queue-time option was on when the task was posted.
  TimeTicks queue_time;
  bool nestable;
};

// Records the tasks of a queue that run a Label closure, with their label.
class Recorder : public TaskObserver {
 public:
  // Pushes a snapshot with an empty label, which Record fills in if the task runs a Label closure.
  // The downcast relies on the queue passing its own Task objects to observers.
  void OnTaskWillRun(const PendingTask& task) override {
    const Task& queued = static_cast<const Task&>(task);
    running_.push_back({"", queued.sequence_num, queued.enqueue_order,
                        queued.delayed_run_time, queued.queue_time,
                        queued.nestable});
  }
  // Pops what the matching OnTaskWillRun pushed. The calls must come in pairs, or Record would
  // label the wrong task.
  void OnTaskDidRun(const PendingTask&) override { running_.pop_back(); }

  // The closure to post: records the task running it under |label|.
  OnceClosure Label(std::string label) {
    // The closure holds a bare pointer, so the recorder must be alive whenever the closure runs.
    return BindOnce(&Recorder::Record, Unretained(this), std::move(label));
  }

  std::vector<std::string> labels() const {
    std::vector<std::string> result;
    for (const RanTask& task : ran_)
      result.push_back(task.label);
    return result;
  }
  const std::vector<RanTask>& ran() const { return ran_; }

 private:
  // Runs inside the posted task, between the two observer calls, so the last entry of running_ is
  // the very task executing it. The recorder must therefore already observe the queue posted to;
  // otherwise running_ is empty and back() is invalid.
  void Record(std::string label) {
    RanTask task = running_.back();
    task.label = std::move(label);
    ran_.push_back(task);
  }

  // A stack, innermost task last, so a task run from within another would still find its own
  // snapshot on top.
  std::vector<RanTask> running_;
  // Filled in run order, and only by Label closures; a cross-thread hop task is observed but
  // leaves no entry here.
  std::vector<RanTask> ran_;
};

// Counts closures alive: every one made must be destroyed exactly once.
class ClosureTracker {
 public:
  // Stands for one count in alive_. It can be moved but not copied, so a closure carries exactly
  // one count however often it changes hands.
  class Token {
   public:
    explicit Token(ClosureTracker* tracker) : tracker_(tracker) {
      tracker_->alive_.fetch_add(1);
    }
    // Clears the source's pointer, so that the count passes to the new token and the moved-from
    // one subtracts nothing when it dies.
    Token(Token&& other) noexcept
        : tracker_(std::exchange(other.tracker_, nullptr)) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() {
      if (tracker_)
        tracker_->alive_.fetch_sub(1);
    }

   private:
    ClosureTracker* tracker_;
  };

  // The token is part of the closure's bound state, so the count drops whether the closure runs or
  // is thrown away without running.
  OnceClosure Make() {
    return BindOnce([](Token) {}, Token(this));
  }
  // Also counts runs, which lets a test tell a closure that ran from one that was only destroyed.
  // The counter behind ran must outlive the closure.
  OnceClosure MakeCounting(std::atomic<int>* ran) {
    return BindOnce([](std::atomic<int>* ran, Token) { ran->fetch_add(1); },
                    ran, Token(this));
  }
  int alive() const { return alive_.load(); }

 private:
  // Atomic because closures are made on posting threads, and destroyed there too when a post is
  // refused.
  std::atomic<int> alive_{0};
};

class TaskQueueTest : public testing::Test {
 protected:
  TaskQueueTest() : queue_(env_.CreateTaskQueue("test_tq")) {
    queue_->AddTaskObserver(&recorder_);
  }

  internal::TestThreadController* controller() { return env_.controller(); }
  // Returns the handle's own reference; tests that post after dropping or shutting down the queue
  // copy it first.
  const RefPtr<SingleThreadTaskRunner>& runner() {
    return queue_->task_runner();
  }

  // Declared before queue_ because members are built in declaration order and the constructor
  // creates the queue from env_.
  TestSequenceManager env_;
  RefPtr<TaskQueue> queue_;
  Recorder recorder_;
};

TEST_F(TaskQueueTest, ImmediatePostsRunInPostOrderWithIncreasingNumbers) {
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, recorder_.Label("a")));
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, recorder_.Label("b")));
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, recorder_.Label("c")));
  EXPECT_EQ(queue_->GetNumberOfPendingTasks(), 3u);
  EXPECT_EQ(controller()->RunUntilIdle(), 3);
  ASSERT_THAT(recorder_.labels(), ElementsAre("a", "b", "c"));
  // The counter starts at 2; an immediate task's number is its order.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recorder_.ran()[i].sequence_num, static_cast<int>(2 + i));
    EXPECT_EQ(recorder_.ran()[i].enqueue_order, 2 + i);
    EXPECT_TRUE(recorder_.ran()[i].delayed_run_time.is_null());
    EXPECT_TRUE(recorder_.ran()[i].queue_time.is_null());
    EXPECT_TRUE(recorder_.ran()[i].nestable);
  }
  EXPECT_EQ(queue_->GetNumberOfPendingTasks(), 0u);
}

TEST_F(TaskQueueTest, ScheduleWorkOnlyWhenIncomingListStartsFilling) {
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, recorder_.Label("a")));
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, recorder_.Label("b")));
  // Only the first post found the list empty, so two posts cost one wake-up.
  EXPECT_EQ(controller()->schedule_work_count(), 1);
  // The manager swaps the list in when it runs the first task; b is then in
  // the work queue, so a post goes into the empty list silently.
  EXPECT_TRUE(controller()->RunNextTask());
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, recorder_.Label("c")));
  EXPECT_EQ(controller()->schedule_work_count(), 1);
  EXPECT_EQ(controller()->RunUntilIdle(), 2);
  // Empty everywhere again: the next post wakes the thread.
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, recorder_.Label("d")));
  EXPECT_EQ(controller()->schedule_work_count(), 2);
  controller()->RunUntilIdle();
  EXPECT_THAT(recorder_.labels(), ElementsAre("a", "b", "c", "d"));
}

TEST_F(TaskQueueTest, ZeroDelayIsAnImmediatePost) {
  EXPECT_TRUE(runner()->PostDelayedTask(FROM_HERE, recorder_.Label("zero"), TimeDelta()));
  EXPECT_TRUE(runner()->PostDelayedTask(FROM_HERE, recorder_.Label("later"),
                            TimeDelta::FromMilliseconds(1)));
  // The clock stands still here, so the 1 ms task stays pending and only the zero-delay one runs.
  controller()->RunUntilIdle();
  ASSERT_THAT(recorder_.labels(), ElementsAre("zero"));
  EXPECT_TRUE(recorder_.ran()[0].delayed_run_time.is_null());
  // The delayed post took its number when posted (2); the immediate one
  // took the next when the thread filed it.
  EXPECT_EQ(recorder_.ran()[0].enqueue_order, 3u);
}

TEST_F(TaskQueueTest, NonNestablePostIsMarked) {
  EXPECT_TRUE(runner()->PostNonNestableDelayedTask(FROM_HERE, recorder_.Label("nn"),
                                       TimeDelta()));
  controller()->RunUntilIdle();
  ASSERT_EQ(recorder_.ran().size(), 1u);
  EXPECT_FALSE(recorder_.ran()[0].nestable);
}

// The second delay is one microsecond short of the int64_t maximum, so adding it to the current
// time would overflow. Both run times must saturate at TimeTicks::Max() rather than wrap round to
// the past, which would make the tasks due at once.
TEST_F(TaskQueueTest, OverflowingDelayNeverRipens) {
  EXPECT_TRUE(runner()->PostDelayedTask(FROM_HERE, recorder_.Label("never"),
                            TimeDelta::Max()));
  EXPECT_TRUE(runner()->PostDelayedTask(
      FROM_HERE, recorder_.Label("huge"),
      TimeDelta::FromMicroseconds(std::numeric_limits<int64_t>::max() - 1)));
  // 100,000 days is about 8.6e15 microseconds, well inside the int64_t limit of about 9.2e18, so
  // the clock itself does not overflow.
  controller()->FastForwardBy(TimeDelta::FromHours(24 * 100000));
  EXPECT_TRUE(recorder_.labels().empty());
  EXPECT_EQ(queue_->GetNumberOfPendingTasks(), 2u);
  EXPECT_EQ(controller()->last_delayed_do_work_time(), TimeTicks::Max());
}

TEST_F(TaskQueueTest, StampImmediateTasksGivesPostTimeAsRunTime) {
  TaskQueue::Spec spec("stamped");
  spec.stamp_immediate_tasks = true;
  RefPtr<TaskQueue> stamped = env_.manager()->CreateTaskQueue(spec);
  stamped->AddTaskObserver(&recorder_);
  TimeTicks posted_at = env_.clock()->NowTicks();
  EXPECT_TRUE(
      stamped->task_runner()->PostTask(FROM_HERE, recorder_.Label("s")));
  // Separates posting from running by a second, so the check below proves the stamp is taken at
  // the post and not at the run.
  env_.clock()->Advance(TimeDelta::FromSeconds(1));
  controller()->RunUntilIdle();
  ASSERT_EQ(recorder_.ran().size(), 1u);
  EXPECT_EQ(recorder_.ran()[0].delayed_run_time, posted_at);
  EXPECT_TRUE(recorder_.ran()[0].queue_time.is_null());
}

TEST_F(TaskQueueTest, AddQueueTimeOptionStampsEveryPost) {
  env_.manager()->SetAddQueueTimeToTasks(true);
  TimeTicks posted_at = env_.clock()->NowTicks();
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, recorder_.Label("immediate")));
  EXPECT_TRUE(runner()->PostDelayedTask(FROM_HERE, recorder_.Label("delayed"),
                            TimeDelta::FromSeconds(2)));
  controller()->FastForwardBy(TimeDelta::FromSeconds(2));
  ASSERT_THAT(recorder_.labels(), ElementsAre("immediate", "delayed"));
  EXPECT_EQ(recorder_.ran()[0].queue_time, posted_at);
  // With the option on, an immediate task gets its post time as run time as well, not only as
  // queue time.
  EXPECT_EQ(recorder_.ran()[0].delayed_run_time, posted_at);
  EXPECT_EQ(recorder_.ran()[1].queue_time, posted_at);
  EXPECT_EQ(recorder_.ran()[1].delayed_run_time,
            posted_at + TimeDelta::FromSeconds(2));
}

TEST_F(TaskQueueTest, PostsFromTwoThreadsRunInSequenceNumberOrder) {
  constexpr int kPostsPerThread = 500;
  auto post_many = [this](const char* prefix) {
    for (int i = 0; i < kPostsPerThread; ++i)
      EXPECT_TRUE(runner()->PostTask(
          FROM_HERE, recorder_.Label(prefix + std::to_string(i))));
  };
  std::thread a(post_many, "a");
  std::thread b(post_many, "b");
  a.join();
  b.join();
  // Both posters are joined first, so a single drain sees all 1000 posts.
  EXPECT_EQ(controller()->RunUntilIdle(), 2 * kPostsPerThread);
  const std::vector<RanTask>& ran = recorder_.ran();
  ASSERT_EQ(ran.size(), 2u * kPostsPerThread);
  int next_a = 0;
  int next_b = 0;
  for (size_t i = 0; i < ran.size(); ++i) {
    if (i > 0) {
      // Strictly less, so this also catches duplicate numbers. How the two threads interleave is
      // left open.
      EXPECT_LT(ran[i - 1].sequence_num, ran[i].sequence_num);
    }
    // Each thread's own posts keep their order.
    if (ran[i].label[0] == 'a') {
      EXPECT_EQ(ran[i].label, "a" + std::to_string(next_a++));
    } else {
      EXPECT_EQ(ran[i].label, "b" + std::to_string(next_b++));
    }
  }
}

TEST_F(TaskQueueTest, CrossThreadDelayedPostHopsAndTakesThreeNumbers) {
  std::thread poster([this] {
    EXPECT_TRUE(runner()->PostDelayedTask(FROM_HERE, recorder_.Label("delayed"),
                              TimeDelta::FromSeconds(10)));
  });
  poster.join();
  // One immediate hop task until it runs.
  EXPECT_EQ(queue_->GetNumberOfPendingTasks(), 1u);
  EXPECT_EQ(controller()->schedule_work_count(), 1);
  // The hop files the delayed task on the queue's thread.
  EXPECT_EQ(controller()->RunUntilIdle(), 1);
  // Still one, but a different task: the hop has run and the delayed task it filed has taken its
  // place.
  EXPECT_EQ(queue_->GetNumberOfPendingTasks(), 1u);
  EXPECT_TRUE(recorder_.labels().empty());

  controller()->FastForwardBy(TimeDelta::FromSeconds(10));
  ASSERT_THAT(recorder_.labels(), ElementsAre("delayed"));
  // 2: the delayed task's number; 3: the hop; 4: its enqueue order on
  // ripening.
  EXPECT_EQ(recorder_.ran()[0].sequence_num, 2);
  EXPECT_EQ(recorder_.ran()[0].enqueue_order, 4u);
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, recorder_.Label("next")));
  controller()->RunUntilIdle();
  // Numbers 2, 3 and 4 went to the delayed post, so the next immediate task gets 5.
  EXPECT_EQ(recorder_.ran()[1].sequence_num, 5);
}

TEST_F(TaskQueueTest, CrossThreadDelayedPostAlreadyDueRunsAtHopTime) {
  std::thread poster([this] {
    EXPECT_TRUE(runner()->PostDelayedTask(FROM_HERE, recorder_.Label("late"),
                              TimeDelta::FromMilliseconds(5)));
  });
  poster.join();
  // Read after the join, yet equal to the post time, since the clock has not been advanced since.
  TimeTicks posted_at = env_.clock()->NowTicks();
  // The thread was busy: by the time the hop runs, the task is overdue.
  env_.clock()->Advance(TimeDelta::FromMilliseconds(50));
  TimeTicks hop_time = env_.clock()->NowTicks();
  EXPECT_TRUE(controller()->RunNextTask());  // the hop
  internal::SequenceManagerImpl* manager = env_.manager();
  // Already in the delayed work queue: nothing left in the delayed heap.
  EXPECT_EQ(manager->GetRealTimeDomain()->NumberOfScheduledWakeUps(), 0u);
  EXPECT_EQ(queue_->GetNumberOfPendingTasks(), 1u);
  EXPECT_TRUE(controller()->RunNextTask());
  ASSERT_THAT(recorder_.labels(), ElementsAre("late"));
  // Posted at T with 5 ms of delay and filed at T + 50 ms, the task records T + 50 ms as its run
  // time, not T + 5 ms.
  EXPECT_EQ(recorder_.ran()[0].delayed_run_time, hop_time);
  EXPECT_NE(recorder_.ran()[0].delayed_run_time,
            posted_at + TimeDelta::FromMilliseconds(5));
}

TEST_F(TaskQueueTest, ShutdownTaskQueueRefusesPostsAndKeepsName) {
  ClosureTracker tracker;
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, tracker.Make()));
  EXPECT_TRUE(runner()->PostDelayedTask(FROM_HERE, tracker.Make(),
                            TimeDelta::FromSeconds(1)));
  EXPECT_EQ(tracker.alive(), 2);
  RefPtr<SingleThreadTaskRunner> old_runner = runner();
  queue_->ShutdownTaskQueue();
  // Pending tasks were destroyed at once.
  EXPECT_EQ(tracker.alive(), 0);
  EXPECT_FALSE(old_runner->PostDelayedTask(FROM_HERE, tracker.Make(),
                                           TimeDelta::FromSeconds(1)));
  // A refused post destroys its closure, which is why the tracker is back at zero on the next
  // line.
  EXPECT_FALSE(old_runner->PostTask(FROM_HERE, tracker.Make()));
  EXPECT_EQ(tracker.alive(), 0);
  EXPECT_STREQ(queue_->GetName(), "test_tq");
  EXPECT_EQ(queue_->GetNumberOfPendingTasks(), 0u);
  queue_->ShutdownTaskQueue();  // a second time does nothing
  EXPECT_EQ(controller()->RunUntilIdle(), 0);
}

TEST_F(TaskQueueTest, RunnersOutliveTheManager) {
  RefPtr<SingleThreadTaskRunner> old_runner = runner();
  ClosureTracker tracker;
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, tracker.Make()));
  env_.DestroyManager();
  EXPECT_EQ(tracker.alive(), 0);
  EXPECT_FALSE(old_runner->PostTask(FROM_HERE, tracker.Make()));
  EXPECT_EQ(queue_->GetNumberOfPendingTasks(), 0u);
  // With the manager gone, both an explicit shutdown and releasing the handle must still work.
  queue_->ShutdownTaskQueue();
  queue_ = nullptr;
}

TEST_F(TaskQueueTest, RunsTasksInCurrentSequenceOnlyOnTheManagerThread) {
  EXPECT_TRUE(runner()->RunsTasksInCurrentSequence());
  // Starts as the wrong answer, so the test fails if the thread never writes it.
  bool other_thread_answer = true;
  std::thread other(
      [&] { other_thread_answer = runner()->RunsTasksInCurrentSequence(); });
  other.join();
  EXPECT_FALSE(other_thread_answer);
}

TEST_F(TaskQueueTest, ReleasedQueueRunsUntilEmptyThenIsDestroyed) {
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, recorder_.Label("a")));
  EXPECT_TRUE(runner()->PostDelayedTask(FROM_HERE, recorder_.Label("b"),
                            TimeDelta::FromSeconds(1)));
  RefPtr<SingleThreadTaskRunner> kept_runner = runner();
  internal::SequenceManagerImpl* manager = env_.manager();
  // Drops the handle without ShutdownTaskQueue, so the queue keeps its pending tasks and is only
  // marked for graceful shutdown. The kept runner does not keep the handle alive.
  queue_ = nullptr;
  EXPECT_EQ(manager->queues_to_gracefully_shutdown_count(), 1u);
  EXPECT_EQ(manager->active_queue_count(), 1u);
  // Still accepting work while draining.
  EXPECT_TRUE(kept_runner->PostTask(FROM_HERE, recorder_.Label("c")));
  controller()->RunUntilIdle();
  EXPECT_THAT(recorder_.labels(), ElementsAre("a", "c"));
  // The delayed task b is still pending, which keeps the queue from being destroyed.
  EXPECT_EQ(manager->queues_to_gracefully_shutdown_count(), 1u);
  controller()->FastForwardBy(TimeDelta::FromSeconds(1));
  EXPECT_THAT(recorder_.labels(), ElementsAre("a", "c", "b"));
  // Destroyed at the end of the first task after it became empty.
  EXPECT_EQ(manager->queues_to_gracefully_shutdown_count(), 0u);
  EXPECT_EQ(manager->queues_to_delete_count(), 0u);
  EXPECT_EQ(manager->active_queue_count(), 0u);
  EXPECT_FALSE(kept_runner->PostTask(FROM_HERE, recorder_.Label("d")));
}

class CountingQueueObserver : public QueueObserver {
 public:
  // Called on whichever thread posts, so posted_delays needs the lock. The test reads it unlocked
  // only after joining the other poster.
  void OnTaskPosted(const Location&, TimeDelta delay) override {
    AutoLock lock(lock_);
    posted_delays.push_back(delay);
  }
  void OnNextWakeUpChanged(TimeTicks wake_up) override {
    wake_ups.push_back(wake_up);
  }

  Lock lock_;
  std::vector<TimeDelta> posted_delays;
  std::vector<TimeTicks> wake_ups;
};

TEST_F(TaskQueueTest, QueueObserverHearsPostsAndWakeUps) {
  CountingQueueObserver observer;
  queue_->SetObserver(&observer);
  TimeTicks now = env_.clock()->NowTicks();
  EXPECT_TRUE(runner()->PostDelayedTask(FROM_HERE, recorder_.Label("d"),
                            TimeDelta::FromSeconds(3)));
  std::thread other([this] {
    EXPECT_TRUE(runner()->PostDelayedTask(FROM_HERE, recorder_.Label("x"),
                              TimeDelta::FromSeconds(5)));
  });
  other.join();
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, recorder_.Label("i")));
  // The cross-thread delayed post also shows its immediate hop.
  EXPECT_THAT(observer.posted_delays,
              ElementsAre(TimeDelta::FromSeconds(3), TimeDelta::FromSeconds(5),
                          TimeDelta(), TimeDelta()));
  // The first delayed task set a wake-up while the queue had no immediate
  // work; the reload of immediate work reports a null time.
  ASSERT_FALSE(observer.wake_ups.empty());
  EXPECT_EQ(observer.wake_ups[0], now + TimeDelta::FromSeconds(3));
  controller()->RunUntilIdle();
  // When the hop files x, due at 5 s, d at 3 s is still the earliest, so no new wake-up is
  // reported and the null time stays last.
  EXPECT_EQ(observer.wake_ups.back(), TimeTicks());
  // The observer is a local, so the queue must let go of it before it leaves scope.
  queue_->SetObserver(nullptr);
}

TEST_F(TaskQueueTest, TaskObserversAddedTwiceHearOnce) {
  class Counter : public TaskObserver {
   public:
    void OnTaskWillRun(const PendingTask&) override { ++will; }
    void OnTaskDidRun(const PendingTask&) override { ++did; }
    int will = 0;
    int did = 0;
  } counter;
  queue_->AddTaskObserver(&counter);
  queue_->AddTaskObserver(&counter);
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, recorder_.Label("a")));
  controller()->RunUntilIdle();
  EXPECT_EQ(counter.will, 1);
  EXPECT_EQ(counter.did, 1);
  // One removal is enough despite two additions, as the unchanged count after b shows.
  queue_->RemoveTaskObserver(&counter);
  EXPECT_TRUE(runner()->PostTask(FROM_HERE, recorder_.Label("b")));
  controller()->RunUntilIdle();
  EXPECT_EQ(counter.will, 1);
}

TEST_F(TaskQueueTest, PostingWhileUnregisteringEitherLandsOrIsRefused) {
  // Many threads keep posting while the queue is shut down: every closure
  // is destroyed exactly once, and none runs after the shutdown. Each
  // poster makes a fixed number of attempts, so draining ends however much
  // faster than the owner the posters run.
  constexpr int kPosters = 4;
  // Four posters make 4000 attempts in all, far above the 200 acceptances the loop below waits
  // for.
  constexpr int kAttemptsPerPoster = 1000;
  ClosureTracker tracker;
  std::atomic<int> ran{0};
  std::atomic<int> accepted{0};
  RefPtr<SingleThreadTaskRunner> shared_runner = runner();
  std::vector<std::thread> posters;
  for (int t = 0; t < kPosters; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kAttemptsPerPoster; ++i) {
        // Alternates immediate posts with delays of 1 to 4 ms, so the shutdown races with both
        // posting paths.
        TimeDelta delay =
            (i % 2) ? TimeDelta::FromMilliseconds(t + 1) : TimeDelta();
        if (shared_runner->PostDelayedTask(FROM_HERE,
                                           tracker.MakeCounting(&ran), delay)) {
          accepted.fetch_add(1);
        }
      }
    });
  }
  // Every attempt before the shutdown is accepted, so 200 are reached.
  while (accepted.load() < 200)
    controller()->RunUntilIdle();
  queue_->ShutdownTaskQueue();
  // Tasks run only on this thread, so none is in progress here and the count must stay fixed from
  // now on.
  int ran_at_shutdown = ran.load();
  for (std::thread& poster : posters)
    poster.join();
  controller()->RunUntilIdle();
  EXPECT_EQ(ran.load(), ran_at_shutdown);
  EXPECT_EQ(tracker.alive(), 0);
}

// GoogleTest runs suites whose names end in DeathTest before the others, so keep the suffix. Each
// statement dies in a child process, and the cast to void discards the nodiscard result. Immediate
// and delayed posts are both checked.
TEST(TaskQueueDeathTest, NullClosureTraps) {
  TestSequenceManager env;
  RefPtr<TaskQueue> queue = env.CreateTaskQueue();
  EXPECT_DEATH(static_cast<void>(
                   queue->task_runner()->PostTask(FROM_HERE, OnceClosure())),
               "null closure");
  EXPECT_DEATH(static_cast<void>(queue->task_runner()->PostDelayedTask(
                   FROM_HERE, OnceClosure(), TimeDelta::FromSeconds(1))),
               "null closure");
}

TEST(NullTaskRunnerTest, RefusesEverything) {
  // A handle built with no queue behind it, whose runner is then the one that refuses posts.
  RefPtr<TaskQueue> queue = MakeRefCounted<TaskQueue>(
      nullptr, WeakPtr<internal::SequenceManagerImpl>());
  EXPECT_STREQ(queue->GetName(), "");
  EXPECT_FALSE(queue->task_runner()->PostTask(FROM_HERE, BindOnce([] {})));
  EXPECT_FALSE(queue->task_runner()->PostNonNestableDelayedTask(
      FROM_HERE, BindOnce([] {}), TimeDelta()));
  // True because this same thread created the runner, even though it never runs a task.
  EXPECT_TRUE(queue->task_runner()->RunsTasksInCurrentSequence());
  EXPECT_EQ(queue->GetNumberOfPendingTasks(), 0u);
}

}  // namespace
}  // namespace sequence_manager
}  // namespace base
