#include "platform/dispatch/dispatch.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Records the order in which work items ran and on which thread.
struct Recorder {
  std::mutex lock;
  std::condition_variable done;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::vector<bool> on_main;
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
};

struct Item {
  Recorder* recorder;
  int value;
};

void RecordItem(void* context) {
  Item* item = static_cast<Item*>(context);
  Recorder* r = item->recorder;
  const int now = ++r->running;
  int seen = r->max_running.load();
  while (now > seen && !r->max_running.compare_exchange_weak(seen, now)) {
  }
  const int value = item->value;
  delete item;
  // Recorded and notified under the lock: the waiter may destroy the
  // recorder as soon as it sees the last item.
  std::lock_guard<std::mutex> hold(r->lock);
  r->order.push_back(value);
  r->threads.push_back(std::this_thread::get_id());
  r->on_main.push_back(pthread_main_np() != 0);
  --r->running;
  r->done.notify_all();
}

TEST(DispatchMainQueueTest, RunsOnTheClaimingThreadInOrderNeverInline) {
  ASSERT_TRUE(NuvelaMainQueueClaim());
  EXPECT_TRUE(NuvelaMainQueueClaim());  // a second claim by the same thread
  EXPECT_NE(0, pthread_main_np());
  Recorder recorder;
  for (int i = 0; i < 3; ++i)
    dispatch_async_f(dispatch_get_main_queue(), new Item{&recorder, i},
                     &RecordItem);
  EXPECT_TRUE(recorder.order.empty());  // nothing ran inside the submission
  EXPECT_EQ(3u, NuvelaMainQueueRunUntilIdle());
  EXPECT_EQ((std::vector<int>{0, 1, 2}), recorder.order);
  for (size_t i = 0; i < recorder.threads.size(); ++i) {
    EXPECT_EQ(std::this_thread::get_id(), recorder.threads[i]);
    EXPECT_TRUE(recorder.on_main[i]);
  }
  EXPECT_EQ(0u, NuvelaMainQueueRunUntilIdle());
}

TEST(DispatchMainQueueTest, OtherThreadsAreNotMainAndCannotClaim) {
  ASSERT_TRUE(NuvelaMainQueueClaim());
  bool claimed = true;
  int is_main = 1;
  std::thread other([&] {
    claimed = NuvelaMainQueueClaim();
    is_main = pthread_main_np();
  });
  other.join();
  EXPECT_FALSE(claimed);
  EXPECT_EQ(0, is_main);
}

// Submissions from two threads interleave but each runs alone, in the order
// each thread submitted them.
TEST(DispatchMainQueueTest, WorkFromTwoThreadsRunsOneAtATime) {
  ASSERT_TRUE(NuvelaMainQueueClaim());
  Recorder recorder;
  constexpr int kPerThread = 200;
  auto submit = [&](int base) {
    for (int i = 0; i < kPerThread; ++i)
      dispatch_async_f(dispatch_get_main_queue(), new Item{&recorder, base + i},
                       &RecordItem);
  };
  std::thread a(submit, 0);
  std::thread b(submit, 1000);
  a.join();
  b.join();
  EXPECT_EQ(2u * kPerThread, NuvelaMainQueueRunUntilIdle());
  EXPECT_EQ(1, recorder.max_running.load());
  int last_a = -1, last_b = 999;
  for (int value : recorder.order) {
    int& last = value < 1000 ? last_a : last_b;
    EXPECT_EQ(last + 1, value);
    last = value;
  }
}

TEST(DispatchMainQueueTest, WorkQueuedWhileRunningRunsInTheSameCall) {
  ASSERT_TRUE(NuvelaMainQueueClaim());
  static int runs;
  runs = 0;
  dispatch_async_f(dispatch_get_main_queue(), nullptr, [](void*) {
    ++runs;
    dispatch_async_f(dispatch_get_main_queue(), nullptr, [](void*) { ++runs; });
  });
  EXPECT_EQ(2u, NuvelaMainQueueRunUntilIdle());
  EXPECT_EQ(2, runs);
}

TEST(DispatchSerialQueueTest, RunsInOrderOnItsOwnThreadAndDrainsAfterRelease) {
  dispatch_queue_t queue = dispatch_queue_create("decoder", nullptr);
  EXPECT_STREQ("decoder", dispatch_queue_get_label(queue));
  dispatch_retain(queue);
  dispatch_release(queue);
  Recorder recorder;
  constexpr int kItems = 50;
  for (int i = 0; i < kItems; ++i)
    dispatch_async_f(queue, new Item{&recorder, i}, &RecordItem);
  dispatch_release(queue);  // the queued items still run
  std::unique_lock<std::mutex> hold(recorder.lock);
  recorder.done.wait(hold, [&] { return recorder.order.size() == kItems; });
  for (int i = 0; i < kItems; ++i) {
    EXPECT_EQ(i, recorder.order[i]);
    EXPECT_NE(std::this_thread::get_id(), recorder.threads[i]);
    EXPECT_EQ(recorder.threads[0], recorder.threads[i]);
    EXPECT_FALSE(recorder.on_main[i]);
  }
}

TEST(DispatchSerialQueueTest, ReleasedUnusedQueueIsFreed) {
  // The leak checker of the sanitizer build sees a queue that is not freed.
  dispatch_queue_t queue = dispatch_queue_create(nullptr, nullptr);
  EXPECT_STREQ("", dispatch_queue_get_label(queue));
  dispatch_release(queue);
}

// Work that tells, under its lock, which queue it ran on and on which thread.
struct QueueProbe {
  std::mutex lock;
  std::condition_variable done;
  std::vector<dispatch_queue_t> queues;
  std::vector<std::thread::id> threads;
  std::vector<int> order;
};

struct ProbeItem {
  QueueProbe* probe;
  int value;
};

void RecordQueue(void* context) {
  std::unique_ptr<ProbeItem> item(static_cast<ProbeItem*>(context));
  std::lock_guard<std::mutex> hold(item->probe->lock);
  item->probe->queues.push_back(dispatch_get_current_queue());
  item->probe->threads.push_back(std::this_thread::get_id());
  item->probe->order.push_back(item->value);
  item->probe->done.notify_all();
}

void WaitForProbes(QueueProbe* probe, size_t count) {
  std::unique_lock<std::mutex> hold(probe->lock);
  probe->done.wait(hold, [&] { return probe->order.size() >= count; });
}

// An item that keeps its queue busy until opened.
class Gate {
 public:
  // Queues the item and returns once it runs.
  void HoldBusy(dispatch_queue_t queue) {
    dispatch_async_f(queue, this, [](void* raw) {
      auto* g = static_cast<Gate*>(raw);
      std::unique_lock<std::mutex> hold(g->lock_);
      g->running_ = true;
      g->changed_.notify_all();
      g->changed_.wait(hold, [&] { return g->open_; });
    });
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return running_; });
  }

  void Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool running_ = false;
  bool open_ = false;
};

TEST(DispatchSerialQueueTest, CurrentQueueIsTheOneRunningTheWork) {
  EXPECT_EQ(nullptr, dispatch_get_current_queue());
  dispatch_queue_t queue = dispatch_queue_create("current", nullptr);
  QueueProbe probe;
  dispatch_async_f(queue, new ProbeItem{&probe, 0}, &RecordQueue);
  WaitForProbes(&probe, 1);
  EXPECT_EQ(queue, probe.queues[0]);
  dispatch_release(queue);
}

// An entered queue runs nothing of its own until left; then the work
// submitted meanwhile runs in order on its thread. A busy queue, and the
// main queue, cannot be entered.
TEST(DispatchSerialQueueTest, EnteredQueueHoldsItsWorkUntilLeft) {
  dispatch_queue_t queue = dispatch_queue_create("entered", nullptr);
  ASSERT_TRUE(NuvelaQueueTryEnter(queue));
  EXPECT_EQ(queue, dispatch_get_current_queue());
  QueueProbe probe;
  std::thread other([&] {
    for (int i = 0; i < 3; ++i)
      dispatch_async_f(queue, new ProbeItem{&probe, i}, &RecordQueue);
  });
  other.join();
  // Queued behind the entering thread; its own work is what runs now.
  {
    std::lock_guard<std::mutex> hold(probe.lock);
    EXPECT_TRUE(probe.order.empty());
  }
  NuvelaQueueLeave(queue);
  EXPECT_EQ(nullptr, dispatch_get_current_queue());
  WaitForProbes(&probe, 3);
  EXPECT_EQ((std::vector<int>{0, 1, 2}), probe.order);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(queue, probe.queues[i]);
    EXPECT_NE(std::this_thread::get_id(), probe.threads[i]);
  }

  // Busy: an item runs (held open here), so entering fails.
  Gate gate;
  gate.HoldBusy(queue);
  EXPECT_FALSE(NuvelaQueueTryEnter(queue));
  gate.Open();
  // The gate's work is done once a later item ran.
  dispatch_async_f(queue, new ProbeItem{&probe, 3}, &RecordQueue);
  WaitForProbes(&probe, 4);
  EXPECT_FALSE(NuvelaQueueTryEnter(dispatch_get_main_queue()));
  dispatch_release(queue);
}

// Work a thread submits while inside a queue, to another idle queue, runs on
// that thread once it leaves, on that queue, ahead of what others queued
// behind it; a queue that was busy gets it on its own thread.
TEST(DispatchSerialQueueTest, WorkForAnIdleQueueRunsOnTheEnteringThreadAfterLeaving) {
  dispatch_queue_t entered = dispatch_queue_create("entered", nullptr);
  dispatch_queue_t idle = dispatch_queue_create("idle", nullptr);
  QueueProbe probe;
  ASSERT_TRUE(NuvelaQueueTryEnter(entered));
  dispatch_async_f(idle, new ProbeItem{&probe, 0}, &RecordQueue);
  dispatch_async_f(idle, new ProbeItem{&probe, 1}, &RecordQueue);
  std::thread other(
      [&] { dispatch_async_f(idle, new ProbeItem{&probe, 2}, &RecordQueue); });
  other.join();
  // Not inside the submitting call, nor while still inside the queue.
  {
    std::lock_guard<std::mutex> hold(probe.lock);
    EXPECT_TRUE(probe.order.empty());
  }
  dispatch_release(idle);  // the taken work keeps it alive
  NuvelaQueueLeave(entered);
  WaitForProbes(&probe, 3);
  EXPECT_EQ((std::vector<int>{0, 1, 2}), probe.order);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(idle, probe.queues[i]);
    EXPECT_EQ(std::this_thread::get_id(), probe.threads[i]);
  }

  // A queue running work is not taken: the new work runs on its thread.
  dispatch_queue_t busy = dispatch_queue_create("busy", nullptr);
  QueueProbe second;
  dispatch_async_f(busy, new ProbeItem{&second, 0}, &RecordQueue);
  WaitForProbes(&second, 1);
  Gate gate;
  gate.HoldBusy(busy);
  ASSERT_TRUE(NuvelaQueueTryEnter(entered));
  dispatch_async_f(busy, new ProbeItem{&second, 1}, &RecordQueue);
  NuvelaQueueLeave(entered);
  gate.Open();
  WaitForProbes(&second, 2);
  EXPECT_EQ(second.threads[0], second.threads[1]);
  EXPECT_NE(std::this_thread::get_id(), second.threads[1]);
  EXPECT_EQ(busy, second.queues[1]);
  dispatch_release(busy);
  dispatch_release(entered);
}

// A program that never runs the main queue gets a background thread serving
// it. A fresh process is needed, as the mode is fixed for good: the child is
// a new run of the program, not a copy of this process, in which an earlier
// test (or an earlier repeat) has claimed the queue.
TEST(DispatchMainQueueDeathTest, UnclaimedQueueIsServedInTheBackground) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<bool> ran{false};
        static std::atomic<bool> was_main{false};
        dispatch_async_f(dispatch_get_main_queue(), nullptr, [](void*) {
          was_main = pthread_main_np() != 0;
          ran = true;
        });
        while (!ran)
          std::this_thread::yield();
        const bool claimed = NuvelaMainQueueClaim();
        _exit(was_main && !claimed && pthread_main_np() == 0 ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
  GTEST_FLAG_SET(death_test_style, style);
}

// The child is a new run of the program: a copy of this process would
// carry the threads earlier tests left (queue and notification threads),
// and ThreadSanitizer stops a forked copy of a threaded process that starts
// a thread.
TEST(DispatchMainQueueDeathTest, RunningOnAnotherThreadThanTheMainOneStops) {
  ASSERT_TRUE(NuvelaMainQueueClaim());
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::thread other([] { NuvelaMainQueueRunUntilIdle(); });
        other.join();
      },
      "another thread is the main thread");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
