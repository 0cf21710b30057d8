// CPU usage of the device and of the application, sampled at most every
// 1.5 seconds.
//
//   nuvela::CpuUsage usage = nuvela::GetCpuUsage();
//   usage.device;   // 0.25: a quarter of all processors' time was busy
//   usage.app;      // 0.10: this process's threads used a tenth of it
//
// The device figure is the busy share of all processors' time since the
// previous sample (the first sample: since boot). The application figure is
// the sum of its threads' usage (1.0 per fully busy thread) over the
// processor count.
//
// Threading: any thread. One lock guards the sampler's state; the system
// calls run outside it.
#ifndef NUVELA_BASE_SYSTEM_CPU_USAGE_H_
#define NUVELA_BASE_SYSTEM_CPU_USAGE_H_

#include <stdint.h>

#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

struct CpuUsage {
  float device = 0;
  float app = 0;
};

// How long a sample is reused.
inline constexpr base::TimeDelta kCpuUsageCacheInterval =
    base::TimeDelta::FromMicroseconds(1500000);

// The sampler behind GetCpuUsage; tests make their own with their clock.
class CpuUsageSampler {
 public:
  // |clock| (not owned) must outlive the sampler; null is the default clock.
  explicit CpuUsageSampler(const base::TickClock* clock = nullptr);
  CpuUsageSampler(const CpuUsageSampler&) = delete;
  CpuUsageSampler& operator=(const CpuUsageSampler&) = delete;

  // The cached pair when the last sample is less than 1.5 s old, else a new
  // sample.
  CpuUsage Get();

 private:
  const base::TickClock* const clock_;
  base::Lock lock_;
  base::TimeTicks sample_time_;  // null: never sampled
  uint32_t previous_ticks_[4] = {0, 0, 0, 0};
  CpuUsage cached_;
};

// The process-wide sampler's figures.
CpuUsage GetCpuUsage();

}  // namespace nuvela

#endif  // NUVELA_BASE_SYSTEM_CPU_USAGE_H_
