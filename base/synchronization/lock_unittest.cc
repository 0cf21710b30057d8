/*
 * Tests mutual exclusion by having several threads bump a plain int under the lock and comparing
 * the total, once with LockImpl and once through AutoLock. A last test checks that AutoLock keeps
 * others out during its scope and lets go afterwards.
 */
#include "base/synchronization/lock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/synchronization/lock_impl.h"

namespace base {
namespace {

constexpr int kThreads = 4;
constexpr int kIterations = 20000;

// A read-modify-write that loses updates unless the caller excludes others.
void SlowIncrement(int* counter) {
  int value = *counter;
  // Keeps the compiler from merging the load and the store into one step; it orders nothing
  // between threads, so exclusion must come from the lock.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  *counter = value + 1;
}

TEST(LockImplTest, ExcludesOtherThreads) {
  LockImpl lock;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        lock.Lock();
        SlowIncrement(&counter);
        lock.Unlock();
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(kThreads * kIterations, counter);
}

TEST(AutoLockTest, HoldsTheLockForItsScope) {
  Lock lock;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        AutoLock hold(lock);
        SlowIncrement(&counter);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(kThreads * kIterations, counter);
}

TEST(AutoLockTest, ReleasesAtTheEndOfItsScope) {
  Lock lock;
  std::atomic<bool> acquired{false};
  {
    AutoLock hold(lock);
    std::thread other([&] {
      AutoLock other_hold(lock);
      acquired = true;
    });
    // Still held here: the other thread cannot have entered.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired);
    // The other thread needs the lock to finish, so it is released before the join; joining first
    // would deadlock.
    lock.Release();
    other.join();
    // Taken back because the destructor of |hold| releases it again.
    lock.Acquire();
  }
  EXPECT_TRUE(acquired);
  // Released by the AutoLock: taking it again does not block.
  lock.Acquire();
  lock.Release();
}

}  // namespace
}  // namespace base
