// NtpTimeManagerImpl: the NtpTimeManager behind GetInstance, with the seams
// its tests use (runner, clocks, request, time server, port).
//
// A cycle: one burst of 20 requests 10 ms apart per server, judged as soon
// as 6 samples are in or 3 s passed. Of at least 3 samples the lowest and
// highest quarter of offsets are dropped; the rest give the mean offset,
// which is reliable when the round-trip delays vary little (standard
// deviation below 15, 20 or 30 ms for mean delays below 100, below 200 and
// above) and no offset strays 30 ms or more from the mean. A server with no
// usable result is retried (3 times per address, then its next address).
// The best result is applied: a reliable one always, an inaccurate one over
// an inaccurate or failed one, a failed one only over a failed one.
//
// The results that GetNtpTimeUs reads are atomics written on the runner
// and by the caller's own checks. The manager may be destroyed on any
// thread once no task of it runs on the runner; its request goes to the
// runner to be destroyed there. A new cycle cancels the stop that the
// previous one scheduled 30 s after its end.
#ifndef NUVELA_BASE_NTP_NTP_TIME_MANAGER_IMPL_H_
#define NUVELA_BASE_NTP_NTP_TIME_MANAGER_IMPL_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/location.h"
#include "nuvela_base/ntp/ntp_request.h"
#include "nuvela_base/ntp/ntp_time_domain_info.h"
#include "nuvela_base/ntp/ntp_time_manager.h"

namespace nuvela {

class DispatchQueue;

// What one server's samples say.
struct NtpEvaluation {
  int32_t result = kNtpSyncFailed;
  int64_t avg_offset_us = INT64_MAX;
  bool rtt_reliable = false;
  bool offset_reliable = false;
  uint64_t sample_count = 0;
  double delay_stdev_ms = 0;
  double delay_mean_ms = 0;
  int64_t max_deviation_us = 0;
};

// Judges |samples| (sorted here); see the file comment.
NtpEvaluation EvaluateNtpSamples(std::vector<NtpSample> samples);

struct NtpDomainResult {
  int64_t avg_offset_us = INT64_MAX;
  int32_t result = kNtpSyncFailed;
  bool rtt_reliable = false;
  bool offset_reliable = false;
  uint64_t sample_count = 0;
  uint32_t took_ms = 0;
  uint32_t last_request_took_ms = 0;
  int64_t start_time_us = 0;
  int64_t retry_start_time_us = 0;
  bool requesting = false;
  net::IpEndpoint server;
};

struct NtpTimeManagerSettings {
  NtpTimeManagerSettings();
  NtpTimeManagerSettings(const NtpTimeManagerSettings& other);
  ~NtpTimeManagerSettings();

  // The NTP runner, looked up for every post; null: GetDispatchQueue(701).
  std::function<std::shared_ptr<DispatchQueue>()> runner;
  // The ticks clock (µs); null: NtpTicksNow.
  int64_t (*ticks_us)() = nullptr;
  // Makes the request; null: an NtpRequest.
  std::function<std::unique_ptr<NtpRequest>(NtpRequestDelegate*, int64_t)>
      request_factory;
  // The default server; null: the environment's time server host.
  std::function<std::string()> time_server_host;
  int32_t port = NtpTimeDomainInfo::kNtpPort;
};

class NtpTimeManagerImpl : public NtpTimeManager, public NtpRequestDelegate {
 public:
  static constexpr int32_t kBurstSize = 20;
  static constexpr int64_t kBurstSpacingMs = 10;
  static constexpr int64_t kCheckIntervalMs = 200;
  static constexpr int64_t kBurstWindowUs = 3000000;
  static constexpr size_t kEnoughSamples = 6;
  static constexpr int64_t kStopDelayMs = 30000;
  static constexpr int64_t kTriggerGateMs = 600000;
  static constexpr int64_t kRecentSyncMs = 599999;
  static constexpr uint32_t kDeviationToleranceMs = 5;
  static constexpr uint32_t kBigDeviationMs = 500;

  explicit NtpTimeManagerImpl(NtpTimeManagerSettings settings = {});
  NtpTimeManagerImpl(const NtpTimeManagerImpl&) = delete;
  NtpTimeManagerImpl& operator=(const NtpTimeManagerImpl&) = delete;
  ~NtpTimeManagerImpl() override;

  // NtpTimeManager:
  void AddObserver(const std::weak_ptr<NtpSyncObserver>& observer) override;
  void RemoveObserver(const std::weak_ptr<NtpSyncObserver>& observer) override;
  int32_t RequestSync() override;
  void Stop() override;
  int64_t GetNtpTimeUs() override;
  void AddNtpServers(const std::vector<std::string>& names) override;
  NtpStatistics GetStatistics() override;

  // NtpRequestDelegate:
  void SetOffsetIfUnset(int64_t offset_us) override;
  void OnNtpSample(int64_t offset_us,
                   int64_t delay_us,
                   const net::IpEndpoint& server) override;

  bool running() const { return running_.load(); }
  int64_t offset_us() const { return offset_us_.load(); }
  int32_t last_result() const { return last_result_.load(); }
  int64_t time_base_us() const { return time_base_us_.load(); }

 private:
  int64_t TicksUs() const;
  int64_t LocalNowUs() const;  // ticks + the applied time base (since 1601)
  int64_t NetworkNowUs() const;
  std::string TimeServerHost() const;
  // Posts |task| to the NTP runner; it does not run once the manager is
  // gone, and the destructor waits for it while it runs.
  void Post(const base::Location& from_here,
            std::function<void()> task,
            int64_t delay_ms = 0);

  int32_t Start();
  void DoStart();
  void DoAddNtpServers(std::vector<std::string> names);
  void StartDomainRequests();
  void SendBurst(std::shared_ptr<NtpTimeDomainInfo> server);
  void CheckSamples(int64_t burst_start_us,
                    std::shared_ptr<NtpTimeDomainInfo> server);
  int32_t EvaluateDomain(NtpTimeDomainInfo* server);
  void EvaluateCycle(std::shared_ptr<NtpTimeDomainInfo> server);
  void FinishDomain(NtpTimeDomainInfo* server, int32_t result);
  void OnDomainSuccess(std::shared_ptr<NtpTimeDomainInfo> server);
  bool OnDomainFailure(std::shared_ptr<NtpTimeDomainInfo> server);
  void FinishCycle(std::shared_ptr<NtpTimeDomainInfo> server);
  void ApplyResult(const NtpDomainResult& record, int64_t time_base_us);
  void NotifyObservers(int32_t result, const net::IpEndpoint& server);
  void ScheduleStop();
  void DoStop(uint64_t generation);
  void ResetCycle();
  void UpdateStats(bool success, uint32_t took_ms, int32_t type);
  bool PeriodicSyncDue();
  bool CheckDeviation();
  NtpDomainResult* RecordOf(const std::string& name);

  // Outlives the manager in the runner's tasks and as the request's
  // delegate: a task or reply either finishes before the destructor returns
  // or finds the manager gone.
  class Guard;

  const NtpTimeManagerSettings settings_;
  // Declared before request_, which holds it as its delegate.
  const std::shared_ptr<Guard> guard_;

  // NTP runner state.
  std::unique_ptr<NtpRequest> request_;
  std::map<std::string, NtpDomainResult> records_;
  std::vector<std::shared_ptr<NtpTimeDomainInfo>> servers_;
  uint32_t total_switch_count_ = 0;
  std::shared_ptr<NtpTimeDomainInfo> best_domain_;
  bool cycle_finished_ = true;
  // Bumped by each cycle start; a scheduled stop of an older value is void.
  std::atomic<uint64_t> stop_generation_{0};

  std::mutex observer_mutex_;
  std::vector<std::weak_ptr<NtpSyncObserver>> observers_;
  std::mutex stats_mutex_;
  std::map<int32_t, NtpSyncStats> stats_;

  // Read by callers of GetNtpTimeUs and RequestSync on any thread.
  std::atomic<int64_t> offset_us_{INT64_MAX};
  std::atomic<int32_t> last_result_{kNtpSyncFailed};
  std::atomic<bool> rtt_reliable_{false};
  std::atomic<bool> offset_reliable_{false};
  std::atomic<int64_t> time_base_us_;
  std::atomic<int64_t> last_sync_ntp_us_{0};
  std::atomic<int64_t> last_sync_local_ms_{0};
  std::atomic<uint32_t> last_request_took_ms_{0};
  std::atomic<bool> running_{false};
  std::atomic<int64_t> last_trigger_ms_{0};
  std::atomic<int32_t> request_counter_{0};
  std::atomic<bool> big_deviation_flag_{false};
};

}  // namespace nuvela

#endif  // NUVELA_BASE_NTP_NTP_TIME_MANAGER_IMPL_H_
