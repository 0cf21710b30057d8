// SystemInfo: the process-wide figures that the core services log and
// watch: CPU load, memory and the thread count.
//
//   nuvela::SystemInfo::GetThreadCount();    // 12 threads in this process
//   nuvela::SystemInfo::GetAppMemoryMB();    // 48: the app's footprint
//
// Memory figures are sampled at most every 2000 ms (a call in between
// returns the stored sample); the CPU figures come from GetCpuUsage, cached
// 1.5 s. The device description, bundle, network and permission getters are
// not here yet.
//
// Threading: every getter may be called from any thread.
#ifndef NUVELA_BASE_SYSTEM_SYSTEM_INFO_H_
#define NUVELA_BASE_SYSTEM_SYSTEM_INFO_H_

#include <stdint.h>

#include "nuvela_base/system/cpu_usage.h"

namespace nuvela {

class SystemInfo {
 public:
  SystemInfo() = delete;

  static CpuUsage GetCpuUsage();
  // The application's physical footprint in MiB.
  static int32_t GetAppMemoryMB();
  // The device's physical memory in MiB.
  static int32_t GetTotalMemoryMB();
  // The device's memory in use in MiB (total less what is available).
  static int32_t GetUsedMemoryMB();
  // The number of threads of the process, -1 when they cannot be listed.
  static int32_t GetThreadCount();
};

}  // namespace nuvela

#endif  // NUVELA_BASE_SYSTEM_SYSTEM_INFO_H_
