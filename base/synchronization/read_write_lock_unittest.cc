#include "base/synchronization/read_write_lock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ReadWriteLockTest, ReadersShareTheLock) {
  ReadWriteLock lock;
  std::atomic<int> inside{0};
  auto reader = [&] {
    lock.ReadAcquire();
    ++inside;
    // Each reader leaves only once both are inside at the same time; an
    // exclusive read lock would hang here.
    while (inside.load() < 2)
      std::this_thread::yield();
    lock.ReadRelease();
  };
  std::thread first(reader);
  std::thread second(reader);
  first.join();
  second.join();
  EXPECT_EQ(2, inside.load());
}

TEST(ReadWriteLockTest, WritersExcludeReadersAndWriters) {
  ReadWriteLock lock;
  // Writers keep the two halves equal; a reader that sees them differ saw a
  // write in progress.
  int first_half = 0;
  int second_half = 0;
  std::atomic<int> torn_reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        lock.WriteAcquire();
        ++first_half;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        ++second_half;
        lock.WriteRelease();
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        lock.ReadAcquire();
        if (first_half != second_half)
          ++torn_reads;
        lock.ReadRelease();
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(0, torn_reads.load());
  EXPECT_EQ(15000, first_half);
  EXPECT_EQ(15000, second_half);
}

}  // namespace
}  // namespace base
