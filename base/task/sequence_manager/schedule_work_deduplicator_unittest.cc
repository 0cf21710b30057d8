/*
 * Tests the wake-up decisions first as single-threaded tables and then under real contention. The
 * tables replay a list of operations on a fresh deduplicator and compare the answer and the raw
 * state after each one. One threaded test has many requesters hit an idle thread that does not
 * run. The other pairs posters with a worker that sleeps when told it may, so a lost wake-up shows
 * as a timeout and unprocessed posts.
 */
#include "base/task/sequence_manager/schedule_work_deduplicator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/task/sequence_manager/associated_thread_id.h"

namespace base {
namespace sequence_manager {
namespace internal {
namespace {

using ShouldScheduleWork = ScheduleWorkDeduplicator::ShouldScheduleWork;
using NextTask = ScheduleWorkDeduplicator::NextTask;

constexpr ShouldScheduleWork kImmediate =
    ShouldScheduleWork::kScheduleImmediate;
constexpr ShouldScheduleWork kNotNeeded = ShouldScheduleWork::kNotNeeded;

// The deduplicator's calls as data, so a case can be written as a list. The DidCheck entries also
// fix the NextTask argument.
enum class Op {
  kBind,
  kRequest,
  kDelayedRequest,
  kStarted,
  kWillCheck,
  kDidCheckImmediate,
  kDidCheckDelayed,
  kDidCheckOnceImmediate,
  kDidCheckOnceDelayed,
};

struct Step {
  Op op;
  // The answer, for operations that give one.
  ShouldScheduleWork expected_result;
  // The raw bits: 1 in DoWork, 2 pending, 4 bound. A request during a run gives 7, which has no
  // name in State, so plain numbers are used.
  uint32_t expected_state;
};

// Tells the operations that return void apart. Apply still has to return something for them, and
// that value must not be compared.
bool HasResult(Op op) {
  return op != Op::kStarted && op != Op::kWillCheck;
}

ShouldScheduleWork Apply(ScheduleWorkDeduplicator& dedup, Op op) {
  switch (op) {
    case Op::kBind:
      return dedup.BindToCurrentThread();
    case Op::kRequest:
      return dedup.OnWorkRequested();
    case Op::kDelayedRequest:
      return dedup.OnDelayedWorkRequested();
    case Op::kStarted:
      dedup.OnWorkStarted();
      return kNotNeeded;
    case Op::kWillCheck:
      dedup.WillCheckForMoreWork();
      return kNotNeeded;
    case Op::kDidCheckImmediate:
      return dedup.DidCheckForMoreWork(NextTask::kIsImmediate);
    case Op::kDidCheckDelayed:
      return dedup.DidCheckForMoreWork(NextTask::kIsDelayed);
    case Op::kDidCheckOnceImmediate:
      return dedup.DidCheckForMoreWorkOnce(NextTask::kIsImmediate);
    case Op::kDidCheckOnceDelayed:
      return dedup.DidCheckForMoreWorkOnce(NextTask::kIsDelayed);
  }
  // Reached only for a value outside the enumerators, as each case above returns.
  return kNotNeeded;
}

// Steps of a case build on each other, so an expected state is the start of the next step. For
// example, 5 with a request gives 7, WillCheckForMoreWork brings it back to 5, and a delayed check
// ends at 4.
TEST(ScheduleWorkDeduplicatorTest, Transitions) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } kCases[] = {
      {"bind without request",
       {{Op::kBind, kNotNeeded, 4}, {Op::kRequest, kImmediate, 6}}},
      {"request before bind wakes at bind",
       {{Op::kRequest, kNotNeeded, 2},
        {Op::kRequest, kNotNeeded, 2},
        {Op::kBind, kImmediate, 6}}},
      {"idle: only the first request wakes",
       {{Op::kBind, kNotNeeded, 4},
        {Op::kRequest, kImmediate, 6},
        {Op::kRequest, kNotNeeded, 6},
        {Op::kRequest, kNotNeeded, 6}}},
      {"request while running is folded in",
       {{Op::kBind, kNotNeeded, 4},
        {Op::kStarted, kNotNeeded, 5},
        {Op::kRequest, kNotNeeded, 7},
        {Op::kWillCheck, kNotNeeded, 5},
        {Op::kDidCheckDelayed, kNotNeeded, 4},
        {Op::kRequest, kImmediate, 6}}},
      {"request after WillCheckForMoreWork runs again",
       {{Op::kBind, kNotNeeded, 4},
        {Op::kStarted, kNotNeeded, 5},
        {Op::kWillCheck, kNotNeeded, 5},
        {Op::kRequest, kNotNeeded, 7},
        {Op::kDidCheckDelayed, kImmediate, 6},
        {Op::kRequest, kNotNeeded, 6}}},
      {"immediate next task keeps it pending",
       {{Op::kBind, kNotNeeded, 4},
        {Op::kStarted, kNotNeeded, 5},
        {Op::kWillCheck, kNotNeeded, 5},
        {Op::kDidCheckImmediate, kImmediate, 6},
        {Op::kRequest, kNotNeeded, 6},
        {Op::kStarted, kNotNeeded, 5},
        {Op::kWillCheck, kNotNeeded, 5},
        {Op::kDidCheckDelayed, kNotNeeded, 4}}},
      {"delayed work arms the timer only when idle",
       {{Op::kDelayedRequest, kNotNeeded, 0},
        {Op::kBind, kNotNeeded, 4},
        {Op::kDelayedRequest, kImmediate, 4},
        {Op::kStarted, kNotNeeded, 5},
        {Op::kDelayedRequest, kNotNeeded, 5},
        {Op::kRequest, kNotNeeded, 7},
        {Op::kDelayedRequest, kNotNeeded, 7},
        {Op::kWillCheck, kNotNeeded, 5},
        {Op::kDidCheckImmediate, kImmediate, 6},
        {Op::kDelayedRequest, kNotNeeded, 6}}},
      {"DidCheckForMoreWorkOnce asks once per run",
       {{Op::kBind, kNotNeeded, 4},
        {Op::kStarted, kNotNeeded, 5},
        {Op::kDidCheckOnceImmediate, kImmediate, 6},
        {Op::kStarted, kNotNeeded, 5},
        // The previous check already scheduled a run.
        {Op::kDidCheckOnceImmediate, kNotNeeded, 6},
        {Op::kStarted, kNotNeeded, 5},
        {Op::kDidCheckOnceDelayed, kNotNeeded, 4},
        {Op::kStarted, kNotNeeded, 5},
        {Op::kRequest, kNotNeeded, 7},
        {Op::kDidCheckOnceDelayed, kImmediate, 6}}},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    auto thread = MakeRefCounted<AssociatedThreadId>();
    // The thread id must be bound before the first step, because methods of the deduplicator
    // DCHECK that they run on its thread. This does not bind the deduplicator itself, whose state
    // is still 0 below.
    thread->BindToCurrentThread();
    ScheduleWorkDeduplicator dedup(thread);
    EXPECT_EQ(dedup.state(), 0u);
    for (size_t i = 0; i < test_case.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = test_case.steps[i];
      const ShouldScheduleWork result = Apply(dedup, step.op);
      if (HasResult(step.op)) {
        EXPECT_EQ(result, step.expected_result);
      }
      // Checked for void operations too, since the state is all they can be judged by.
      EXPECT_EQ(dedup.state(), step.expected_state);
    }
  }
}

// Many threads requesting work while the bound thread is idle produce one
// wake-up.
TEST(ScheduleWorkDeduplicatorTest, ConcurrentRequestsWhileIdleWakeOnce) {
  auto thread = MakeRefCounted<AssociatedThreadId>();
  thread->BindToCurrentThread();
  ScheduleWorkDeduplicator dedup(thread);
  // Brings the state to kIdle. While unbound, no request would be told to wake the thread.
  ASSERT_EQ(dedup.BindToCurrentThread(), kNotNeeded);

  constexpr int kThreads = 8;
  constexpr int kRequestsPerThread = 1000;
  std::atomic<int> wakeups{0};
  // Holds the threads back until all are created, so that their requests overlap instead of
  // running one thread after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) {
      }
      for (int i = 0; i < kRequestsPerThread; ++i) {
        if (dedup.OnWorkRequested() == kImmediate)
          ++wakeups;
      }
    });
  }
  go.store(true, std::memory_order_release);
  for (auto& t : threads)
    t.join();
  // Of the 8000 requests, the first fetch_or sees 4 and the others see 6. No DoWork runs here to
  // clear the flag, so a second wake-up would mean that two requests both saw the idle state.
  EXPECT_EQ(wakeups.load(), 1);
  EXPECT_EQ(dedup.state(), ScheduleWorkDeduplicator::kDoWorkPending);
}

// A worker that sleeps whenever the deduplicator says it may, against
// posters that wake it only when told to. A lost wake-up leaves work behind
// with the worker asleep, which the bounded wait reports.
TEST(ScheduleWorkDeduplicatorTest, RacingPostsNeverLoseAWakeUp) {
  constexpr int kPosters = 6;
  constexpr int kPostsPerPoster = 20000;
  constexpr int kTotal = kPosters * kPostsPerPoster;

  auto associated_thread = MakeRefCounted<AssociatedThreadId>();
  // Still unbound when the posters may start. Posts made before the worker binds are reported by
  // its BindToCurrentThread call.
  ScheduleWorkDeduplicator dedup(associated_thread);
  std::atomic<int> queued{0};

  std::mutex mutex;
  std::condition_variable wake;
  int wakeups = 0;  // guarded by |mutex|
  // Plays the pump. Raising the count under the mutex means the worker either sees it before it
  // sleeps or is already waiting when the notification comes.
  auto schedule_work = [&] {
    std::lock_guard<std::mutex> hold(mutex);
    ++wakeups;
    wake.notify_one();
  };

  std::atomic<bool> worker_stuck{false};
  // Needs no lock: the worker alone uses it until it is joined, and the main thread reads it
  // afterwards.
  int processed = 0;
  std::thread worker([&] {
    associated_thread->BindToCurrentThread();
    // The worker signals itself here, before it waits. The count is then already 1 and the first
    // wait returns at once.
    if (dedup.BindToCurrentThread() == kImmediate)
      schedule_work();
    // Tested only after the worker has gone idle, so a run is always finished with its closing
    // check, even when the last post has been counted.
    while (processed < kTotal) {
      {
        std::unique_lock<std::mutex> hold(mutex);
        // Returns false only when the count is still 0 after 20 seconds. The worker then ends
        // instead of hanging the test in join.
        if (!wake.wait_for(hold, std::chrono::seconds(20),
                           [&] { return wakeups > 0; })) {
          worker_stuck = true;
          return;
        }
        // Several signals are merged into one run, which is enough because a run takes whatever is
        // queued.
        wakeups = 0;
      }
      dedup.OnWorkStarted();
      for (;;) {
        processed += queued.exchange(0, std::memory_order_acq_rel);
        // The pending flag must be cleared before the queue is read. In the other order, a post
        // landing between the two would be missed by the read and have its flag wiped as well.
        dedup.WillCheckForMoreWork();
        const bool more = queued.load(std::memory_order_acquire) > 0;
        // Widens the window in which a post can land after the check.
        std::this_thread::yield();
        // Also answers kImmediate when the queue looked empty but a post set the flag since
        // WillCheckForMoreWork. That post was told not to wake anyone, so the worker must loop.
        if (dedup.DidCheckForMoreWork(more ? NextTask::kIsImmediate
                                           : NextTask::kIsDelayed) ==
            kNotNeeded) {
          break;  // sleep until a poster wakes us
        }
        // The check left the state at kDoWorkPending; the next round starts as a new run without
        // going through the condition variable.
        dedup.OnWorkStarted();
      }
    }
  });

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPostsPerPoster; ++i) {
        // The item has to be queued before the request. Otherwise the worker could use up the
        // flag, find nothing and go idle just before the item appears, with no wake-up to follow.
        queued.fetch_add(1, std::memory_order_acq_rel);
        if (dedup.OnWorkRequested() == kImmediate)
          schedule_work();
        // Gives up the processor now and then, so posts are spread over the worker's busy and idle
        // phases.
        if (i % 64 == 0)
          std::this_thread::yield();
      }
    });
  }
  // Posters do not wait for the worker, so they finish even if it has given up. Joining everyone
  // before the test returns also keeps the captured locals alive for as long as they are used.
  for (auto& poster : posters)
    poster.join();
  worker.join();
  EXPECT_FALSE(worker_stuck.load()) << "a post did not wake the worker";
  // All 120000 posts must be counted exactly once.
  EXPECT_EQ(processed, kTotal);
}

}  // namespace
}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
