/*
 * Checks the tick ratio, the refusal of a null argument, and the tick count itself, which is
 * converted back to nanoseconds and compared with direct readings of CLOCK_MONOTONIC.
 */
#include "platform/mach/mach_time.h"

#include <gtest/gtest.h>
#include <time.h>

namespace {

uint64_t MonotonicNs() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<uint64_t>(now.tv_nsec);
}

TEST(MachTimeTest, TimebaseIsTheDevicesTwentyFourMegahertz) {
  mach_timebase_info_data_t timebase = {};
  ASSERT_EQ(mach_timebase_info(&timebase), KERN_SUCCESS);
  EXPECT_EQ(timebase.numer, 125u);
  EXPECT_EQ(timebase.denom, 3u);
  EXPECT_EQ(mach_timebase_info(nullptr), KERN_INVALID_ARGUMENT);
}

TEST(MachTimeTest, TicksConvertToTheMonotonicClock) {
  mach_timebase_info_data_t timebase = {};
  ASSERT_EQ(mach_timebase_info(&timebase), KERN_SUCCESS);
  for (int i = 0; i < 1000; ++i) {
    // The two direct readings bracket the tick reading, so the check holds however long the thread
    // is preempted.
    const uint64_t before = MonotonicNs();
    const uint64_t ticks = mach_absolute_time();
    const uint64_t after = MonotonicNs();
    const uint64_t ns = ticks * timebase.numer / timebase.denom;
    // One tick is 41.7 ns: the converted reading may trail |before| by less.
    ASSERT_LE(ns, after);
    // Both conversions round down: 124 ns becomes 2 ticks, which become 83 ns, 41 short.
    ASSERT_GT(ns + 42, before);
  }
}

TEST(MachTimeTest, NeverDecreases) {
  uint64_t last = mach_absolute_time();
  for (int i = 0; i < 100000; ++i) {
    const uint64_t now = mach_absolute_time();
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace
