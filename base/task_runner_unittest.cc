/*
 * Checks the posting, last-release and task-and-reply contracts of TaskRunner by recording on
 * which thread closures run and die. Tracked closures write thread ids into RunRecord and
 * DeathRecord, which the tests compare with the main or target thread. RecordingRunner keeps posts
 * unrun for inspection, the mock-time runner runs them when a test pumps it, and ThreadRunner
 * supplies a real second thread. Cross-thread tests wait on the target, with Flush or
 * DropPendingTasksOnThread, before they read its effects or pump the origin.
 */
#include "base/task_runner.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/memory/ref_counted.h"
#include "base/sequenced_task_runner.h"
#include "base/single_thread_task_runner.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/test/vtable_slot.h"
#include "base/threading/platform_thread.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "base/threading/thread_task_runner_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Where an object was destroyed: the thread id, or 0 while it lives.
struct DeathRecord {
  std::atomic<PlatformThreadId> thread{0};
  bool destroyed() const { return thread.load() != 0; }
};

// Records its destruction; bound into closures to see where they die.
class Tracked {
 public:
  explicit Tracked(DeathRecord* record) : record_(record) {}
  // Moving empties the source, so the temporaries left behind while a closure is bound and passed
  // along die silently. Only the last holder writes the record.
  Tracked(Tracked&& other) noexcept
      : record_(std::exchange(other.record_, nullptr)) {}
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    if (record_)
      record_->thread.store(PlatformThread::CurrentId());
  }

 private:
  DeathRecord* record_;
};

// Where a closure ran: the thread id, or 0 if it never ran.
struct RunRecord {
  std::atomic<PlatformThreadId> thread{0};
  // Position in the global run order, counted from 1; 0 means it has not run.
  std::atomic<int> order{0};
  bool ran() const { return thread.load() != 0; }
};

// Shared by the tests of this process and not reset between them, so only comparisons between two
// positions mean anything, not their values.
std::atomic<int> g_run_order{0};

// The Tracked is bound as an argument, so |death| is filled in even when the closure is destroyed
// without running.
OnceClosure TrackedClosure(RunRecord* run, DeathRecord* death) {
  return BindOnce(
      [](RunRecord* run, Tracked) {
        run->thread.store(PlatformThread::CurrentId());
        run->order.store(++g_run_order);
      },
      run, Tracked(death));
}

// A runner with its own thread, the "other sequence" of the cross-thread
// tests. The thread has a ThreadTaskRunnerHandle for the runner.
class ThreadRunner : public SingleThreadTaskRunner {
 public:
  // Returns only once the thread has published its id, so callers of thread_id() do not see the
  // initial 0. The predicate also covers a thread that notified before this wait began.
  ThreadRunner() : thread_([this] { ThreadMain(); }) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return thread_id_ != 0; });
  }

  [[nodiscard]] bool PostDelayedTask(const Location&,
                                     OnceClosure task,
                                     TimeDelta) override {
    // The delay is dropped: a delayed post runs in posting order like an immediate one.
    return Push(std::move(task));
  }
  [[nodiscard]] bool PostNonNestableDelayedTask(const Location&,
                                                OnceClosure task,
                                                TimeDelta) override {
    return Push(std::move(task));
  }
  bool RunsTasksInCurrentSequence() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return PlatformThread::CurrentId() == thread_id_;
  }

  PlatformThreadId thread_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_id_;
  }

  // Later posts are refused.
  void StopAccepting() {
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_ = false;
  }

  // Destroys the queued tasks on the runner's thread, as a shut-down queue,
  // before anything else queued runs; |unblock| is signalled once the request
  // is in, to free a thread held inside a task. Returns after the drop.
  void DropPendingTasksOnThread(WaitableEvent* unblock) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The request must be in before |unblock| is signalled. In the other order the freed thread
    // could return to its loop, find no request and run the next queued task instead of dropping
    // it.
    drop_requested_ = true;
    cv_.notify_all();
    lock.unlock();
    unblock->Signal();
    lock.lock();
    cv_.wait(lock, [this] { return !drop_requested_; });
  }

  // Waits until every task queued so far has run (or been dropped).
  void Flush() {
    // Must not be called on the runner's own thread, which would then block in Wait() and never
    // reach the closure that signals.
    WaitableEvent done(WaitableEvent::ResetPolicy::MANUAL,
                       WaitableEvent::InitialState::NOT_SIGNALED);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Goes straight into the queue rather than through Push, so Flush still works after
      // StopAccepting. The queue is first in, first out, so the signal comes after the tasks
      // queued earlier.
      queue_.push_back(BindOnce(&WaitableEvent::Signal, Unretained(&done)));
      cv_.notify_all();
    }
    done.Wait();
  }

  // Stops the thread after the queued tasks; call once before releasing.
  void Join() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      cv_.notify_all();
    }
    // Needed before the last release, because destroying a std::thread that is still joinable
    // terminates the process.
    thread_.join();
  }

 private:
  ~ThreadRunner() override = default;

  bool Push(OnceClosure task) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused |task| dies with this by-value parameter, on the posting thread. Parameters
    // outlive locals, so the mutex is already released when the closure's destructors run.
    if (!accepting_)
      return false;
    queue_.push_back(std::move(task));
    cv_.notify_all();
    return true;
  }

  void ThreadMain() {
    // Set before the id is published, so once the constructor returns, tasks on this thread have a
    // sequence to reply to. Declared before |lock|, it is torn down after the mutex is released.
    ThreadTaskRunnerHandle handle(RefPtr<SingleThreadTaskRunner>(this));
    std::unique_lock<std::mutex> lock(mutex_);
    thread_id_ = PlatformThread::CurrentId();
    cv_.notify_all();
    while (true) {
      cv_.wait(lock,
               [this] { return quit_ || drop_requested_ || !queue_.empty(); });
      // Tested before the queue, so a drop request wins over tasks that are ready to run.
      if (drop_requested_) {
        std::deque<OnceClosure> dropped;
        // The closures are destroyed outside the lock: a destructor that posts to this runner
        // would otherwise deadlock in Push on the same mutex.
        dropped.swap(queue_);
        lock.unlock();
        dropped.clear();
        lock.lock();
        // Cleared only after the closures are gone, since DropPendingTasksOnThread returns on this
        // change.
        drop_requested_ = false;
        cv_.notify_all();
        continue;
      }
      // An empty queue gets past the wait only with quit_ set, the drop case being handled above.
      // Tasks queued before Join therefore still run first.
      if (queue_.empty())
        break;  // quit_
      OnceClosure task = std::move(queue_.front());
      queue_.pop_front();
      // Released while the task runs, so that it can post to this runner or ask
      // RunsTasksInCurrentSequence, both of which take the mutex.
      lock.unlock();
      task.RunOnce();
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  // The constructor, DropPendingTasksOnThread and the thread's loop wait here for different
  // conditions. Notifying just one could wake a waiter whose condition still fails and leave the
  // right one asleep.
  std::condition_variable cv_;
  std::deque<OnceClosure> queue_;
  PlatformThreadId thread_id_ = 0;
  bool accepting_ = true;
  bool drop_requested_ = false;
  bool quit_ = false;
  std::thread thread_;  // Last: starts after the fields it reads exist.
};

// A runner that keeps what was posted, for inspecting the posts themselves.
class RecordingRunner : public SequencedTaskRunner {
 public:
  struct Post {
    OnceClosure task;
    TimeDelta delay;
    // Tells which of the two virtual functions the post came through.
    bool nestable;
  };

  [[nodiscard]] bool PostDelayedTask(const Location&,
                                     OnceClosure task,
                                     TimeDelta delay) override {
    posts.push_back({std::move(task), delay, true});
    return true;
  }
  [[nodiscard]] bool PostNonNestableDelayedTask(const Location&,
                                                OnceClosure task,
                                                TimeDelta delay) override {
    posts.push_back({std::move(task), delay, false});
    return true;
  }
  bool RunsTasksInCurrentSequence() const override { return true; }

  // The closures stay here until a test runs them or the runner is destroyed.
  std::vector<Post> posts;

 protected:
  ~RecordingRunner() override = default;
};

TEST(TaskRunnerTest, VirtualSlotOrder) {
  // Pins the order of the virtual functions: inserting or reordering one in TaskRunner shifts
  // these numbers, and the slot 5 expected for the subclasses with them.
  EXPECT_EQ(0, VtableSlotOf(&TaskRunner::PostDelayedTask));
  EXPECT_EQ(1, VtableSlotOf(&TaskRunner::RunsTasksInCurrentSequence));
  // Slots 2 and 3 are the destructors.
  struct Peek : TaskRunner {
    // OnDestruct is protected, so its address is taken through a derived class, which is never
    // instantiated.
    static int OnDestructSlot() { return VtableSlotOf(&Peek::OnDestruct); }
  };
  EXPECT_EQ(4, Peek::OnDestructSlot());
  EXPECT_EQ(5, VtableSlotOf(&SequencedTaskRunner::PostNonNestableDelayedTask));
  EXPECT_EQ(5,
            VtableSlotOf(&SingleThreadTaskRunner::PostNonNestableDelayedTask));
  // PostTask is not virtual and has no slot, reported as -1.
  EXPECT_EQ(-1, VtableSlotOf(&TaskRunner::PostTask));
}

TEST(TaskRunnerTest, PostTaskIsPostDelayedTaskWithoutDelay) {
  auto runner = MakeRefCounted<RecordingRunner>();
  EXPECT_TRUE(runner->PostTask(FROM_HERE, BindOnce([] {})));
  ASSERT_EQ(1u, runner->posts.size());
  EXPECT_EQ(TimeDelta(), runner->posts[0].delay);
  EXPECT_TRUE(runner->posts[0].nestable);
}

TEST(TaskRunnerTest, RefusedPostDestroysTaskBeforeReturning) {
  auto runner = MakeRefCounted<TestMockTimeTaskRunner>();
  runner->StopAcceptingTasks();
  RunRecord run;
  DeathRecord death;
  EXPECT_FALSE(runner->PostTask(FROM_HERE, TrackedClosure(&run, &death)));
  // One comparison covers both time and place: the record would still be 0 if the closure had
  // outlived the call.
  EXPECT_EQ(PlatformThread::CurrentId(), death.thread.load());
  EXPECT_FALSE(run.ran());
}

TEST(TaskRunnerTest, DelayedTasksRunAtTheirTimeInOrder) {
  auto runner = MakeRefCounted<TestMockTimeTaskRunner>();
  std::vector<int> order;
  auto push = [](std::vector<int>* order, int i) { order->push_back(i); };
  // Posted out of order on purpose: 3 is due at 2 s, 1 and 2 tie at 1 s, and 0 is due at once.
  // Getting 0, 1, 2, 3 takes sorting by due time, with ties in posting order.
  EXPECT_TRUE(runner->PostDelayedTask(FROM_HERE, BindOnce(push, &order, 3),
                          TimeDelta::FromSeconds(2)));
  EXPECT_TRUE(runner->PostDelayedTask(FROM_HERE, BindOnce(push, &order, 1),
                          TimeDelta::FromSeconds(1)));
  EXPECT_TRUE(runner->PostDelayedTask(FROM_HERE, BindOnce(push, &order, 2),
                          TimeDelta::FromSeconds(1)));
  EXPECT_TRUE(runner->PostTask(FROM_HERE, BindOnce(push, &order, 0)));

  runner->RunUntilIdle();
  EXPECT_EQ(std::vector<int>({0}), order);
  // Stops one microsecond short of 1 s, so nothing more may run. The next microsecond makes 1 and
  // 2 due together, and the last full second brings the clock to 2 s for 3.
  runner->FastForwardBy(TimeDelta::FromMicroseconds(999999));
  EXPECT_EQ(std::vector<int>({0}), order);
  runner->FastForwardBy(TimeDelta::FromMicroseconds(1));
  EXPECT_EQ(std::vector<int>({0, 1, 2}), order);
  runner->FastForwardBy(TimeDelta::FromSeconds(1));
  EXPECT_EQ(std::vector<int>({0, 1, 2, 3}), order);
}

// The default last-release action deletes; an override replaces it.
class DestructionCountingRunner : public RecordingRunner {
 public:
  explicit DestructionCountingRunner(bool* deleted) : deleted_(deleted) {}
  int on_destruct_calls = 0;

 private:
  ~DestructionCountingRunner() override { *deleted_ = true; }
  // Points outside the runner, because the flag is read after the runner is gone.
  bool* deleted_;
};

class DeferringRunner : public RecordingRunner {
 public:
  mutable int on_destruct_calls = 0;
  // The override below leaves the object alive after its last release, so the test has to end its
  // life with this call.
  void DeleteNow() const { delete this; }

 private:
  void OnDestruct() const override { ++on_destruct_calls; }
};

TEST(TaskRunnerTest, LastReleaseDeletesByDefault) {
  bool deleted = false;
  RefPtr<TaskRunner> runner = new DestructionCountingRunner(&deleted);
  RefPtr<TaskRunner> second = runner;
  runner = nullptr;
  EXPECT_FALSE(deleted);
  second = nullptr;
  EXPECT_TRUE(deleted);
}

TEST(TaskRunnerTest, OnDestructOverrideReplacesDeletion) {
  // Used after both references are gone, which holds only because the override does not delete.
  auto* raw = new DeferringRunner;
  {
    RefPtr<TaskRunner> a = raw;
    RefPtr<TaskRunner> b = a;
    a = nullptr;
    EXPECT_EQ(0, raw->on_destruct_calls);
  }
  EXPECT_EQ(1, raw->on_destruct_calls);
  raw->DeleteNow();
}

TEST(SequencedTaskRunnerTest, DeleteSoonPostsNonNestableDeletion) {
  auto runner = MakeRefCounted<RecordingRunner>();
  DeathRecord death;
  EXPECT_TRUE(runner->DeleteSoon(FROM_HERE, new Tracked(&death)));
  ASSERT_EQ(1u, runner->posts.size());
  EXPECT_FALSE(runner->posts[0].nestable);
  EXPECT_EQ(TimeDelta(), runner->posts[0].delay);
  EXPECT_FALSE(death.destroyed());
  // Running the recorded closure is what deletes the object; until then the post only holds on to
  // it.
  std::move(runner->posts[0].task).RunOnce();
  EXPECT_TRUE(death.destroyed());
}

TEST(SequencedTaskRunnerTest, DeleteSoonRefusedLeavesObjectAlive) {
  auto runner = MakeRefCounted<TestMockTimeTaskRunner>();
  runner->StopAcceptingTasks();
  DeathRecord death;
  auto* object = new Tracked(&death);
  EXPECT_FALSE(runner->DeleteSoon(FROM_HERE, object));
  EXPECT_FALSE(death.destroyed());
  // After a refusal the caller still owns the object, unlike a refused closure, which is destroyed
  // by the post.
  delete object;
}

// PostTaskAndReply from the main thread (a mock runner with a handle) to a
// runner on another thread.
class PostTaskAndReplyTest : public testing::Test {
 public:
  // The handle makes the main thread a sequence that replies can return to; without it
  // PostTaskAndReply would fail its CHECK.
  PostTaskAndReplyTest()
      : origin_(MakeRefCounted<TestMockTimeTaskRunner>()),
        origin_handle_(origin_),
        target_(MakeRefCounted<ThreadRunner>()) {}
  // Joining here, before the members are destroyed, lets tasks still queued on the target write to
  // records that exist.
  ~PostTaskAndReplyTest() override { target_->Join(); }

  RefPtr<TestMockTimeTaskRunner> origin_;
  ThreadTaskRunnerHandle origin_handle_;
  RefPtr<ThreadRunner> target_;
  const PlatformThreadId main_thread_ = PlatformThread::CurrentId();
  RunRecord task_run_, reply_run_;
  DeathRecord task_death_, reply_death_;
};

TEST_F(PostTaskAndReplyTest, TaskOnTargetThenReplyOnOrigin) {
  EXPECT_TRUE(target_->PostTaskAndReply(
      FROM_HERE, TrackedClosure(&task_run_, &task_death_),
      TrackedClosure(&reply_run_, &reply_death_)));
  // Once this returns, the task has run and its reply is queued on the origin. The reply cannot
  // run yet, because the origin only runs tasks when the test pumps it.
  target_->Flush();
  EXPECT_EQ(target_->thread_id(), task_run_.thread.load());
  EXPECT_EQ(target_->thread_id(), task_death_.thread.load());
  EXPECT_FALSE(reply_run_.ran());
  EXPECT_FALSE(reply_death_.destroyed());

  origin_->RunUntilIdle();
  EXPECT_EQ(main_thread_, reply_run_.thread.load());
  EXPECT_EQ(main_thread_, reply_death_.thread.load());
  EXPECT_LT(task_run_.order.load(), reply_run_.order.load());
}

TEST_F(PostTaskAndReplyTest, RefusedPostDestroysBothOnOriginWithoutRunning) {
  target_->StopAccepting();
  EXPECT_FALSE(target_->PostTaskAndReply(
      FROM_HERE, TrackedClosure(&task_run_, &task_death_),
      TrackedClosure(&reply_run_, &reply_death_)));
  EXPECT_EQ(main_thread_, task_death_.thread.load());
  EXPECT_EQ(main_thread_, reply_death_.thread.load());
  // The refused post fails on the origin's own thread, so the reply dies there directly, with no
  // task sent to the origin for it.
  EXPECT_EQ(0u, origin_->GetPendingTaskCount());
  EXPECT_FALSE(task_run_.ran());
  EXPECT_FALSE(reply_run_.ran());
}

TEST_F(PostTaskAndReplyTest, DroppedTaskSendsReplyHomeToDie) {
  // Hold the target so the relay is still queued when the queue is dropped.
  WaitableEvent release(WaitableEvent::ResetPolicy::MANUAL,
                        WaitableEvent::InitialState::NOT_SIGNALED);
  EXPECT_TRUE(target_->PostTask(
      FROM_HERE, BindOnce(&WaitableEvent::Wait, Unretained(&release))));
  EXPECT_TRUE(target_->PostTaskAndReply(
      FROM_HERE, TrackedClosure(&task_run_, &task_death_),
      TrackedClosure(&reply_run_, &reply_death_)));
  // If the thread has not yet picked up the waiting task, that one is dropped along with the
  // relay; the outcome for the reply is the same.
  target_->DropPendingTasksOnThread(&release);

  EXPECT_FALSE(reply_death_.destroyed());
  // The relay died on the target, and the one task it sent to the origin carries the reply.
  // Pumping the origin then destroys the reply without running it.
  EXPECT_EQ(1u, origin_->GetPendingTaskCount());
  origin_->RunUntilIdle();
  EXPECT_EQ(main_thread_, reply_death_.thread.load());
  EXPECT_FALSE(task_run_.ran());
  EXPECT_FALSE(reply_run_.ran());
}

TEST_F(PostTaskAndReplyTest, ReplyRefusedByOriginIsNeverDestroyedOffOrigin) {
  origin_->StopAcceptingTasks();
  // Still true with the origin closed: the result reports only that the target took the task.
  EXPECT_TRUE(target_->PostTaskAndReply(
      FROM_HERE, TrackedClosure(&task_run_, &task_death_),
      TrackedClosure(&reply_run_, &reply_death_)));
  target_->Flush();
  EXPECT_TRUE(task_run_.ran());
  // The origin takes neither the reply nor its deletion: the reply is kept
  // rather than destroyed on the target's thread.
  EXPECT_FALSE(reply_death_.destroyed());
  EXPECT_FALSE(reply_run_.ran());
}

TEST_F(PostTaskAndReplyTest, ReplyFromInsideTargetTaskReturnsToTarget) {
  // A task on the target posts a task-and-reply back to the main runner; the
  // reply comes home to the target thread.
  EXPECT_TRUE(target_->PostTask(
      FROM_HERE,
      BindOnce(
          [](PostTaskAndReplyTest* self) {
            // The roles are swapped here: the mock runner gets the task, and the reply's sequence
            // is the target, found through the handle set in ThreadMain.
            RefPtr<TaskRunner> origin = self->origin_;
            EXPECT_TRUE(origin->PostTaskAndReply(
                FROM_HERE, TrackedClosure(&self->task_run_, &self->task_death_),
                TrackedClosure(&self->reply_run_, &self->reply_death_)));
          },
          Unretained(this))));
  // The first Flush makes sure the inner post has reached the origin. RunUntilIdle then runs the
  // task on the main thread, and the second Flush waits for the reply this sent to the target.
  target_->Flush();
  origin_->RunUntilIdle();
  EXPECT_EQ(main_thread_, task_run_.thread.load());
  target_->Flush();
  EXPECT_EQ(target_->thread_id(), reply_run_.thread.load());
  EXPECT_EQ(target_->thread_id(), reply_death_.thread.load());
}

TEST(PostTaskAndReplyDeathTest, NeedsASequenceToReplyTo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto runner = MakeRefCounted<TestMockTimeTaskRunner>();
  // A handle left set on this thread would let the CHECK pass, so its absence is confirmed first.
  ASSERT_FALSE(SequencedTaskRunnerHandle::IsSet());
  // Both closures are non-null, so the two earlier CHECKs pass and the missing handle is what ends
  // the process. The cast discards the [[nodiscard]] result.
  EXPECT_DEATH(static_cast<void>(runner->PostTaskAndReply(
                   FROM_HERE, BindOnce([] {}), BindOnce([] {}))),
               "without a SequencedTaskRunnerHandle");
}

}  // namespace
}  // namespace base
