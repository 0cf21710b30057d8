/*
 * Turns bursts of time-server replies into an offset that, added to the ticks clock and a time
 * base, gives network time. Public calls touch mainly atomics and post the real work to one
 * runner. There DoStart leads through SendBurst and the polling CheckSamples to a verdict per
 * server, then to ApplyResult, NotifyObservers and ResetCycle. Replies reach OnNtpSample through
 * the Guard, under the same lock as the posted tasks. The running_ flag ties it together: Start
 * claims it before anything is posted, and NotifyObservers or DoStop gives it back.
 */
#include "nuvela_base/ntp/ntp_time_manager_impl.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/time/time.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/environment/mova_env_config.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/statistics/status_center.h"

namespace nuvela {
namespace {

constexpr int32_t kInfoSeverity = 0;
constexpr int32_t kWarningSeverity = 1;

constexpr int32_t kNtpRunnerType = 701;
constexpr int32_t kDefaultIntervalSeconds = 3600;
// Microseconds between 1601, where base::Time starts to count, and 1970. Values that include the
// time base count from 1601, so this is subtracted for Unix time and added again for formatting.
constexpr int64_t kUnixEpochUs = base::Time::kUnixEpochMicroseconds;

// Status-centre keys.
constexpr uint64_t kStatusHostSuccess = 37003;
constexpr uint64_t kStatusHostFinished = 37004;
constexpr uint64_t kStatusOtherSuccess = 37005;
constexpr uint64_t kStatusOtherFinished = 37006;

// Counts from 1601 and follows every change of the system clock, unlike the ticks clock.
int64_t WallNowUs() {
  return base::Time::Now().ToInternalValue();
}

int64_t WallNowMs() {
  return (WallNowUs() - kUnixEpochUs) / 1000;
}

std::string DateTimeText(int64_t unix_us) {
  return base::Time::FromInternalValue(unix_us + kUnixEpochUs)
      .ToDateTimeString();
}

}  // namespace

// Any value outside the enum also gets the failure text, so the result is never null.
const char* NtpSyncResultText(int32_t result) {
  switch (result) {
    case kNtpSyncSuccess:
      return "NTP time sync success";
    case kNtpSyncInaccurate:
      return "NTP time sync finished but result maybe inaccurate";
    default:
      return "NTP time sync failed";
  }
}

NtpStatistics::NtpStatistics() = default;
NtpStatistics::NtpStatistics(const NtpStatistics& other) = default;
NtpStatistics::~NtpStatistics() = default;

NtpTimeManagerSettings::NtpTimeManagerSettings() = default;
NtpTimeManagerSettings::NtpTimeManagerSettings(
    const NtpTimeManagerSettings& other) = default;
NtpTimeManagerSettings::~NtpTimeManagerSettings() = default;

// The instance is never deleted, so no static destructor can pull it away from other threads at
// exit. Initialisation of a function-local static is thread-safe.
NtpTimeManager* NtpTimeManager::GetInstance() {
  static NtpTimeManagerImpl* instance = new NtpTimeManagerImpl();
  return instance;
}

// Takes the samples by value, so sorting leaves the caller's list in its order of arrival. With
// offsets 1000, 2000, 3000, 4000, 5000 and 90000 µs, one is cut at each end; the mean of the other
// four is 3500 and the largest deviation 1500, so the outlier has no effect.
NtpEvaluation EvaluateNtpSamples(std::vector<NtpSample> samples) {
  NtpEvaluation evaluation;
  // The untouched default means failure with an offset of INT64_MAX, the marker by which
  // ApplyResult knows that there is no offset to store.
  if (samples.size() < 3)
    return evaluation;
  std::sort(samples.begin(), samples.end(),
            [](const NtpSample& a, const NtpSample& b) {
              return a.offset_us < b.offset_us;
            });
  // Integer division: 3 samples lose none, 6 lose one at each end, 20 lose five at each end. At
  // least two samples are left, so the divisions by m below are sound.
  const size_t cut = samples.size() / 4;
  const size_t m = samples.size() - 2 * cut;
  int64_t offset_sum = 0;
  double delay_sum_ms = 0;
  for (size_t i = cut; i < cut + m; ++i) {
    offset_sum += samples[i].offset_us;
    delay_sum_ms += samples[i].delay_us / 1000.0;
  }
  // The cast keeps the division signed. With an unsigned m a negative sum would be converted to a
  // huge positive number.
  const int64_t mean_offset = offset_sum / static_cast<int64_t>(m);
  const double mean_delay_ms = delay_sum_ms / m;
  int64_t max_deviation = 0;
  double square_sum = 0;
  for (size_t i = cut; i < cut + m; ++i) {
    max_deviation = std::max<int64_t>(
        max_deviation, llabs(samples[i].offset_us - mean_offset));
    const double d = samples[i].delay_us / 1000.0 - mean_delay_ms;
    square_sum += d * d;
  }
  const double stdev_ms = sqrt(square_sum / m);
  // Slower paths are allowed more jitter: a mean delay of 150 ms gives a limit of 20 ms. The
  // comparison is strict, so a deviation equal to the limit is already unreliable.
  const double limit_ms =
      mean_delay_ms < 100 ? 15 : (mean_delay_ms < 200 ? 20 : 30);
  evaluation.rtt_reliable = stdev_ms < limit_ms;
  evaluation.offset_reliable = max_deviation < 30000;
  evaluation.avg_offset_us = mean_offset;
  evaluation.sample_count = m;
  evaluation.delay_stdev_ms = stdev_ms;
  evaluation.delay_mean_ms = mean_delay_ms;
  evaluation.max_deviation_us = max_deviation;
  evaluation.result = evaluation.rtt_reliable && evaluation.offset_reliable
                          ? kNtpSyncSuccess
                          : kNtpSyncInaccurate;
  return evaluation;
}

// Recursive: a task may reach the request, whose replies come back through
// here, and an observer called from a task may destroy the manager.
class NtpTimeManagerImpl::Guard : public NtpRequestDelegate {
 public:
  explicit Guard(NtpTimeManagerImpl* owner) : owner_(owner) {}

  // The lock is held for the whole task, which is what lets Orphan wait for a running one.
  void Run(const std::function<void()>& task) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (owner_)
      task();
  }
  // Blocks while another thread is inside a task or reply. Called from within a task on the same
  // thread, it passes at once because the mutex is recursive.
  void Orphan() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    owner_ = nullptr;
  }

  // NtpRequestDelegate:
  void SetOffsetIfUnset(int64_t offset_us) override {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (owner_)
      owner_->SetOffsetIfUnset(offset_us);
  }
  void OnNtpSample(int64_t offset_us,
                   int64_t delay_us,
                   const net::IpEndpoint& server) override {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (owner_)
      owner_->OnNtpSample(offset_us, delay_us, server);
  }

 private:
  std::recursive_mutex mutex_;
  NtpTimeManagerImpl* owner_;
};

NtpTimeManagerImpl::NtpTimeManagerImpl(NtpTimeManagerSettings settings)
    : settings_(std::move(settings)), guard_(std::make_shared<Guard>(this)) {
  // Chosen so that ticks plus base equals the wall clock at this moment: wall 1000 and ticks 300
  // give a base of 700. Later wall-clock changes don't alter the sum, which lets CheckDeviation
  // detect them.
  time_base_us_ = WallNowUs() - TicksUs();
}

namespace {

// The body is empty because the arguments do the work: the request is destroyed when the task lets
// go of them, on the runner's thread.
void DestroyRequest(std::unique_ptr<NtpRequest> /*request*/,
                    std::shared_ptr<NtpRequestDelegate> /*delegate*/) {}

}  // namespace

NtpTimeManagerImpl::~NtpTimeManagerImpl() {
  // Must come first: after this no task or reply can enter the manager while its members go away.
  guard_->Orphan();
  if (!request_)
    return;
  // The request's channel watches descriptors of the runner's pump: it must
  // go on that thread.
  std::shared_ptr<DispatchQueue> runner =
      settings_.runner ? settings_.runner()
                       : GetDispatchQueue(kNtpRunnerType, -1, {});
  // On the runner's own thread nothing is posted, and request_ is destroyed in place with the
  // other members.
  if (runner && !runner->IsCurrentThread()) {
    runner->PostTask(FROM_HERE, base::BindOnce(&DestroyRequest,
                                               std::move(request_), guard_));
  }
}

int64_t NtpTimeManagerImpl::TicksUs() const {
  return settings_.ticks_us ? settings_.ticks_us() : NtpTicksNow();
}

int64_t NtpTimeManagerImpl::LocalNowUs() const {
  return TicksUs() + time_base_us_.load();
}

// The offset must be set before this is called, since adding INT64_MAX would overflow. Callers
// ensure it by testing the offset, by a non-zero last_sync_ntp_us_, or by having just applied a
// result.
int64_t NtpTimeManagerImpl::NetworkNowUs() const {
  return TicksUs() + time_base_us_.load() + offset_us_.load() - kUnixEpochUs;
}

std::string NtpTimeManagerImpl::TimeServerHost() const {
  if (settings_.time_server_host)
    return settings_.time_server_host();
  return MovaEnvConfig::GetInstance()->GetTimeServerHost();
}

void NtpTimeManagerImpl::Post(const base::Location& from_here,
                              std::function<void()> task,
                              int64_t delay_ms) {
  std::shared_ptr<DispatchQueue> runner =
      settings_.runner ? settings_.runner()
                       : GetDispatchQueue(kNtpRunnerType, -1, {});
  // Without a runner the task is dropped silently.
  if (!runner)
    return;
  // The closure holds the guard and not the manager, so a delayed task that fires after
  // destruction finds no owner and does nothing.
  base::OnceClosure closure =
      base::BindOnce(
          [](const std::shared_ptr<Guard>& guard,
             const std::function<void()>& task) { guard->Run(task); },
          guard_, std::move(task));
  if (delay_ms > 0) {
    runner->PostDelayedTask(from_here, std::move(closure),
                            base::TimeDelta::FromMilliseconds(delay_ms));
  } else {
    runner->PostTask(from_here, std::move(closure));
  }
}

// Expired entries are swept out on the way. Observers are compared as objects, so adding one twice
// keeps a single entry, and adding an expired pointer just sweeps.
void NtpTimeManagerImpl::AddObserver(
    const std::weak_ptr<NtpSyncObserver>& observer) {
  std::lock_guard<std::mutex> hold(observer_mutex_);
  auto target = observer.lock();
  bool present = false;
  for (auto it = observers_.begin(); it != observers_.end();) {
    auto live = it->lock();
    if (!live) {
      it = observers_.erase(it);
      continue;
    }
    present = present || live == target;
    ++it;
  }
  if (target && !present)
    observers_.push_back(observer);
}

// NotifyObservers works on a copy of the list, so an observer removed during a round may still be
// called once more in that round.
void NtpTimeManagerImpl::RemoveObserver(
    const std::weak_ptr<NtpSyncObserver>& observer) {
  std::lock_guard<std::mutex> hold(observer_mutex_);
  auto target = observer.lock();
  for (auto it = observers_.begin(); it != observers_.end();) {
    auto live = it->lock();
    if (!live || live == target)
      it = observers_.erase(it);
    else
      ++it;
  }
}

int32_t NtpTimeManagerImpl::RequestSync() {
  ++request_counter_;
  if (running_)
    return -1;
  const int64_t last_local = last_sync_local_ms_.load();
  const int64_t since = WallNowMs() - last_local;
  // A value of since at or below zero means the wall clock was set back, so the age can't be
  // judged and a new cycle starts. CheckDeviation comes last because it can downgrade the stored
  // result.
  if (last_local != 0 && since > 0 && since <= kRecentSyncMs &&
      !PeriodicSyncDue() && CheckDeviation()) {
    const int32_t result = last_result_.load();
    // Posted, so that observers hear the repeated result on the runner and not inside the caller's
    // own call. The endpoint is empty because no server was asked this time.
    Post(FROM_HERE,
         [this, result] { NotifyObservers(result, net::IpEndpoint()); });
    return 0;
  }
  Start();
  return 0;
}

void NtpTimeManagerImpl::Stop() {
  // Read when Stop is called, not when the task runs: if a DoStart gets in between, the number has
  // moved on and this stop has no effect.
  const uint64_t generation = stop_generation_.load();
  Post(FROM_HERE, [this, generation] { DoStop(generation); });
}

// Never waits for the network: it returns the present estimate, or 0, and at most starts a cycle
// in the background.
int64_t NtpTimeManagerImpl::GetNtpTimeUs() {
  const int64_t now_ms = WallNowMs();
  const int64_t last = last_trigger_ms_.load();
  // Zero means that no cycle has been triggered from here yet. Within the 10 minutes after a
  // trigger the checks below are skipped too, which keeps frequent calls cheap.
  const bool recent = last != 0 && now_ms - last < kTriggerGateMs;
  // INT64_MAX marks an offset that was never set; NetworkNowUs must not run with it.
  if (offset_us_.load() == INT64_MAX) {
    if (!recent) {
      last_trigger_ms_ = now_ms;
      Start();
    }
    return 0;
  }
  if (!recent && (PeriodicSyncDue() || !CheckDeviation() ||
                  last_sync_ntp_us_.load() == 0)) {
    last_trigger_ms_ = now_ms;
    Start();
  }
  return NetworkNowUs();
}

void NtpTimeManagerImpl::AddNtpServers(const std::vector<std::string>& names) {
  Post(FROM_HERE, [this, names] { DoAddNtpServers(names); });
}

void NtpTimeManagerImpl::DoAddNtpServers(std::vector<std::string> names) {
  for (const std::string& name : names) {
    bool known = false;
    for (const auto& server : servers_)
      known = known || server->domain() == name;
    if (known)
      continue;
    // The constructor resolves the name, which is why this work is posted to the runner and not
    // done in the caller's thread. A name without an address is dropped.
    auto info = std::make_shared<NtpTimeDomainInfo>(name, settings_.port);
    if (info->empty())
      continue;
    LogPrint(kInfoSeverity, __FILE__, __LINE__, "Add ntp service:%s",
             name.c_str());
    servers_.push_back(info);
    // Each entry of servers_ needs a record under its name, because StartDomainRequests skips a
    // server without one.
    records_[name] = NtpDomainResult();
  }
  if (running_)
    StartDomainRequests();
  else
    ScheduleStop();
}

NtpStatistics NtpTimeManagerImpl::GetStatistics() {
  NtpStatistics statistics;
  {
    std::lock_guard<std::mutex> hold(stats_mutex_);
    // The swap hands over the collected figures and leaves an empty map, so the next call covers a
    // fresh period.
    statistics.stats.swap(stats_);
  }
  const int32_t previous = request_counter_.exchange(1);
  statistics.request_count =
      previous > 0 ? static_cast<uint32_t>(previous - 1) : 0;
  statistics.big_deviation = big_deviation_flag_.exchange(false);
  return statistics;
}

// Gives GetNtpTimeUs a provisional answer before the first cycle is judged. The exchange works
// only while the offset is still INT64_MAX, so it can't overwrite a measured one.
void NtpTimeManagerImpl::SetOffsetIfUnset(int64_t offset_us) {
  int64_t unset = INT64_MAX;
  offset_us_.compare_exchange_strong(unset, offset_us);
}

void NtpTimeManagerImpl::OnNtpSample(int64_t offset_us,
                                     int64_t delay_us,
                                     const net::IpEndpoint& server) {
  if (!running_)
    return;
  for (const auto& info : servers_) {
    // Matched against the address in use now, so a late reply from an address that the server has
    // switched away from isn't counted for it.
    if (info->GetEndpoint() != server)
      continue;
    NtpDomainResult* record = RecordOf(info->domain());
    // A server that has already been judged in this cycle takes no more samples.
    if (!record || !record->requesting)
      return;
    info->AddSample(offset_us, delay_us);
    if (record->server != server)
      record->server = server;
    return;
  }
}

// The pointer stays valid because map nodes don't move and records are never erased. ResetCycle
// overwrites the contents, though, so copy what is needed after it.
NtpDomainResult* NtpTimeManagerImpl::RecordOf(const std::string& name) {
  auto it = records_.find(name);
  return it == records_.end() ? nullptr : &it->second;
}

// Of several threads calling at once, the exchange lets exactly one post DoStart; the others get
// -1.
int32_t NtpTimeManagerImpl::Start() {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true))
    return -1;
  Post(FROM_HERE, [this] { DoStart(); });
  return 0;
}

void NtpTimeManagerImpl::DoStart() {
  // The stop scheduled after the previous cycle must not cut this one.
  ++stop_generation_;
  if (!request_) {
    // The request is made once, on the runner, and kept for later cycles. It gets a bare pointer
    // to the guard, which is declared before request_ and so outlives it.
    request_ = settings_.request_factory
                   ? settings_.request_factory(guard_.get(), time_base_us_.load())
                   : std::make_unique<NtpRequest>(
                         guard_.get(), time_base_us_.load(),
                         NtpRequestSettings{settings_.ticks_us});
  }
  request_->Start();
  LogPrint(kInfoSeverity, __FILE__, __LINE__, "Start NTP time sync");
  // The default host is used only if no server was added by name. It then stays in the list for
  // later cycles.
  if (servers_.empty()) {
    const std::string host = TimeServerHost();
    auto info = std::make_shared<NtpTimeDomainInfo>(host, settings_.port);
    if (info->empty()) {
      LogPrint(kWarningSeverity, __FILE__, __LINE__,
               "NTP time sync failed: no correct NTP server");
      // The current generation makes this stop take effect at once. It clears running_, so a later
      // call can try again.
      DoStop(stop_generation_.load());
      return;
    }
    servers_.push_back(info);
    records_[host] = NtpDomainResult();
  }
  // After a wall-clock jump the request measures against a base taken from the present wall clock.
  // time_base_us_ stays as it is until ApplyResult stores the new base with its offset, so callers
  // meanwhile still read the old pair.
  const bool fresh_base = last_sync_ntp_us_.load() != 0 && !CheckDeviation();
  request_->SetTimeBase(fresh_base ? WallNowUs() - TicksUs()
                                   : time_base_us_.load());
  cycle_finished_ = false;
  StartDomainRequests();
}

void NtpTimeManagerImpl::StartDomainRequests() {
  for (const auto& server : servers_) {
    NtpDomainResult* record = RecordOf(server->domain());
    if (!record) {
      LogPrint(kWarningSeverity, __FILE__, __LINE__, "Not query domain:%s",
               server->domain().c_str());
      continue;
    }
    // Lets this run again in the middle of a cycle: servers added since then start, the others
    // aren't disturbed.
    if (record->requesting)
      continue;
    LogPrint(kInfoSeverity, __FILE__, __LINE__, "Start request: %s",
             server->domain().c_str());
    // Set before the burst, since OnNtpSample discards replies for a server that isn't marked and
    // OnDomainFailure waits for the marked ones.
    record->requesting = true;
    record->start_time_us = LocalNowUs();
    SendBurst(server);
  }
}

void NtpTimeManagerImpl::SendBurst(std::shared_ptr<NtpTimeDomainInfo> server) {
  const net::IpEndpoint endpoint = server->GetEndpoint();
  if (endpoint.empty())
    return;
  const int64_t now = LocalNowUs();
  if (NtpDomainResult* record = RecordOf(server->domain()))
    record->retry_start_time_us = now;
  // The sends are spread over time, so each holds a weak pointer and does nothing if the request
  // is gone by then.
  base::WeakPtr<NtpRequest> request = request_->GetWeakPtr();
  for (int32_t i = 0; i < kBurstSize; ++i) {
    // Delays run from 0 to 190 ms, so the whole burst is due before the second check at 200 ms.
    Post(
        FROM_HERE,
        [request, endpoint] {
          if (request)
            request->SendRequest(endpoint);
        },
        i * kBurstSpacingMs);
  }
  CheckSamples(now, server);
}

// Polls by posting itself again, which leaves the runner free to handle replies between checks. It
// ends when the server is judged or when running_ is cleared.
void NtpTimeManagerImpl::CheckSamples(
    int64_t burst_start_us,
    std::shared_ptr<NtpTimeDomainInfo> server) {
  if (!running_)
    return;
  if (LocalNowUs() >= burst_start_us + kBurstWindowUs ||
      server->samples().size() >= kEnoughSamples) {
    EvaluateCycle(server);
    return;
  }
  Post(
      FROM_HERE,
      [this, burst_start_us, server] { CheckSamples(burst_start_us, server); },
      kCheckIntervalMs);
}

// Copies the verdict into the server's record and returns it. On failure the record gets INT64_MAX
// as its offset.
int32_t NtpTimeManagerImpl::EvaluateDomain(NtpTimeDomainInfo* server) {
  NtpDomainResult* record = RecordOf(server->domain());
  if (!record)
    return kNtpSyncFailed;
  const NtpEvaluation evaluation = EvaluateNtpSamples(server->samples());
  record->avg_offset_us = evaluation.avg_offset_us;
  record->result = evaluation.result;
  if (evaluation.result != kNtpSyncFailed) {
    record->rtt_reliable = evaluation.rtt_reliable;
    record->offset_reliable = evaluation.offset_reliable;
    record->sample_count = evaluation.sample_count;
    if (!evaluation.rtt_reliable || !evaluation.offset_reliable) {
      LogPrint(kInfoSeverity, __FILE__, __LINE__,
               "Not reliable rtt stdev:%f, avg:%f, offset max_dev:%lld, "
               "avg:%lld",
               evaluation.delay_stdev_ms, evaluation.delay_mean_ms,
               static_cast<long long>(evaluation.max_deviation_us),
               static_cast<long long>(evaluation.avg_offset_us));
    }
  }
  // A retry burst must be judged on its own samples, so none are carried over.
  server->samples().clear();
  return record->result;
}

// One reliable server ends the cycle for all of them, as the checks of the others stop once
// running_ is cleared. Otherwise the cycle ends when the last server is done.
void NtpTimeManagerImpl::EvaluateCycle(
    std::shared_ptr<NtpTimeDomainInfo> server) {
  if (EvaluateDomain(server.get()) == kNtpSyncSuccess) {
    OnDomainSuccess(server);
  } else if (OnDomainFailure(server)) {
    FinishCycle(server);
  }
}

void NtpTimeManagerImpl::FinishDomain(NtpTimeDomainInfo* server,
                                      int32_t result) {
  NtpDomainResult* record = RecordOf(server->domain());
  if (!record)
    return;
  record->requesting = false;
  const int64_t now = LocalNowUs();
  // Covers the server's whole effort, retries included, while the next figure covers just the last
  // burst. A first burst at 0 s, a retry at 3 s and an end at 3.4 s give 3400 and 400 ms.
  record->took_ms = static_cast<uint32_t>((now - record->start_time_us) / 1000);
  record->last_request_took_ms =
      static_cast<uint32_t>((now - record->retry_start_time_us) / 1000);
  if (record->took_ms == 0)
    return;
  const bool primary = server->domain() == TimeServerHost();
  // An inaccurate result counts as a success here; only a missing one counts as a failure.
  UpdateStats(result != kNtpSyncFailed, record->took_ms,
              primary ? kNtpStatsTimeServerHost : kNtpStatsOtherServer);
  SetStatusInt(primary ? kStatusHostFinished : kStatusOtherFinished, 1);
  if (result != kNtpSyncFailed)
    SetStatusInt(primary ? kStatusHostSuccess : kStatusOtherSuccess, 1);
}

void NtpTimeManagerImpl::OnDomainSuccess(
    std::shared_ptr<NtpTimeDomainInfo> server) {
  FinishDomain(server.get(), kNtpSyncSuccess);
  best_domain_ = server;
  // Copied after FinishDomain, which fills in the durations, and before ResetCycle, which wipes
  // the record. It can't be null: EvaluateDomain reports success only if the record exists.
  NtpDomainResult record = *RecordOf(server->domain());
  ApplyResult(record, request_->time_base_us());
  last_request_took_ms_ = record.last_request_took_ms;
  // Needs the offset and base that ApplyResult has just stored. This and the next line note both
  // clocks at the same moment; CheckDeviation later compares how far each has advanced.
  last_sync_ntp_us_ = NetworkNowUs();
  last_sync_local_ms_ = WallNowMs();
  LogPrint(kInfoSeverity, __FILE__, __LINE__,
           "NTP time sync successful, took(ms): %u, last request took(ms): "
           "%u, use sample count:%zu, success offset(us): %lld, ntp time:%s, "
           "%s, IP:%s",
           record.took_ms, record.last_request_took_ms,
           static_cast<size_t>(record.sample_count),
           static_cast<long long>(record.avg_offset_us),
           DateTimeText(NetworkNowUs()).c_str(), server->domain().c_str(),
           server->GetEndpoint().ToString().c_str());
  cycle_finished_ = true;
  UpdateStats(true, record.took_ms, kNtpStatsCycle);
  NotifyObservers(kNtpSyncSuccess, record.server);
  ResetCycle();
}

// Returns true only when this server is finished and no other is outstanding, which tells
// EvaluateCycle to close the cycle.
bool NtpTimeManagerImpl::OnDomainFailure(
    std::shared_ptr<NtpTimeDomainInfo> server) {
  NtpDomainResult* record = RecordOf(server->domain());
  if (!running_ || !record)
    return false;
  // A server that asked us to slow down gets no retry burst.
  const bool rate_limited =
      request_ && request_->IsRateLimited(server->GetEndpoint());
  // Only a failure, meaning fewer than 3 samples, earns another burst. An inaccurate result is
  // kept as it is.
  if (record->result == kNtpSyncFailed && !rate_limited &&
      server->RetryNextIp(&total_switch_count_)) {
    SendBurst(server);
    return false;
  }
  // Clears this server's requesting mark, so the loop below sees just the other servers.
  FinishDomain(server.get(), record->result);
  if (!best_domain_)
    best_domain_ = server;
  for (const auto& entry : records_) {
    if (entry.second.requesting) {
      LogPrint(kInfoSeverity, __FILE__, __LINE__,
               "%s request not success [%d] and waiting other domain, total "
               "retry count: %u",
               server->domain().c_str(), record->result, total_switch_count_);
      return false;
    }
  }
  return true;
}

// Reached when no server gave a reliable result. Unlike OnDomainSuccess it leaves the last-sync
// times alone, so RequestSync doesn't take this cycle for a recent sync.
void NtpTimeManagerImpl::FinishCycle(
    std::shared_ptr<NtpTimeDomainInfo> server) {
  NtpDomainResult* best =
      best_domain_ ? RecordOf(best_domain_->domain()) : nullptr;
  NtpDomainResult* candidate = RecordOf(server->domain());
  // With success ruled out the values left are -1 and 1, so the plain comparison ranks inaccurate
  // above failed, although success is 0.
  if (best && candidate && best->result != kNtpSyncSuccess &&
      best->result < candidate->result) {
    best_domain_ = server;
    best = candidate;
  }
  if (!best) {
    best_domain_ = server;
    best = candidate;
  }
  NtpDomainResult record = best ? *best : NtpDomainResult();
  ApplyResult(record, request_->time_base_us());
  // Read back after ApplyResult, which may have kept an earlier result in place of this cycle's.
  const int32_t r = last_result_.load();
  if (r == kNtpSyncFailed) {
    LogPrint(kInfoSeverity, __FILE__, __LINE__,
             "NTP time sync failed:%s, use sample count:%zu, IP:%s",
             best_domain_->domain().c_str(),
             static_cast<size_t>(record.sample_count),
             best_domain_->GetEndpoint().ToString().c_str());
  } else {
    LogPrint(kInfoSeverity, __FILE__, __LINE__,
             "NTP time sync finished, but result maybe inaccurate, final "
             "offset:%lld, result:%s, use sample count:%zu, IP:%s, "
             "offset:%lld, ntp time:%s",
             static_cast<long long>(offset_us_.load()),
             best_domain_->domain().c_str(),
             static_cast<size_t>(record.sample_count),
             best_domain_->GetEndpoint().ToString().c_str(),
             static_cast<long long>(record.avg_offset_us),
             DateTimeText(NetworkNowUs()).c_str());
  }
  cycle_finished_ = true;
  UpdateStats(r != kNtpSyncFailed, record.took_ms, kNtpStatsCycle);
  // A success here can only be an older result that was kept. This cycle found nothing reliable,
  // so observers are told that it is inaccurate.
  NotifyObservers(r != kNtpSyncSuccess ? r : kNtpSyncInaccurate, record.server);
  ResetCycle();
}

void NtpTimeManagerImpl::ApplyResult(const NtpDomainResult& record,
                                     int64_t time_base_us) {
  const int32_t a = record.result;
  const int32_t l = last_result_.load();
  // Keeps the old result if the new one is worse. After a success (0), an inaccurate 1 is ignored;
  // after 1, a failure of -1 is ignored; after -1, a 1 is taken.
  if (a != kNtpSyncSuccess && (l == kNtpSyncSuccess || a < l)) {
    LogPrint(kInfoSeverity, __FILE__, __LINE__,
             "Use last sync result:%d, offset:%lld, reliable:%d, rtt "
             "reliable:%d",
             l, static_cast<long long>(offset_us_.load()),
             offset_reliable_.load() ? 1 : 0, rtt_reliable_.load() ? 1 : 0);
    return;
  }
  // A failed cycle has no offset of its own: keep the provisional one.
  if (record.avg_offset_us != INT64_MAX) {
    // The offset was measured against the base stored next, so the two belong together: one
    // without the other would shift network time.
    offset_us_ = record.avg_offset_us;
    time_base_us_ = time_base_us;
  }
  last_result_ = a;
  rtt_reliable_ = record.rtt_reliable;
  offset_reliable_ = record.offset_reliable;
}

void NtpTimeManagerImpl::NotifyObservers(int32_t result,
                                         const net::IpEndpoint& server) {
  // Cleared before the callbacks, so an observer may ask for a new cycle from inside its own call.
  running_ = false;
  std::vector<std::weak_ptr<NtpSyncObserver>> observers;
  {
    std::lock_guard<std::mutex> hold(observer_mutex_);
    // The callbacks run on a copy, without the lock. An observer that adds or removes observers
    // would otherwise lock the same non-recursive mutex twice.
    observers = observers_;
  }
  for (const auto& weak : observers) {
    if (auto observer = weak.lock())
      observer->OnNtpSyncFinished(result, NtpSyncResultText(result), server);
  }
  // Posted and not called directly: if an observer has just started a cycle, its DoStart is queued
  // ahead, clears cycle_finished_, and ScheduleStop then does nothing.
  Post(FROM_HERE, [this] { ScheduleStop(); });
}

void NtpTimeManagerImpl::ScheduleStop() {
  if (!cycle_finished_)
    return;
  const uint64_t generation = stop_generation_.load();
  Post(
      FROM_HERE, [this, generation] { DoStop(generation); }, kStopDelayMs);
}

void NtpTimeManagerImpl::DoStop(uint64_t generation) {
  // A stop scheduled at generation 4 is ignored once a new DoStart has made it 5.
  if (generation != stop_generation_.load())
    return;
  running_ = false;
  // The mutex isn't recursive, so nothing called below may take it again, UpdateStats included.
  std::lock_guard<std::mutex> hold(stats_mutex_);
  if (request_)
    request_->Stop();
  ResetCycle();
  LogPrint(kInfoSeverity, __FILE__, __LINE__, "Stop ntp queue");
}

// Clears the working state of one cycle. The server list, the record names and the applied offset
// and result stay, so the next cycle can reuse them and GetNtpTimeUs keeps answering.
void NtpTimeManagerImpl::ResetCycle() {
  for (const auto& server : servers_)
    server->Reset();
  for (auto& entry : records_)
    entry.second = NtpDomainResult();
  total_switch_count_ = 0;
  if (request_)
    request_->ResetCycle();
}

void NtpTimeManagerImpl::UpdateStats(bool success,
                                     uint32_t took_ms,
                                     int32_t type) {
  std::lock_guard<std::mutex> hold(stats_mutex_);
  NtpSyncStats& stats = stats_[type];
  stats.type = type;
  ++stats.count;
  stats.total_took_ms += took_ms;
  // The count was just raised, so it isn't zero. The average is rounded down: 100 and 201 ms give
  // 150.
  stats.avg_took_ms = stats.total_took_ms / static_cast<uint32_t>(stats.count);
  stats.max_took_ms = std::max(stats.max_took_ms, took_ms);
  if (success)
    ++stats.success_count;
  else
    ++stats.fail_count;
}

// Two separate reasons make a sync due: the last one is too old, or its quality wasn't good
// enough.
bool NtpTimeManagerImpl::PeriodicSyncDue() {
  if (running_)
    return false;
  const int64_t last_ntp = last_sync_ntp_us_.load();
  if (last_ntp > 0) {
    const int32_t interval =
        GetConfigInt(BaseConfigKeys::GetInstance().ntp_sync_interval_seconds,
                     kDefaultIntervalSeconds);
    const int64_t now_ntp = NetworkNowUs();
    // Age is measured in network time, so changing the wall clock neither hastens nor delays the
    // periodic sync.
    const int64_t elapsed = (now_ntp - last_ntp) / 1000000;
    // An interval of 0 turns off the age test but not the quality test below. With 3600, an age of
    // 3600 s isn't due yet and 3601 s is.
    if (interval != 0 && elapsed > interval) {
      LogPrint(kInfoSeverity, __FILE__, __LINE__,
               "Periodic Sync:%lld, ntp:{ now:%s, before:%s}",
               static_cast<long long>(elapsed), DateTimeText(now_ntp).c_str(),
               DateTimeText(last_ntp).c_str());
      return true;
    }
  }
  const uint32_t took = last_request_took_ms_.load();
  // A last burst that took 0 ms, or 800 ms and more, isn't good enough, so such a sync is due
  // again even if its result was a success.
  if (last_result_.load() == kNtpSyncSuccess &&
      offset_us_.load() != INT64_MAX && took >= 1 && took <= 799 &&
      rtt_reliable_.load()) {
    return !offset_reliable_.load();
  }
  return true;
}

// Compares how far the wall clock and network time have advanced since the last sync. Returns
// false for a jump but also when there was no sync yet, which is why DoStart tests for that first.
bool NtpTimeManagerImpl::CheckDeviation() {
  const int64_t last_ntp = last_sync_ntp_us_.load();
  if (last_ntp == 0)
    return false;
  const int64_t now_local_ms = WallNowMs();
  const int64_t last_local_ms = last_sync_local_ms_.load();
  const int64_t now_ntp = NetworkNowUs();
  // If the wall clock advanced 60000 ms and network time 59400 ms, d is 600: beyond the tolerance
  // of 5 and also above the 500 that sets the big-deviation flag.
  const uint32_t d = static_cast<uint32_t>(
      llabs((now_local_ms - last_local_ms) - (now_ntp - last_ntp) / 1000));
  if (d < kDeviationToleranceMs)
    return true;
  LogPrint(kWarningSeverity, __FILE__, __LINE__,
           "Deviation found:%u, ntp:{ now:%s, before:%s}, local:{ now:%lld, "
           "before:%lld}",
           d, DateTimeText(now_ntp).c_str(), DateTimeText(last_ntp).c_str(),
           static_cast<long long>(now_local_ms),
           static_cast<long long>(last_local_ms));
  // With this cleared, PeriodicSyncDue reports that a sync is due until a reliable result is
  // applied.
  rtt_reliable_ = false;
  int32_t success = kNtpSyncSuccess;
  // Downgrades a success but leaves a failure as it is. Without this, ApplyResult would go on
  // preferring the old success to a new inaccurate result.
  last_result_.compare_exchange_strong(success, kNtpSyncInaccurate);
  if (d > kBigDeviationMs)
    big_deviation_flag_ = true;
  return false;
}

}  // namespace nuvela
