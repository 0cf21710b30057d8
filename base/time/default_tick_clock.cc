/*
 * Forwards both clock readings to TimeTicks; the shared instance is a function-local static, so
 * concurrent first calls still create just one.
 */
#include "base/time/default_tick_clock.h"

namespace base {

// static
const DefaultTickClock* DefaultTickClock::GetInstance() {
  static const DefaultTickClock* const instance = new DefaultTickClock();
  return instance;
}

TimeTicks DefaultTickClock::NowTicks() const {
  return TimeTicks::Now();
}

int64_t DefaultTickClock::NowMilliseconds() const {
  return TimeTicks::NowMilliseconds();
}

}  // namespace base
