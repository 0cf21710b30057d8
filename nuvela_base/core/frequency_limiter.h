// FrequencyLimiter: answers whether more than an interval has passed since
// the last time it said yes. Rate-limits log lines and periodic checks.
//
//   nuvela::FrequencyLimiter limiter(20000);   // 20 s
//   limiter.Allow();                            // true: the first call
//   limiter.Allow();                            // false until 20 s passed
//
// Times are the TimeTicks of the given clock (the default clock unless a
// test passes its own). Not synchronised: one thread uses a limiter, or its
// owner's lock guards it.
#ifndef NUVELA_BASE_CORE_FREQUENCY_LIMITER_H_
#define NUVELA_BASE_CORE_FREQUENCY_LIMITER_H_

#include <stdint.h>

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

class FrequencyLimiter {
 public:
  // |interval_ms| milliseconds; |clock| (not owned) must outlive the limiter,
  // null selects the default clock.
  explicit FrequencyLimiter(int32_t interval_ms,
                            const base::TickClock* clock = nullptr);

  // True on the first call, then only when more than the interval has passed
  // since the last call that returned true.
  bool Allow();

  // Forgets the last allowed time: the next Allow is true.
  void Reset() { last_us_ = 0; }

  int64_t interval_us() const { return interval_us_; }

 private:
  int64_t interval_us_;
  int64_t last_us_ = 0;  // 0: nothing allowed yet
  const base::TickClock* clock_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_FREQUENCY_LIMITER_H_
