// The small runtime's log line and its rate limit.
//
//   KIVORA_LOG("layer_count: %d", 3);   // stderr: "[kivora_inference_engine.cc:88] layer_count: 3"
//
// Lines go to standard error as "[file:line] message" (never to standard
// output, which belongs to the host program), the file reduced to
// its base name; a message is cut at 16383 characters. KivoraLogThrottle
// keeps a stream of identical failures (one per 10 ms hop) to one line per
// interval. Any thread may log; a throttle belongs to one engine.
#ifndef KIVORA_KIVORA_LOG_H_
#define KIVORA_KIVORA_LOG_H_

#include <stdint.h>

namespace kivora {

void KivoraLog(const char* file, int line, const char* function,
               const char* format, ...) __attribute__((format(printf, 4, 5)));

#define KIVORA_LOG(...) \
  ::kivora::KivoraLog(__FILE__, __LINE__, __func__, __VA_ARGS__)

// Milliseconds of a monotonic clock.
typedef int64_t (*KivoraClock)();
int64_t KivoraSteadyClockMs();

// Lets one line through per interval: a line is dropped when an earlier one
// was let through no more than |interval_ms| ago.
class KivoraLogThrottle {
 public:
  explicit KivoraLogThrottle(int64_t interval_ms = 5000,
                             KivoraClock clock = &KivoraSteadyClockMs)
      : interval_ms_(interval_ms), clock_(clock) {}

  // True when the caller should log now; records the time if so.
  bool ShouldLog();
  void set_clock_for_testing(KivoraClock clock) { clock_ = clock; }

 private:
  int64_t interval_ms_;
  int64_t last_ms_ = 0;  // 0: nothing logged yet
  KivoraClock clock_;
};

#define KIVORA_LOG_THROTTLED(throttle, ...) \
  do {                                      \
    if ((throttle).ShouldLog())             \
      KIVORA_LOG(__VA_ARGS__);              \
  } while (0)

}  // namespace kivora

#endif  // KIVORA_KIVORA_LOG_H_
