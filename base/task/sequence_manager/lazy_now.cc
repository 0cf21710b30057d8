/*
 * Reads the clock at most once, on the first Now(), and returns that same reading from then on.
 */
#include "base/task/sequence_manager/lazy_now.h"

#include <utility>

#include "base/logging.h"
#include "base/time/tick_clock.h"

namespace base {
namespace sequence_manager {

LazyNow::LazyNow(const TickClock* tick_clock) : tick_clock_(tick_clock) {
  CHECK(tick_clock_) << "LazyNow needs a clock";
}

// Null clock is fine here: now_ is already set, so Now() never reaches tick_clock_.
LazyNow::LazyNow(TimeTicks now) : tick_clock_(nullptr), now_(now) {}

// A source moved before its first Now() is left without a clock; don't call Now() on it.
LazyNow::LazyNow(LazyNow&& other) noexcept
    : tick_clock_(std::exchange(other.tick_clock_, nullptr)),
      now_(std::move(other.now_)) {}

TimeTicks LazyNow::Now() {
  if (!now_)
    now_ = tick_clock_->NowTicks();
  return *now_;
}

}  // namespace sequence_manager
}  // namespace base
