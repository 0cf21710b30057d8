// NtpTimeManager: network time for the process. Sync cycles against NTP
// servers (by default the environment's time server) measure the clock
// offset from bursts of SNTP requests, judge each result, keep the best,
// notice wall-clock jumps and resynchronise periodically.
//
//   int64_t now_us = nuvela::NtpTimeManager::GetInstance()->GetNtpTimeUs();
//   // µs since 1970, or 0 before the first reply (a cycle starts at most
//   // once per 10 minutes from here)
//
// Threading: every operation may be called from any thread. Cycle work runs
// on the NTP runner (the common runner, thread type 701); observers are
// called there.
#ifndef NUVELA_BASE_NTP_NTP_TIME_MANAGER_H_
#define NUVELA_BASE_NTP_NTP_TIME_MANAGER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/base/ip_address.h"

namespace nuvela {

enum NtpSyncResult : int32_t {
  kNtpSyncFailed = -1,
  kNtpSyncSuccess = 0,
  // A result that failed a reliability test.
  kNtpSyncInaccurate = 1,
};

// "NTP time sync failed", "NTP time sync success" or "NTP time sync
// finished but result maybe inaccurate".
const char* NtpSyncResultText(int32_t result);

// Types of NtpSyncStats.
enum NtpStatsType : int32_t {
  kNtpStatsOtherServer = 0,
  kNtpStatsTimeServerHost = 1,
  kNtpStatsCycle = 2,
};

struct NtpSyncStats {
  uint32_t avg_took_ms = 0;
  uint32_t max_took_ms = 0;
  int32_t count = 0;
  int32_t success_count = 0;
  int32_t type = 0;
  int32_t fail_count = 0;
  uint32_t total_took_ms = 0;
};

struct NtpStatistics {
  NtpStatistics();
  NtpStatistics(const NtpStatistics& other);
  ~NtpStatistics();

  std::map<int32_t, NtpSyncStats> stats;
  uint32_t request_count = 0;
  bool big_deviation = false;
};

class NtpSyncObserver {
 public:
  // Once per cycle, on the NTP runner: an NtpSyncResult, its text, and the
  // server that last delivered a sample (empty when none did).
  virtual void OnNtpSyncFinished(int32_t result,
                                 const std::string& text,
                                 const net::IpEndpoint& server) = 0;

 protected:
  virtual ~NtpSyncObserver() = default;
};

class NtpTimeManager {
 public:
  // The process-wide manager, made on first use.
  static NtpTimeManager* GetInstance();

  virtual void AddObserver(const std::weak_ptr<NtpSyncObserver>& observer) = 0;
  virtual void RemoveObserver(
      const std::weak_ptr<NtpSyncObserver>& observer) = 0;
  // Starts a cycle unless one runs (-1) or the last result is recent and
  // sound (the observers then hear it again); 0 otherwise.
  virtual int32_t RequestSync() = 0;
  virtual void Stop() = 0;
  // Network time in µs since 1970; 0 before any reply.
  virtual int64_t GetNtpTimeUs() = 0;
  // Adds servers by name (resolved on the NTP runner).
  virtual void AddNtpServers(const std::vector<std::string>& names) = 0;
  // The statistics since the previous call.
  virtual NtpStatistics GetStatistics() = 0;

 protected:
  virtual ~NtpTimeManager() = default;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_NTP_NTP_TIME_MANAGER_H_
