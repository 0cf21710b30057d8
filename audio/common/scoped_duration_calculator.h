// ScopedDurationCalculator: logs "<name> cost <ms>ms" at info level when its
// scope took at least a threshold, for slow platform calls.
//
//   {
//     nuvela::ScopedDurationCalculator timer(
//         "AudioSessionManager.BeginConfiguration", 20);
//     BeginConfiguration();
//   }  // 35 ms later: "AudioSessionManager.BeginConfiguration cost 35ms"
//
// Times are whole milliseconds of the monotonic clock. A calculator lives on
// one thread's stack.
#ifndef AUDIO_COMMON_SCOPED_DURATION_CALCULATOR_H_
#define AUDIO_COMMON_SCOPED_DURATION_CALCULATOR_H_

#include <stdint.h>

#include <string>

#include "base/time/time.h"

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

class ScopedDurationCalculator {
 public:
  // |clock| (not owned, may be null for the default clock) must outlive the
  // calculator.
  ScopedDurationCalculator(const std::string& name,
                           int32_t threshold_ms,
                           const base::TickClock* clock = nullptr);
  ScopedDurationCalculator(const ScopedDurationCalculator&) = delete;
  ScopedDurationCalculator& operator=(const ScopedDurationCalculator&) = delete;
  ~ScopedDurationCalculator();

 private:
  base::TimeTicks Now() const;

  int32_t threshold_ms_;
  std::string name_;
  const base::TickClock* clock_;
  base::TimeTicks start_;
};

}  // namespace nuvela

#endif  // AUDIO_COMMON_SCOPED_DURATION_CALCULATOR_H_
