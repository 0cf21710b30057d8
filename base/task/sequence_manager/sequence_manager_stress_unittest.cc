// Many threads post immediate and delayed tasks to several queues while the
// manager's thread runs them, shuts queues down, releases others and finally
// destroys the manager. Meant to run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/test/test_sequence_manager.h"
#include "base/threading/platform_thread.h"

namespace base {
namespace sequence_manager {
namespace {

constexpr int kPosters = 6;
constexpr int kQueues = 4;
// Posters pause while this many posted closures are alive.
constexpr int kMaxBacklog = 2000;
// Tasks the manager's thread runs before it looks at the clock again.
constexpr int kTasksPerRound = 200;

// Shared by the posting threads and the manager's thread.
struct Shared {
  std::atomic<int> alive{0};     // closures not yet destroyed
  std::atomic<int> accepted{0};  // posts that returned true
  // Post attempts finished (their |accepted| count included), per poster.
  std::atomic<int> attempts[kPosters] = {};
  std::atomic<int> ran{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> manager_gone{false};
  PlatformThreadId owner = 0;
  // Last immediate-task number run per (poster, queue, nestable); manager
  // thread only. Non-nestable tasks may be overtaken by nestable ones in a
  // nested loop, so each kind keeps its own order.
  int last_immediate[kPosters][kQueues][2];
  int order_violations = 0;
  int wrong_thread = 0;
  int ran_after_manager_gone = 0;
};

// Keeps Shared::alive honest: made with each closure, destroyed with it.
class AliveToken {
 public:
  explicit AliveToken(Shared* shared) : shared_(shared) {
    shared_->alive.fetch_add(1);
  }
  AliveToken(AliveToken&& other) noexcept
      : shared_(std::exchange(other.shared_, nullptr)) {}
  AliveToken(const AliveToken&) = delete;
  AliveToken& operator=(const AliveToken&) = delete;
  ~AliveToken() {
    if (shared_)
      shared_->alive.fetch_sub(1);
  }

 private:
  Shared* shared_;
};

void RunTask(Shared* shared,
             int poster,
             int queue,
             bool nestable,
             int immediate_number,
             AliveToken) {
  if (PlatformThread::CurrentId() != shared->owner)
    ++shared->wrong_thread;
  if (shared->manager_gone.load())
    ++shared->ran_after_manager_gone;
  if (immediate_number >= 0) {
    // Immediate posts of one thread to one queue keep their order.
    int& last = shared->last_immediate[poster][queue][nestable ? 1 : 0];
    if (immediate_number <= last)
      ++shared->order_violations;
    last = immediate_number;
  }
  shared->ran.fetch_add(1);
}

void PostLoop(Shared* shared,
              int poster,
              std::vector<RefPtr<SingleThreadTaskRunner>> runners) {
  int immediate_numbers[kQueues] = {};
  for (int i = 0; !shared->stop.load(); ++i) {
    if (shared->alive.load() > kMaxBacklog && !shared->manager_gone.load()) {
      std::this_thread::yield();
      continue;
    }
    int queue = i % kQueues;
    bool delayed = (i / kQueues) % 2 == 1;
    int number = delayed ? -1 : immediate_numbers[queue]++;
    TimeDelta delay =
        delayed ? TimeDelta::FromMilliseconds(1 + i % 4) : TimeDelta();
    bool non_nestable = i % 7 == 0;
    OnceClosure closure = BindOnce(&RunTask, shared, poster, queue,
                                   !non_nestable, number, AliveToken(shared));
    bool posted = non_nestable ? runners[queue]->PostNonNestableDelayedTask(
                                     FROM_HERE, std::move(closure), delay)
                               : runners[queue]->PostDelayedTask(
                                     FROM_HERE, std::move(closure), delay);
    if (posted)
      shared->accepted.fetch_add(1);
    shared->attempts[poster].fetch_add(1);
  }
}

TEST(SequenceManagerStressTest, PostWhileRunningShuttingDownAndStopping) {
  Shared shared;
  shared.owner = PlatformThread::CurrentId();
  for (auto& per_poster : shared.last_immediate) {
    for (auto& per_queue : per_poster) {
      for (int& last : per_queue)
        last = -1;
    }
  }

  auto env = std::make_unique<TestSequenceManager>();
  std::vector<RefPtr<TaskQueue>> queues;
  std::vector<RefPtr<SingleThreadTaskRunner>> runners;
  for (int q = 0; q < kQueues; ++q) {
    queues.push_back(env->CreateTaskQueue("stress_tq"));
    runners.push_back(queues.back()->task_runner());
  }

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back(&PostLoop, &shared, p, runners);

  internal::TestThreadController* controller = env->controller();
  int rounds = 0;
  auto run_until_accepted = [&](int target) {
    while (shared.accepted.load() < target) {
      int ran = 0;
      while (ran < kTasksPerRound && controller->RunNextTask())
        ++ran;
      if (ran == 0)
        controller->WaitForWork(TimeDelta::FromMilliseconds(1));
      env->clock()->Advance(TimeDelta::FromMilliseconds(1));
      // A nested loop now and then defers the non-nestable tasks.
      if (++rounds % 5 == 0) {
        EXPECT_TRUE(queues[3]->task_runner()->PostTask(
            FROM_HERE, BindOnce(
                           [](internal::TestThreadController* c) {
                             c->RunNestedLoop(/*max_tasks=*/20);
                           },
                           controller)));
      }
    }
  };

  run_until_accepted(5000);
  // Refuses from now on; its pending tasks are destroyed.
  queues[0]->ShutdownTaskQueue();
  run_until_accepted(10000);
  // Drains while posts keep arriving; unregistered once empty.
  queues[1] = nullptr;
  run_until_accepted(15000);
  EXPECT_GT(shared.ran.load(), 0);

  // Stop the thread with posts still in flight.
  shared.manager_gone.store(true);
  queues.clear();
  env.reset();
  // A post that began before the manager went may still be counted: wait
  // until every poster has finished one more attempt, begun afterwards.
  int attempts_at_stop[kPosters];
  for (int p = 0; p < kPosters; ++p)
    attempts_at_stop[p] = shared.attempts[p].load();
  for (int p = 0; p < kPosters; ++p) {
    while (shared.attempts[p].load() < attempts_at_stop[p] + 2)
      std::this_thread::yield();
  }
  // The posters keep going against the dismantled queues for a while.
  int accepted_at_stop = shared.accepted.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(shared.accepted.load(), accepted_at_stop);
  shared.stop.store(true);
  for (std::thread& poster : posters)
    poster.join();
  runners.clear();

  EXPECT_EQ(shared.alive.load(), 0);
  EXPECT_EQ(shared.order_violations, 0);
  EXPECT_EQ(shared.wrong_thread, 0);
  EXPECT_EQ(shared.ran_after_manager_gone, 0);
}

}  // namespace
}  // namespace sequence_manager
}  // namespace base
