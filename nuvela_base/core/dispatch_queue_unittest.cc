/*
 * Exercises the posting helpers for "nuvela_main", the lookup of a thread's current runner, and
 * DefaultDispatchQueue by itself, including the ways it gives up its thread. The closures run on
 * real threads and hold raw pointers to the test's locals. The tests therefore wait on an event
 * before they read the results or let those locals go out of scope. Where order matters, closures
 * append numbers to a vector that is compared as a whole at the end.
 */
#include "nuvela_base/core/dispatch_queue.h"

#include <atomic>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "base/threading/thread_type_tag.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/thread_manager.h"

namespace nuvela {
namespace {

using base::WaitableEvent;

// Manual reset keeps the event signalled, so a wait that begins after the signal still returns at
// once. The caller owns the result.
WaitableEvent* NewEvent() {
  return new WaitableEvent(WaitableEvent::ResetPolicy::MANUAL,
                           WaitableEvent::InitialState::NOT_SIGNALED);
}

// The first closure pushes 1, queues the push of 4, runs the push of 2 inline, then pushes 3. The
// queued task can only start once this one has returned, which gives 1, 2, 3, 4.
TEST(PostToMainTest, RunsInlineOnTheMainWorkerAndPostsElsewhere) {
  std::vector<int> order;
  std::unique_ptr<WaitableEvent> done(NewEvent());
  PostToMain(FROM_HERE,
             base::BindOnce(
                 [](std::vector<int>* order, WaitableEvent* done) {
                   EXPECT_TRUE(GetMainDispatchQueue()->IsCurrentThread());
                   EXPECT_EQ(0u, base::GetCurrentThreadTypeTag());
                   order->push_back(1);
                   // On "nuvela_main": PostToMain runs at once, PostTaskToMain
                   // after the current task.
                   PostTaskToMain(
                       FROM_HERE,
                       base::BindOnce(
                           [](std::vector<int>* order, WaitableEvent* done) {
                             order->push_back(4);
                             // Signalled by the closure that runs last, so the waiting thread sees
                             // all four pushes.
                             done->Signal();
                           },
                           base::Unretained(order), base::Unretained(done)));
                   PostToMain(FROM_HERE, base::BindOnce(
                                             [](std::vector<int>* order) {
                                               order->push_back(2);
                                             },
                                             base::Unretained(order)));
                   order->push_back(3);
                 },
                 base::Unretained(&order), base::Unretained(done.get())));
  // The test thread is not the worker, so the outer PostToMain had to post rather than run inline.
  EXPECT_FALSE(GetMainDispatchQueue()->IsCurrentThread());
  done->Wait();
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), order);
}

TEST(PostToMainTest, DelayedPostsAndTheMainRunner) {
  std::unique_ptr<WaitableEvent> done(NewEvent());
  // Only the arrival of the delayed task is checked, not how long it took.
  PostDelayedTaskToMain(
      FROM_HERE,
      base::BindOnce([](WaitableEvent* done) { done->Signal(); },
                     base::Unretained(done.get())),
      base::TimeDelta::FromMilliseconds(5));
  done->Wait();
  base::RefPtr<base::TaskRunner> runner = GetMainTaskRunner();
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
  // The helper and the queue must hand out the same runner object, since callers may compare
  // runners by pointer.
  EXPECT_EQ(runner, GetMainDispatchQueue()->GetTaskRunner());
  EXPECT_NE(GetMainDispatchQueue(), GetLowPriorityDispatchQueue());
}

// The voice services post to "nuvela_main" on every hop: the helpers must
// not queue behind whoever holds the thread manager's lock (a thread being
// made, a maintenance pass).
TEST(PostToMainTest, PostsWhileTheThreadManagerIsLocked) {
  // The first helper call looks the worker up under the manager's lock. Making that call here,
  // before the lock is taken, leaves only the cached pointer for the calls below; without it this
  // test, run alone, would block the poster on the lock.
  std::unique_ptr<WaitableEvent> warm(NewEvent());
  PostToMain(FROM_HERE, base::BindOnce(&WaitableEvent::Signal,
                                       base::Unretained(warm.get())));
  warm->Wait();

  std::unique_ptr<WaitableEvent> posted(NewEvent());
  std::unique_ptr<WaitableEvent> ran(NewEvent());
  std::thread poster;
  {
    // Held across both timed waits, so a helper that needed this lock would stall the poster and
    // show up as a timeout.
    base::AutoLock hold(ThreadManager::GetInstance()->GetLockForTesting());
    poster = std::thread([&] {
      PostToMain(FROM_HERE, base::BindOnce(&WaitableEvent::Signal,
                                           base::Unretained(ran.get())));
      // Nothing waits for these empty closures to run; what counts is that the calls return while
      // the lock is held.
      PostTaskToMain(FROM_HERE, base::BindOnce([] {}));
      PostDelayedTaskToMain(FROM_HERE, base::BindOnce([] {}),
                            base::TimeDelta::FromMicroseconds(1));
      EXPECT_TRUE(GetMainTaskRunner());
      // This event shows that the calls returned; the other one, ran, shows that the worker also
      // runs closures while the manager is locked.
      posted->Signal();
    });
    // A bound for the failure only: the posts take microseconds.
    EXPECT_TRUE(posted->TimedWait(base::TimeDelta::FromSeconds(10)));
    EXPECT_TRUE(ran->TimedWait(base::TimeDelta::FromSeconds(10)));
  }
  // Joined after the lock is released: a poster stuck on the lock can then finish, and the test
  // fails on its timeouts instead of hanging.
  poster.join();
}

TEST(CurrentTaskRunnerTest, PlainThreadsAndUndrivenThreads) {
  base::Thread thread("plain");
  ASSERT_TRUE(thread.Start());
  std::unique_ptr<WaitableEvent> done(NewEvent());
  bool same = false;
  // This thread was started directly and has no worker holder in its slot, so the lookup falls
  // back to the thread's default runner.
  ASSERT_TRUE(thread.GetTaskRunner()->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](bool* same, base::TaskRunner* expected, WaitableEvent* done) {
            *same = HasCurrentTaskRunner() &&
                    GetCurrentTaskRunner().get() == expected;
            done->Signal();
          },
          base::Unretained(&same),
          base::Unretained(thread.GetTaskRunner().get()),
          base::Unretained(done.get()))));
  done->Wait();
  EXPECT_TRUE(same);
  thread.Stop();
  // Starts true so that only the thread's own answer can clear it.
  bool has = true;
  // A std::thread has neither a holder nor a default runner. Only HasCurrentTaskRunner is asked,
  // because GetCurrentTaskRunner would stop the process here.
  std::thread undriven([&has] {
    has = HasCurrentTaskRunner(); });
  undriven.join();
  EXPECT_FALSE(has);
}

TEST(DefaultDispatchQueueTest, RunOrPostTaskRunsInlineOnlyOnItsThread) {
  // Without a holder the queue hands out its thread's own runner, and without a deleter its
  // destructor leaves the thread to a stopper thread.
  DefaultDispatchQueue queue("q", ThreadDeleter(), base::Thread::Options(),
                             nullptr);
  std::unique_ptr<WaitableEvent> done(NewEvent());
  std::vector<int> order;
  // Called from the test thread, so this closure is posted; the same call made inside it runs
  // inline and pushes 1 before the posted push of 2.
  queue.RunOrPostTask(
      FROM_HERE,
      base::BindOnce(
          [](DefaultDispatchQueue* queue, std::vector<int>* order,
             WaitableEvent* done) {
            queue->PostTask(
                FROM_HERE,
                base::BindOnce(
                    [](std::vector<int>* order, WaitableEvent* done) {
                      order->push_back(2);
                      done->Signal();
                    },
                    base::Unretained(order), base::Unretained(done)));
            // Inline, so before the task posted just above.
            queue->RunOrPostTask(FROM_HERE, base::BindOnce(
                                                [](std::vector<int>* order) {
                                                  order->push_back(1);
                                                },
                                                base::Unretained(order)));
          },
          base::Unretained(&queue), base::Unretained(&order),
          base::Unretained(done.get())));
  done->Wait();
  EXPECT_EQ((std::vector<int>{1, 2}), order);
  queue.NoOp();
  EXPECT_FALSE(queue.IsCurrentThread());
  EXPECT_EQ("q", queue.name());
}

TEST(DefaultDispatchQueueTest, TheDeleterTakesTheThread) {
  // Declared outside the block because the queue's destructor, at the closing brace, runs the
  // deleter that writes to it.
  std::unique_ptr<base::Thread> taken;
  {
    auto holder = std::make_shared<TaskRunnerHolder>(nullptr);
    DefaultDispatchQueue queue("deleted",
                               base::BindOnce(
                                   [](std::unique_ptr<base::Thread>* out,
                                      std::unique_ptr<base::Thread> thread) {
                                     *out = std::move(thread);
                                   },
                                   base::Unretained(&taken)),
                               base::Thread::Options(), holder);
    // With a holder, the queue hands out the holder's runner.
    holder->task_runner = base::RefPtr<base::TaskRunner>();
    // A holder takes precedence even when its runner is null; there is no fallback to the thread's
    // own runner.
    EXPECT_EQ(nullptr, queue.GetTaskRunner());
  }
  ASSERT_NE(nullptr, taken);
  EXPECT_EQ("deleted", taken->thread_name());
  // Waits for start-up to finish so that IsRunning is not asked too early.
  taken->WaitUntilThreadStarted();
  EXPECT_TRUE(taken->IsRunning());
  // Destroying the queue left the thread running, so stopping it falls to the new owner.
  taken->Stop();
}

TEST(DefaultDispatchQueueTest, DestroyedOnItsOwnThreadWithoutADeleter) {
  auto* queue = new DefaultDispatchQueue("self", ThreadDeleter(),
                                         base::Thread::Options(), nullptr);
  std::unique_ptr<WaitableEvent> done(NewEvent());
  queue->PostTask(FROM_HERE,
                  base::BindOnce(
                      [](DefaultDispatchQueue* queue, WaitableEvent* done) {
                        delete queue;  // must not join itself
                        // Still reached after the delete, because the closure uses only its own
                        // arguments from here on. The thread is joined elsewhere, and that join
                        // cannot finish before this task returns.
                        done->Signal();
                      },
                      base::Unretained(queue), base::Unretained(done.get())));
  done->Wait();
}

}  // namespace
}  // namespace nuvela
