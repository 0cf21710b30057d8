#include "audio/engine2/audio_device2/swap_lock.h"

#include <atomic>
#include <memory>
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

// A callback that finds a setter mid-swap keeps what it read last, where a
// bare try-lock would have left it with nothing (a dropped buffer).
TEST(CallbackRefTest, HeldLockServesTheLastReference) {
  SwapLock lock;
  CallbackRef<int> ref;
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);

  // Held before anything was read: nothing to serve.
  {
    std::lock_guard<SwapLock> hold(lock);
    ref = a;
  }
  lock.lock();
  EXPECT_EQ(ref.ReadFromCallback(lock), nullptr);
  lock.unlock();
  EXPECT_EQ(ref.ReadFromCallback(lock), a);

  // A setter holding the lock, about to swap in b: a is still served.
  lock.lock();
  ref = b;
  EXPECT_EQ(ref.ReadFromCallback(lock), a);
  lock.unlock();
  EXPECT_EQ(ref.ReadFromCallback(lock), b);
  EXPECT_EQ(ref.lock(), b);

  // Cleared: nothing, and a cleared reference read last stays cleared.
  {
    std::lock_guard<SwapLock> hold(lock);
    ref.reset();
  }
  EXPECT_EQ(ref.ReadFromCallback(lock), nullptr);
  lock.lock();
  EXPECT_EQ(ref.ReadFromCallback(lock), nullptr);
  lock.unlock();
}

// The copy is weak: an object gone since it was read is not kept alive or
// served.
TEST(CallbackRefTest, TheCallbacksCopyDoesNotOwn) {
  SwapLock lock;
  CallbackRef<int> ref;
  auto a = std::make_shared<int>(1);
  std::weak_ptr<int> watch = a;
  {
    std::lock_guard<SwapLock> hold(lock);
    ref = a;
  }
  ASSERT_EQ(ref.ReadFromCallback(lock), a);
  a.reset();
  EXPECT_TRUE(watch.expired());
  lock.lock();
  EXPECT_EQ(ref.ReadFromCallback(lock), nullptr);
  lock.unlock();
}

// Setters on other threads while one callback thread reads: every read is
// one of the values set, never nothing once one was read.
TEST(CallbackRefTest, ReadsWhileSettersSwap) {
  SwapLock lock;
  CallbackRef<int> ref;
  std::vector<std::shared_ptr<int>> values;
  for (int i = 0; i < 4; ++i)
    values.push_back(std::make_shared<int>(i));
  {
    std::lock_guard<SwapLock> hold(lock);
    ref = values[0];
  }
  ASSERT_EQ(ref.ReadFromCallback(lock), values[0]);
  std::atomic<bool> stop{false};
  std::vector<std::thread> setters;
  for (int t = 0; t < 2; ++t) {
    setters.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        std::lock_guard<SwapLock> hold(lock);
        ref = values[(i + t) % values.size()];
      }
    });
  }
  int empty = 0, foreign = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::shared_ptr<int> read = ref.ReadFromCallback(lock);
    if (!read)
      ++empty;
    else if (*read < 0 || *read >= 4)
      ++foreign;
  }
  stop = true;
  for (std::thread& setter : setters)
    setter.join();
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(foreign, 0);
}

}  // namespace
}  // namespace nuvela
