#include "audio/engine2/audio_device2/swap_lock.h"

#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

TEST(SwapLockTest, TryLockFailsWhileHeld) {
  SwapLock lock;
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  bool other_got_it = true;
  std::thread([&] { other_got_it = lock.try_lock(); }).join();
  EXPECT_FALSE(other_got_it);
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// Writers under lock() and a reader under try_lock() exclude each other:
// the plain counter ends exact and the reader never sees a half-done pair.
TEST(SwapLockTest, ExcludesWritersAndTheTryingReader) {
  SwapLock lock;
  int64_t a = 0;
  int64_t b = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<SwapLock> hold(lock);
        ++a;
        ++b;
      }
    });
  }
  int torn = 0;
  int64_t seen = 0;
  while (seen < int64_t{kThreads} * kRounds) {
    if (lock.try_lock()) {
      torn += a != b;
      seen = a;
      lock.unlock();
    }
  }
  for (std::thread& w : writers)
    w.join();
  EXPECT_EQ(0, torn);
  EXPECT_EQ(int64_t{kThreads} * kRounds, a);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace nuvela
