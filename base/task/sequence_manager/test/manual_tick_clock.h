// ManualTickClock: a TickClock that moves only when a test moves it, so
// delays of seconds or days take no wall time.
//
//   ManualTickClock clock;                     // starts at 1000 s
//   clock.Advance(TimeDelta::FromHours(48));
//   clock.NowTicks();                          // 1000 s + 48 h
//
// Threading: any thread may read or move the clock.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TEST_MANUAL_TICK_CLOCK_H_
#define BASE_TASK_SEQUENCE_MANAGER_TEST_MANUAL_TICK_CLOCK_H_

#include <stdint.h>

#include <atomic>

#include "base/time/tick_clock.h"
#include "base/time/time.h"

namespace base {
namespace sequence_manager {

class ManualTickClock : public TickClock {
 public:
  // A non-null starting reading, so a null TimeTicks is never "now".
  static constexpr int64_t kDefaultStartMicroseconds = 1000000000;

  ManualTickClock() : now_us_(kDefaultStartMicroseconds) {}
  ManualTickClock(const ManualTickClock&) = delete;
  ManualTickClock& operator=(const ManualTickClock&) = delete;
  ~ManualTickClock() override = default;

  TimeTicks NowTicks() const override {
    return TimeTicks::FromInternalValue(
        now_us_.load(std::memory_order_acquire));
  }
  int64_t NowMilliseconds() const override {
    return NowTicks().ToInternalValue() / 1000;
  }

  // Moves the clock forward by |delta| (saturating).
  void Advance(TimeDelta delta) { SetNowTicks(NowTicks() + delta); }
  void SetNowTicks(TimeTicks now) {
    now_us_.store(now.ToInternalValue(), std::memory_order_release);
  }

 private:
  std::atomic<int64_t> now_us_;
};

}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TEST_MANUAL_TICK_CLOCK_H_
