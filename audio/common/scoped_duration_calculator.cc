/*
 * Times a scope: the constructor stores the start, and the destructor reads the same clock again
 * and logs the difference if it reaches the threshold.
 */
#include "audio/common/scoped_duration_calculator.h"

#include "base/time/tick_clock.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {

// Now() reads clock_, so clock_ must stay declared before start_.
ScopedDurationCalculator::ScopedDurationCalculator(
    const std::string& name,
    int32_t threshold_ms,
    const base::TickClock* clock)
    : threshold_ms_(threshold_ms), name_(name), clock_(clock), start_(Now()) {}

ScopedDurationCalculator::~ScopedDurationCalculator() {
  int64_t ms = (Now() - start_).InMilliseconds();
  if (ms >= threshold_ms_) {
    LogPrint(0, __FILE__, __LINE__, "%s cost %lldms", name_.c_str(),
             static_cast<long long>(ms));
  }
}

base::TimeTicks ScopedDurationCalculator::Now() const {
  return clock_ ? clock_->NowTicks() : base::TimeTicks::Now();
}

}  // namespace nuvela
