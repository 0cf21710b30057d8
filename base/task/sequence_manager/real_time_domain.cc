/*
 * Serves the sequence manager's tick clock as a time domain; registration stores the clock, so it
 * must come before any call to Now.
 */
#include "base/task/sequence_manager/real_time_domain.h"

#include <algorithm>

#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/time/tick_clock.h"

namespace base {
namespace sequence_manager {
namespace internal {

RealTimeDomain::RealTimeDomain() = default;

RealTimeDomain::~RealTimeDomain() = default;

void RealTimeDomain::OnRegisterWithSequenceManager(
    SequenceManagerImpl* sequence_manager) {
  TimeDomain::OnRegisterWithSequenceManager(sequence_manager);
  tick_clock_ = sequence_manager->GetTickClock();
}

LazyNow RealTimeDomain::CreateLazyNow() const {
  return LazyNow(tick_clock_);
}

TimeTicks RealTimeDomain::Now() const {
  return tick_clock_->NowTicks();
}

std::optional<TimeDelta> RealTimeDomain::DelayTillNextTask(LazyNow* lazy_now) {
  std::optional<TimeTicks> next_run_time = NextScheduledRunTime();
  if (!next_run_time)
    return std::nullopt;
  // An overdue task gives zero rather than a negative delay: due at 5 ms and read at 8 ms, -3 ms
  // becomes 0.
  return std::max(TimeDelta(), *next_run_time - lazy_now->Now());
}

bool RealTimeDomain::MaybeFastForwardToNextTask(
    bool /*quit_when_idle_requested*/) {
  // Real time cannot be skipped, so the request is declined whatever the argument.
  return false;
}

const char* RealTimeDomain::GetName() const {
  return "RealTimeDomain";
}

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
