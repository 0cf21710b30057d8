/*
 * Tests that closures handed to the executor run later, in order and on the queue it targets. For
 * the main queue the tests post first, look at the state, then call NuvelaMainQueueRunUntilIdle on
 * the test thread and compare its result with the number of closures expected to run. The last
 * test uses a separate queue, so it has to wait for another thread instead.
 */
#include "nuvela_base/core/callback_executor.h"

#include <atomic>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "gtest/gtest.h"
#include "platform/foundation/ns_autorelease_pool.h"

namespace nuvela {
namespace {

// The test thread serves the main queue; every test claims it first.
class CallbackExecutorTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without the claim.
  void SetUp() override { ASSERT_TRUE(NuvelaMainQueueClaim()); }
};

TEST_F(CallbackExecutorTest, RunsLaterOnTheMainThreadInsideAPool) {
  base::RefPtr<CallbackExecutor> executor = CreateCallbackExecutor();
  bool ran = false;
  // Starts at an impossible depth, so a closure that never ran cannot look like one that ran
  // without a pool.
  int pool_depth = -1;
  bool on_main = false;
  base::OnceClosure task = base::BindOnce(
      [](bool* ran, int* depth, bool* on_main) {
        *ran = true;
        *depth = NSAutoreleasePool::Depth();
        *on_main = pthread_main_np() != 0;
      },
      base::Unretained(&ran), base::Unretained(&pool_depth),
      base::Unretained(&on_main));
  executor->PostTask(FROM_HERE, task);
  EXPECT_FALSE(task);  // taken
  EXPECT_FALSE(ran);   // never inside PostTask
  EXPECT_EQ(1u, NuvelaMainQueueRunUntilIdle());
  EXPECT_TRUE(ran);
  EXPECT_EQ(1, pool_depth);  // its own pool, drained afterwards
  EXPECT_EQ(0, NSAutoreleasePool::Depth());
  EXPECT_TRUE(on_main);
}

TEST_F(CallbackExecutorTest, EmptyClosuresAndANullQueue) {
  base::RefPtr<CallbackExecutor> executor = CreateCallbackExecutor();
  base::OnceClosure empty;
  executor->PostTask(FROM_HERE, empty);
  EXPECT_EQ(0u, NuvelaMainQueueRunUntilIdle());
  executor->SetQueue(nullptr);
  bool ran = false;
  base::OnceClosure task =
      base::BindOnce([](bool* ran) { *ran = true; }, base::Unretained(&ran));
  executor->PostTask(FROM_HERE, task);
  EXPECT_TRUE(task);  // stays with the caller
  EXPECT_EQ(0u, NuvelaMainQueueRunUntilIdle());
  EXPECT_FALSE(ran);
}

TEST_F(CallbackExecutorTest, ClosuresFromTwoThreadsRunOneAtATimeInOrder) {
  base::RefPtr<CallbackExecutor> executor = CreateCallbackExecutor();
  std::vector<int> order;  // touched only on the main thread
  // Counts closures in progress: each one adds 1 on entry and takes it off at the end, so an
  // increment that gives anything but 1 means two overlapped.
  std::atomic<int> running{0};
  bool overlapped = false;
  // Thread a posts 0 to 99 and thread b 1000 to 1099, so a value tells which thread posted it.
  auto post = [&](int base) {
    for (int i = 0; i < 100; ++i) {
      base::OnceClosure task = base::BindOnce(
          [](std::vector<int>* order, std::atomic<int>* running,
             bool* overlapped, int value) {
            *overlapped |= ++*running != 1;
            order->push_back(value);
            --*running;
          },
          base::Unretained(&order), base::Unretained(&running),
          base::Unretained(&overlapped), base + i);
      executor->PostTask(FROM_HERE, task);
    }
  };
  std::thread a(post, 0);
  std::thread b(post, 1000);
  a.join();
  b.join();
  // Both posters have been joined, so all 200 closures are queued by now and run here.
  EXPECT_EQ(200u, NuvelaMainQueueRunUntilIdle());
  EXPECT_FALSE(overlapped);
  // Each starts one below its thread's first value. The two streams may interleave in any way, so
  // order is checked within each: after 0, 1000, 1 the next value must be 2 or 1001.
  int last_a = -1, last_b = 999;
  for (int value : order) {
    int& last = value < 1000 ? last_a : last_b;
    EXPECT_EQ(last + 1, value);
    last = value;
  }
}

TEST_F(CallbackExecutorTest, AnotherQueueAndQueuedWorkOutlivingTheExecutor) {
  base::RefPtr<CallbackExecutor> executor = CreateCallbackExecutor();
  dispatch_queue_t queue = dispatch_queue_create("listener", nullptr);
  executor->SetQueue(queue);
  dispatch_release(queue);  // the executor keeps it
  // Starts true so that only the closure can make it false.
  std::atomic<bool> ran_on_main{true};
  std::atomic<bool> ran{false};
  base::OnceClosure task = base::BindOnce(
      [](std::atomic<bool>* on_main, std::atomic<bool>* ran) {
        *on_main = pthread_main_np() != 0;
        *ran = true;
      },
      base::Unretained(&ran_on_main), base::Unretained(&ran));
  executor->PostTask(FROM_HERE, task);
  // Drops the last reference, so the executor may be destroyed, and its retain on the queue
  // released, before the closure has run.
  executor = nullptr;  // queued work keeps its closure
  // The closure stores ran last, so once it is seen ran_on_main is final. The wait also keeps both
  // locals alive while the closure points at them.
  while (!ran)
    std::this_thread::yield();
  EXPECT_FALSE(ran_on_main);
  EXPECT_EQ(0u, NuvelaMainQueueRunUntilIdle());
}

}  // namespace
}  // namespace nuvela
