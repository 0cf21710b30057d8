/*
 * Reads memory figures and the thread count from the kernel through Mach and sysctl calls. The
 * memory getters go through two process-wide MemorySampler objects, one for the application and
 * one for the device, and only shift or mask the stored figure. Total and used memory travel
 * packed in one 64-bit value, so a single sample serves both getters. The thread count is read
 * anew on each call.
 */
#include "nuvela_base/system/system_info.h"

#include <utility>

#include "base/logging.h"
#include "nuvela_base/core/frequency_limiter.h"
#include "platform/mach/mach_host.h"
#include "platform/sys/sysctl.h"

namespace nuvela {

namespace {

constexpr int32_t kMemorySampleIntervalMs = 2000;

uint64_t SampleAppMemoryKB() {
  task_vm_info_data_t info = {};
  mach_msg_type_number_t count = TASK_VM_INFO_COUNT;
  if (task_info(mach_task_self(), TASK_VM_INFO,
                reinterpret_cast<task_info_t>(&info), &count) != KERN_SUCCESS) {
    // The sampler stores this 0 like any other figure, so a failed read shows as 0 MB until the
    // next sample.
    return 0;
  }
  // KiB here, and GetAppMemoryMB shifts by 10 once more: 50331648 bytes become 49152, then 48.
  return static_cast<uint32_t>(info.phys_footprint >> 10);
}

// Low 32 bits: total MiB; high 32 bits: used MiB.
uint64_t SampleSystemMemory() {
  int mib[2] = {CTL_HW, HW_MEMSIZE};
  int64_t bytes = 0;
  size_t size = sizeof(bytes);
  if (sysctl(mib, 2, &bytes, &size, nullptr, 0) != 0)
    bytes = 0;
  const uint32_t total = static_cast<uint32_t>(bytes >> 20);
  uint32_t used = 0;
  vm_size_t page = 0;
  vm_statistics64_data_t stats;
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  if (host_page_size(mach_host_self(), &page) == KERN_SUCCESS &&
      host_statistics64(mach_host_self(), HOST_VM_INFO64,
                        reinterpret_cast<host_info64_t>(&stats),
                        &count) == KERN_SUCCESS) {
    // |stats| has no initial value and may be read only after both calls succeed. Speculative
    // pages are subtracted because the kernel includes them in free_count.
    const uint32_t available_pages =
        stats.free_count + stats.external_page_count + stats.purgeable_count -
        stats.speculative_count;
    // Widened before multiplying: 300000 pages of 16384 bytes are 4915200000 bytes, more than 32
    // bits hold, and give 4687 MiB.
    const uint64_t available_mb = (uint64_t{available_pages} * page) >> 20;
    // Clamped because the unsigned subtraction would wrap, for instance when the total is 0 after
    // a failed sysctl.
    used =
        available_mb > total ? 0 : total - static_cast<uint32_t>(available_mb);
  }
  return total | (uint64_t{used} << 32);
}

MemorySampler& AppMemory() {
  // Never deleted, so a thread still running at process exit does not meet a destroyed sampler.
  static MemorySampler* const sampler = new MemorySampler(&SampleAppMemoryKB);
  return *sampler;
}

MemorySampler& SystemMemory() {
  static MemorySampler* const sampler = new MemorySampler(&SampleSystemMemory);
  return *sampler;
}

}  // namespace

MemorySampler::MemorySampler(std::function<uint64_t()> sample,
                             const base::TickClock* clock)
    : sample_(std::move(sample)), limiter_(kMemorySampleIntervalMs, clock) {}

uint64_t MemorySampler::Get() {
  {
    base::AutoLock hold(lock_);
    // The limiter is asked first so that the first sample starts the
    // interval even when callers race for it.
    if (!limiter_.Allow() && sampled_)
      return value_;
  }
  const uint64_t value = sample_();
  base::AutoLock hold(lock_);
  // Callers racing for the first sample may store in either order; each still returns the figure
  // it read itself.
  value_ = value;
  sampled_ = true;
  return value;
}

CpuUsage SystemInfo::GetCpuUsage() {
  return nuvela::GetCpuUsage();
}

int32_t SystemInfo::GetAppMemoryMB() {
  return static_cast<int32_t>(AppMemory().Get() >> 10);
}

int32_t SystemInfo::GetTotalMemoryMB() {
  return static_cast<int32_t>(SystemMemory().Get() & 0xFFFFFFFF);
}

int32_t SystemInfo::GetUsedMemoryMB() {
  return static_cast<int32_t>(SystemMemory().Get() >> 32);
}

int32_t SystemInfo::GetThreadCount() {
  thread_act_array_t threads = nullptr;
  mach_msg_type_number_t count = 0;
  const kern_return_t result = task_threads(mach_task_self(), &threads, &count);
  if (result != KERN_SUCCESS) {
    LOG(WARNING) << "Error getting thread count: " << result;
    return -1;
  }
  // task_threads hands over a port right for each thread and an array allocated in this process.
  // Both must be given back, or each call would leak them.
  for (mach_msg_type_number_t i = 0; i < count; ++i)
    mach_port_deallocate(mach_task_self(), threads[i]);
  vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(threads),
                count * sizeof(thread_act_t));
  return static_cast<int32_t>(count);
}

}  // namespace nuvela
