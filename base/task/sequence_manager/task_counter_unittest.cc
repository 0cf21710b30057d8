/*
 * Checks that a thread gets one counter of its own starting at 0, and that counting steps over 0
 * when it wraps. The tests that rely on a fresh count look it up in a new std::thread, because the
 * count of the thread running the tests may have moved already.
 */
#include "base/task/sequence_manager/task_counter.h"

#include <stdint.h>

#include <limits>
#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace sequence_manager {
namespace internal {
namespace {

TEST(TaskCounterTest, OnePerThreadStartingAtZero) {
  TaskCounter* mine = TaskCounter::GetForCurrentThread();
  EXPECT_EQ(mine, TaskCounter::GetForCurrentThread());
  TaskCounter* other = nullptr;
  // No fresh counter holds -5, so reading 0 below shows that the lambda ran and stored a value.
  int32_t other_value = -5;
  std::thread([&] {
    other = TaskCounter::GetForCurrentThread();
    other_value = other->value();
    TaskCounter::Increment(other);
  }).join();
  // Compares addresses alone: the other counter was destroyed when its thread exited, which is why
  // its value was copied out before the join.
  EXPECT_NE(mine, other);
  EXPECT_EQ(0, other_value);
}

TEST(TaskCounterTest, CountsUpAndSkipsZeroWhenWrapping) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const struct {
    int32_t before;
    int32_t after;
  } cases[] = {
      {0, 1},           {1, 2},   {41, 42}, {kMax, kMin},
      {kMin, kMin + 1}, {-2, -1}, {-1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    TaskCounter counter(c.before);
    TaskCounter::Increment(&counter);
    EXPECT_EQ(c.after, counter.value());
  }
}

TEST(TaskCounterTest, ThreadCounterKeepsCountingAcrossLookups) {
  std::thread([] {
    TaskCounter* counter = TaskCounter::GetForCurrentThread();
    EXPECT_EQ(0, counter->value());
    for (int i = 0; i < 3; ++i)
      TaskCounter::Increment(TaskCounter::GetForCurrentThread());
    EXPECT_EQ(3, counter->value());
  }).join();
}

}  // namespace
}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
