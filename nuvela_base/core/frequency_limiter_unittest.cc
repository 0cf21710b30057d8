#include "nuvela_base/core/frequency_limiter.h"

#include "base/task/sequence_manager/test/manual_tick_clock.h"
#include "gtest/gtest.h"

namespace nuvela {
namespace {

using base::TimeDelta;

TEST(FrequencyLimiterTest, AllowsOnlyAfterMoreThanTheInterval) {
  struct Case {
    int64_t advance_us;  // since the previous call
    bool allowed;
  };
  const Case kCases[] = {
      {0, true},          // the first call
      {0, false},         // at once
      {20000000, false},  // exactly the interval: refused
      {1, true},          // 1 µs later: allowed (from the first)
      {19999999, false},  // inside the new interval
      {2, true},
  };
  base::sequence_manager::ManualTickClock clock;
  FrequencyLimiter limiter(20000, &clock);
  EXPECT_EQ(20000000, limiter.interval_us());
  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(index++);
    clock.Advance(TimeDelta::FromMicroseconds(c.advance_us));
    EXPECT_EQ(c.allowed, limiter.Allow());
  }
}

TEST(FrequencyLimiterTest, ResetAllowsTheNextCall) {
  base::sequence_manager::ManualTickClock clock;
  FrequencyLimiter limiter(1000, &clock);
  EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow());
  limiter.Reset();
  EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow());
}

}  // namespace
}  // namespace nuvela
