// LazyNow: a clock reading taken at most once per scheduling step.
//
//   base::sequence_manager::LazyNow lazy_now(clock);
//   if (a.run_time <= lazy_now.Now()) ...   // reads the clock
//   if (b.run_time <= lazy_now.Now()) ...   // same reading, no clock call
//
// Threading: a LazyNow lives on one thread for one step.
#ifndef BASE_TASK_SEQUENCE_MANAGER_LAZY_NOW_H_
#define BASE_TASK_SEQUENCE_MANAGER_LAZY_NOW_H_

#include <optional>

#include "base/time/time.h"

namespace base {

class TickClock;

namespace sequence_manager {

class LazyNow {
 public:
  // Reads |clock| (not owned; must outlive this) on the first Now().
  explicit LazyNow(const TickClock* clock);
  // Already knows the time; Now() returns |now|.
  explicit LazyNow(TimeTicks now);
  LazyNow(const LazyNow&) = delete;
  LazyNow& operator=(const LazyNow&) = delete;
  LazyNow(LazyNow&& other) noexcept;

  // The cached reading, taken now if there is none yet.
  TimeTicks Now();

  // True once a time is cached.
  bool has_value() const { return now_.has_value(); }

 private:
  const TickClock* tick_clock_;
  std::optional<TimeTicks> now_;
};

}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_LAZY_NOW_H_
