// TickClock: a source of TimeTicks readings that code takes as a parameter,
// so that it reads the monotonic clock without calling TimeTicks::Now itself.
//
//   const TickClock* clock = DefaultTickClock::GetInstance();
//   TimeTicks now = clock->NowTicks();
//
// Implementations may be called on any thread.
#ifndef BASE_TIME_TICK_CLOCK_H_
#define BASE_TIME_TICK_CLOCK_H_

#include <stdint.h>

#include "base/time/time.h"

namespace base {

// A monotonic clock.
class TickClock {
 public:
  virtual ~TickClock() = default;

  // The current reading.
  virtual TimeTicks NowTicks() const = 0;
  // The current reading in whole milliseconds, truncated.
  virtual int64_t NowMilliseconds() const = 0;
};

}  // namespace base

#endif  // BASE_TIME_TICK_CLOCK_H_
