#include "platform/core_foundation/cf_date.h"

#include <time.h>

#include <atomic>

#include "platform/core_foundation/cf_date_testing.h"

namespace {

std::atomic<CFAbsoluteTime (*)(void)> g_clock_for_testing{nullptr};

}  // namespace

extern "C" {

const CFTimeInterval kCFAbsoluteTimeIntervalSince1970 = 978307200.0;
const CFTimeInterval kCFAbsoluteTimeIntervalSince1904 = 3061152000.0;

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) {
  if (auto clock = g_clock_for_testing.load(std::memory_order_acquire))
    return clock();
  return CFAbsoluteTimeGetSystemCurrentForTesting();
}

}  // extern "C"

CFAbsoluteTime CFAbsoluteTimeGetSystemCurrentForTesting(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Whole seconds are rebased before the fraction is added so that the
  // nanoseconds keep as many significant bits as the double allows.
  return static_cast<double>(ts.tv_sec) - kCFAbsoluteTimeIntervalSince1970 +
         static_cast<double>(ts.tv_nsec) / 1e9;
}

void CFAbsoluteTimeSetClockForTesting(CFAbsoluteTime (*clock)(void)) {
  g_clock_for_testing.store(clock, std::memory_order_release);
}
