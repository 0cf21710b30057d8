// Test hook of the wall-clock reading: lets a test step the wall clock seen
// by CFAbsoluteTimeGetCurrent (and so by the run loop's timers) without
// changing the system clock.
//
//   CFAbsoluteTimeSetClockForTesting([] { return RealNow() - 5.0; });
//   ...                                        // the wall clock stepped back
//   CFAbsoluteTimeSetClockForTesting(nullptr); // the system clock again
//
// Threading: any thread; readers see the new clock at once.
#ifndef PLATFORM_CORE_FOUNDATION_CF_DATE_TESTING_H_
#define PLATFORM_CORE_FOUNDATION_CF_DATE_TESTING_H_

#include "platform/core_foundation/cf_date.h"

// Makes CFAbsoluteTimeGetCurrent return |clock|(); null restores the system
// clock.
void CFAbsoluteTimeSetClockForTesting(CFAbsoluteTime (*clock)(void));

// The system's wall clock, whatever clock is set for testing.
CFAbsoluteTime CFAbsoluteTimeGetSystemCurrentForTesting(void);

#endif  // PLATFORM_CORE_FOUNDATION_CF_DATE_TESTING_H_
