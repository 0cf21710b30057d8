/*
 * Works in microseconds throughout, so the constructor widens to 64 bits before multiplying.
 */
#include "nuvela_base/core/frequency_limiter.h"

#include "base/time/default_tick_clock.h"
#include "base/time/tick_clock.h"

namespace nuvela {

FrequencyLimiter::FrequencyLimiter(int32_t interval_ms,
                                   const base::TickClock* clock)
    : interval_us_(int64_t{interval_ms} * 1000),
      clock_(clock ? clock : base::DefaultTickClock::GetInstance()) {}

bool FrequencyLimiter::Allow() {
  const int64_t now = clock_->NowTicks().ToInternalValue();
  // A refusal leaves last_us_ alone, so frequent calls do not postpone the next yes.
  if (last_us_ != 0 && now - last_us_ <= interval_us_)
    return false;
  last_us_ = now;
  return true;
}

}  // namespace nuvela
