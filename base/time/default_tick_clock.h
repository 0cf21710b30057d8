// DefaultTickClock: the TickClock over TimeTicks::Now, shared by the whole
// process.
//
//   TimeTicks now = DefaultTickClock::GetInstance()->NowTicks();
//
// Stateless; may be used on any thread.
#ifndef BASE_TIME_DEFAULT_TICK_CLOCK_H_
#define BASE_TIME_DEFAULT_TICK_CLOCK_H_

#include "base/time/tick_clock.h"

namespace base {

// Reads TimeTicks::Now and TimeTicks::NowMilliseconds.
class DefaultTickClock : public TickClock {
 public:
  DefaultTickClock() = default;
  DefaultTickClock(const DefaultTickClock&) = delete;
  DefaultTickClock& operator=(const DefaultTickClock&) = delete;
  ~DefaultTickClock() override = default;

  // The process-wide instance, created on first call and never destroyed.
  static const DefaultTickClock* GetInstance();

  TimeTicks NowTicks() const override;
  int64_t NowMilliseconds() const override;
};

}  // namespace base

#endif  // BASE_TIME_DEFAULT_TICK_CLOCK_H_
