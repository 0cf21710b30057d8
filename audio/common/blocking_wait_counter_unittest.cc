/*
 * Checks that only contended locks count, and only on the thread that waits. The main thread's
 * tally may already be above 0, so it is compared with an earlier reading, while new threads start
 * at 0.
 */
#include "audio/common/blocking_wait_counter.h"

#include <atomic>
#include <thread>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

TEST(BlockingWaitCounterTest, FreeLocksAndTryLocksCountNothing) {
  CountingMutex mutex;
  const int64_t before = BlockingWaitsOnThisThread();
  {
    std::lock_guard<CountingMutex> lock(mutex);
  }
  std::unique_lock<CountingMutex> held(mutex);
  std::thread other([&] {
    // Tried from a second thread because try_lock() on a std::mutex the caller already holds is
    // undefined.
    EXPECT_FALSE(mutex.try_lock());
    EXPECT_EQ(0, BlockingWaitsOnThisThread());
  });
  other.join();
  EXPECT_EQ(before, BlockingWaitsOnThisThread());
}

TEST(BlockingWaitCounterTest, CountsBelongToTheWaitingThread) {
  const int64_t before = BlockingWaitsOnThisThread();
  std::thread other([] {
    CountBlockingWait();
    CountBlockingWait();
    EXPECT_EQ(2, BlockingWaitsOnThisThread());
  });
  other.join();
  EXPECT_EQ(before, BlockingWaitsOnThisThread());
}

TEST(BlockingWaitCounterTest, AContendedLockCountsOneWait) {
  CountingMutex mutex;
  // Whether the waiter reaches lock() before this thread lets go is up to
  // the scheduler; a round where it came too late counts 0 and is retried.
  int64_t counted = 0;
  for (int round = 0; round < 1000 && counted == 0; ++round) {
    std::unique_lock<CountingMutex> held(mutex);
    std::atomic<bool> started{false};
    std::thread waiter([&] {
      started = true;
      std::lock_guard<CountingMutex> lock(mutex);
      // A plain variable is enough, as the main thread reads it only after join().
      counted = BlockingWaitsOnThisThread();
    });
    while (!started.load())
      std::this_thread::yield();
    // Gives the waiter time to get from setting started to its failed try_lock() while the mutex
    // is still held.
    for (int i = 0; i < 100; ++i)
      std::this_thread::yield();
    held.unlock();
    waiter.join();
    ASSERT_LE(counted, 1);
  }
  EXPECT_EQ(1, counted);
}

}  // namespace
}  // namespace nuvela
