// SystemInfo: the process-wide figures that the core services log and
// watch: CPU load, memory and the thread count.
//
//   nuvela::SystemInfo::GetThreadCount();    // 12 threads in this process
//   nuvela::SystemInfo::GetAppMemoryMB();    // 48: the app's footprint
//
// Memory figures are sampled at most every 2000 ms (a call in between
// returns the stored sample); the CPU figures come from GetCpuUsage, cached
// 1.5 s. The device and bundle texts are read once and cached:
//
//   nuvela::SystemInfo::GetDeviceModel();      // "iPhone14,2" ("x86_64")
//   nuvela::SystemInfo::GetDeviceCpuScore();   // 57 (0: not an Apple model)
//   nuvela::SystemInfo::GetPlatformName();     // "ios" ("linux")
//   nuvela::GetCpuScoreForModel("iPad8,1");    // 49
//
// The device getters live in the target nuvela_system_device, as they
// log through the logging pipeline, which itself needs the figures above.
//
// Threading: every getter may be called from any thread.
#ifndef NUVELA_BASE_SYSTEM_SYSTEM_INFO_H_
#define NUVELA_BASE_SYSTEM_SYSTEM_INFO_H_

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>

#include "nuvela_base/core/frequency_limiter.h"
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

  // The hardware model identifier (the machine field of uname).
  static std::string GetDeviceModel();
  // The same text, cached separately.
  static std::string GetDeviceType();
  // The operating-system version text.
  static std::string GetOsVersion();
  // The display name, else the bundle name, else the bundle identifier.
  static std::string GetAppName();
  static std::string GetBundleId();
  static std::string GetAppVersion();
  // The name of the system the code runs on, lower case: "ios" on a phone,
  // "linux" here; empty when it cannot be read. For log lines.
  static std::string GetPlatformName();
  // 2: the platform number the key-metrics report sends.
  static int32_t GetPlatformType();
  // The relative CPU speed of the device's model, computed once; the
  // override when one is set.
  static uint32_t GetDeviceCpuScore();
  // Makes GetDeviceCpuScore answer |score| (nullopt: the model's score
  // again). For tests and for hosts whose model scores 0.
  static void SetDeviceCpuScoreOverride(std::optional<uint32_t> score);
  // A random identifier made once and kept in the user defaults, so it
  // survives restarts.
  static std::string GetDeviceUuid();
  // 0 no network, 1 non-cellular, 2 LTE, 3 other cellular, 4 EDGE or GPRS,
  // 6 NR; sampled at most every 1.5 s.
  static int32_t GetNetworkType();
  // 0 not asked yet, 1 refused (restricted or denied), 2 authorised.
  static int32_t GetMicrophoneAuthorization();
};

// A figure sampled at most every 2000 ms: the memory getters each use one;
// tests make their own with their clock and sample.
class MemorySampler {
 public:
  // |clock| (not owned) must outlive the sampler; null is the default clock.
  explicit MemorySampler(std::function<uint64_t()> sample,
                         const base::TickClock* clock = nullptr);
  MemorySampler(const MemorySampler&) = delete;
  MemorySampler& operator=(const MemorySampler&) = delete;

  // The stored figure within 2000 ms of the last sample, else a new sample.
  // Until one sample is stored every caller takes its own, so none answers
  // a figure that was never read. The sample runs outside the lock.
  uint64_t Get();

 private:
  const std::function<uint64_t()> sample_;
  base::Lock lock_;
  FrequencyLimiter limiter_;
  bool sampled_ = false;
  uint64_t value_ = 0;
};

// The network type behind SystemInfo::GetNetworkType; tests make their own
// with their clock and queries.
class NetworkTypeSampler {
 public:
  struct Queries {
    // Reachability flags of the default route; false when unreadable.
    bool (*flags)(uint32_t* flags);
    // The radio access technology text; empty when there is none.
    std::string (*radio)();
    // The OS version text ("17.2").
    std::string (*os_version)();
  };

  // |clock| (not owned) null selects the default clock.
  NetworkTypeSampler(const base::TickClock* clock, Queries queries);
  NetworkTypeSampler(const NetworkTypeSampler&) = delete;
  NetworkTypeSampler& operator=(const NetworkTypeSampler&) = delete;

  // The cached type within 1.5 s of the last sample, else a new sample; a
  // failed flag query gives 0 and keeps the cache.
  int32_t Get();

 private:
  int32_t Sample(bool* ok) const;

  const base::TickClock* const clock_;
  const Queries queries_;
  base::Lock lock_;
  int32_t type_ = 0;
  base::TimeTicks sample_time_;
};

// The microphone value for an audio capture authorisation status.
int32_t MicrophoneAuthorizationForStatus(int32_t status);

// The CPU score of an Apple model identifier ("iPhone14,2" → 57); 0 for
// other models, unknown model numbers and text that is not UTF-8. Model
// numbers past the tables extrapolate by 2 per generation.
uint32_t GetCpuScoreForModel(const std::string& model);

}  // namespace nuvela

#endif  // NUVELA_BASE_SYSTEM_SYSTEM_INFO_H_
