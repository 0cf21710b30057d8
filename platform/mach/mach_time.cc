/*
 * Turns CLOCK_MONOTONIC nanoseconds into ticks at a fixed ratio of 125 ns to 3 ticks.
 */
#include "platform/mach/mach_time.h"

#include <time.h>

namespace {

constexpr uint32_t kNumer = 125;
constexpr uint32_t kDenom = 3;

}  // namespace

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  if (!info)
    return KERN_INVALID_ARGUMENT;
  info->numer = kNumer;
  info->denom = kDenom;
  return KERN_SUCCESS;
}

uint64_t mach_absolute_time(void) {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ns = static_cast<uint64_t>(now.tv_sec) * 1000000000u +
                      static_cast<uint64_t>(now.tv_nsec);
  // Splitting off the remainder avoids overflowing ns * 3: 130 ns gives 1 * 3 + 15 / 125 = 3.
  return ns / kNumer * kDenom + ns % kNumer * kDenom / kNumer;
}
