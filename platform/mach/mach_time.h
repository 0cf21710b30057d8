// Mach absolute time: a monotonic tick count and the ratio that turns ticks
// into nanoseconds.
//
//   mach_timebase_info_data_t timebase;
//   mach_timebase_info(&timebase);  // KERN_SUCCESS; {125, 3} here
//   uint64_t ns = mach_absolute_time() * timebase.numer / timebase.denom;
//
// How the stand-in differs from Apple's clock. It ticks at 24 MHz with the
// timebase {125, 3} of Apple's arm64 devices (so that callers' conversions
// are exercised as on the device), derived from CLOCK_MONOTONIC, which like
// Apple's clock stands still while the machine sleeps. Every call may be
// made on any thread and takes no lock.
#ifndef PLATFORM_MACH_MACH_TIME_H_
#define PLATFORM_MACH_MACH_TIME_H_

#include <stdint.h>

#include "platform/mach/mach.h"

#ifdef __cplusplus
extern "C" {
#endif

// Nanoseconds = ticks * numer / denom.
struct mach_timebase_info {
  uint32_t numer;
  uint32_t denom;
};
typedef struct mach_timebase_info* mach_timebase_info_t;
typedef struct mach_timebase_info mach_timebase_info_data_t;

// Stores the tick ratio in |*info|; returns KERN_SUCCESS.
kern_return_t mach_timebase_info(mach_timebase_info_t info);

// Ticks since an arbitrary start, never decreasing.
uint64_t mach_absolute_time(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLATFORM_MACH_MACH_TIME_H_
