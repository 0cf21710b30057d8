/*
 * Turns two kernel readings into one pair of load figures: host tick counters differenced against
 * the previous sample, and the usage of this task's threads summed and divided by the processor
 * count. CpuUsageSampler::Get first claims the sampling interval under the lock, then takes the
 * readings unlocked and stores the pair for later callers. A reading that fails leaves its figure
 * at 0 and does not stop the other.
 */
#include "nuvela_base/system/cpu_usage.h"

#include "base/time/default_tick_clock.h"
#include "base/time/tick_clock.h"
#include "platform/mach/mach_host.h"
#include "platform/sys/sysctl.h"

namespace nuvela {

namespace {

// Falls back to 1, so the division in Get never meets zero.
int ProcessorCount() {
  int mib[2] = {CTL_HW, HW_NCPU};
  int count = 0;
  size_t size = sizeof(count);
  if (sysctl(mib, 2, &count, &size, nullptr, 0) != 0 || count < 1)
    return 1;
  return count;
}

// The sum of the application's thread usage (1.0 per busy thread); 0 when
// the task or a thread cannot be read.
float AppThreadUsage() {
  task_basic_info_data_t info;
  mach_msg_type_number_t count = TASK_BASIC_INFO_COUNT;
  if (task_info(mach_task_self(), TASK_BASIC_INFO,
                reinterpret_cast<task_info_t>(&info), &count) != KERN_SUCCESS) {
    return 0;
  }
  thread_act_array_t threads = nullptr;
  mach_msg_type_number_t thread_count = 0;
  if (task_threads(mach_task_self(), &threads, &thread_count) != KERN_SUCCESS)
    return 0;
  float sum = 0;
  bool failed = false;
  // Runs to the end even after a failed read, because task_threads hands over a port right for
  // each thread and each has to be released; only the summing stops.
  for (mach_msg_type_number_t i = 0; i < thread_count; ++i) {
    if (!failed) {
      thread_basic_info_data_t basic;
      mach_msg_type_number_t basic_count = THREAD_BASIC_INFO_COUNT;
      if (thread_info(threads[i], THREAD_BASIC_INFO,
                      reinterpret_cast<thread_info_t>(&basic),
                      &basic_count) != KERN_SUCCESS) {
        failed = true;
      } else if (!(basic.flags & TH_FLAGS_IDLE)) {
        sum += basic.cpu_usage / static_cast<float>(TH_USAGE_SCALE);
      }
    }
    mach_port_deallocate(mach_task_self(), threads[i]);
  }
  vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(threads),
                thread_count * sizeof(thread_act_t));
  return failed ? 0 : sum;
}

}  // namespace

CpuUsageSampler::CpuUsageSampler(const base::TickClock* clock)
    : clock_(clock ? clock : base::DefaultTickClock::GetInstance()) {}

CpuUsage CpuUsageSampler::Get() {
  const base::TimeTicks now = clock_->NowTicks();
  {
    base::AutoLock hold(lock_);
    if (!sample_time_.is_null() && now - sample_time_ < kCpuUsageCacheInterval)
      return cached_;
    // Stamped before the readings, in the same locked step as the check, so threads arriving
    // meanwhile return the stored pair instead of sampling too.
    sample_time_ = now;
  }

  CpuUsage usage;
  host_cpu_load_info_data_t load;
  mach_msg_type_number_t count = HOST_CPU_LOAD_INFO_COUNT;
  if (host_statistics(mach_host_self(), HOST_CPU_LOAD_INFO,
                      reinterpret_cast<host_info_t>(&load),
                      &count) == KERN_SUCCESS) {
    uint32_t busy, idle;
    {
      base::AutoLock hold(lock_);
      // Unsigned 32-bit arithmetic, as the counters wrap.
      busy =
          (load.cpu_ticks[CPU_STATE_USER] + load.cpu_ticks[CPU_STATE_SYSTEM] +
           load.cpu_ticks[CPU_STATE_NICE]) -
          (previous_ticks_[CPU_STATE_USER] + previous_ticks_[CPU_STATE_SYSTEM] +
           previous_ticks_[CPU_STATE_NICE]);
      // With wrapping, a counter going from 4294967290 to 10 gives 16.
      idle = load.cpu_ticks[CPU_STATE_IDLE] - previous_ticks_[CPU_STATE_IDLE];
      for (int i = 0; i < CPU_STATE_MAX; ++i)
        previous_ticks_[i] = load.cpu_ticks[i];
    }
    // No ticks since the last sample makes total 0, hence the guard; busy 30 and idle 90 give
    // 0.25.
    const uint32_t total = busy + idle;
    usage.device = total ? static_cast<float>(busy) / total : 0;
  }
  usage.app = AppThreadUsage() / ProcessorCount();

  base::AutoLock hold(lock_);
  cached_ = usage;
  return usage;
}

CpuUsage GetCpuUsage() {
  static CpuUsageSampler* const sampler = new CpuUsageSampler;
  return sampler->Get();
}

}  // namespace nuvela
