// ThreadManager: makes, names and reuses the system's task-running threads.
// Callers ask for the DispatchQueue of a thread type and get a queue on a
// pooled worker thread that may be shared with other callers and types, is
// reused when idle, and (type 103 only) recycled later. Two further entry
// points make threads outside the pool: a dedicated queue on a thread of its
// own, and a bare named base::Thread that the caller starts.
//
//   std::shared_ptr<nuvela::DispatchQueue> main =
//       nuvela::GetDispatchQueue(0, -1, {});      // "nuvela_main"
//   auto decoder = nuvela::GetDispatchQueue(103,
//   reinterpret_cast<int64_t>(this), {}); auto tts =
//   nuvela::ThreadManager::GetInstance()->CreateDedicatedQueue(
//       111, "", std::nullopt);                   //
//       "nuvela_voxcore_offline_tts"
//
// Reuse: a request with a new (type, key) takes an existing worker of the
// same thread options (its group) only while nobody outside the manager
// holds that worker's queues — except type 701, which shares one worker with
// everyone — and while the worker's load rate plus the weights of its recent
// assignments stays at most 45. Every (type, key, options) keeps returning
// the same handle while its worker lives.
//
// The manager also owns the "thread_watchdog" thread, made with the first
// worker, on which every worker's watchdog ticks each 2 s and its own
// maintenance runs each 30 s: idle type-103 workers are stopped, dead keys
// forgotten, and the watchdog thread itself ends once no worker is left.
// Hangs ("Anr") are broadcast as notification events 3 and 4 of domain 0,
// with the affected queue's address, on "nuvela_main".
//
// Threading: every operation may be called from any thread. The manager's
// lock is taken before a worker's statistics lock, never the reverse; thread
// stops and joins happen on the watchdog thread, never under the lock.
#ifndef NUVELA_BASE_CORE_THREAD_MANAGER_H_
#define NUVELA_BASE_CORE_THREAD_MANAGER_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/synchronization/lock.h"
#include "base/threading/thread.h"
#include "nuvela_base/core/frequency_limiter.h"
#include "nuvela_base/core/thread_watchdog.h"

namespace base {
class BaseRepeatingTimer;
class TickClock;
}  // namespace base

namespace nuvela {

class DispatchQueue;
class WorkerThread;

// Thread types this system requests.
enum ThreadType : int32_t {
  kMainThreadType = 0,
  kAudioApiThreadType = 100,
  kAudioPreprocessThreadType = 101,
  kBgmThreadType = 103,
  kAudioPlayerThreadType = 106,
  kOfflineTtsThreadType = 111,
  kLowPriorityThreadType = 700,
  kCommonThreadType = 701,
  kWebSocketThreadType = 707,
  kLogThreadType = 708,
  kStatsReportThreadType = 709,
  kUnknownThreadType = 65535,
};

// Options of a pooled worker. Only priority and the pump type change the
// thread; the pool fields only keep workers with different values apart.
struct ThreadOptions {
  int32_t load_class = 4;  // selects the load weight (GetLoadWeight)
  int32_t priority = 1;    // 1 normal, 3 real-time audio
  int32_t pool_tag = 0;
  int32_t message_pump_type = 0;  // 0 run-loop pump, 3 kqueue pump
  bool pool_flag = false;
  bool pool_flag2 = false;
  int32_t pool_value = -1;
};

// Options of one request; unengaged takes the per-type defaults.
struct DispatchQueueOptions {
  bool engaged = false;
  ThreadOptions options;
};

// The name of a thread type ("nuvela_main" for 0, "" for unknown types).
std::string GetThreadTypeName(int32_t type);
// The load (percent) one more user adds to a worker: 0 → 50, 1 → 30,
// 2 → 20, 3 → 10, anything else → 5.
int32_t GetLoadWeight(int32_t load_class);
// The default options of a type.
ThreadOptions GetThreadOptionsForType(int32_t type);
// "priority_pooltag_pump_flag_flag2_value", e.g. "1_0_0_0_0_-1".
std::string MakeGroupKey(const ThreadOptions& options);
// Whether maintenance may recycle idle workers of |type| (103 only).
bool IsRecyclableType(int32_t type);
// The name of an exception kind in logs ("Anr" for 1).
const char* GetExceptionKindName(int32_t kind);

// ThreadManager::GetInstance()->GetDispatchQueue(...).
std::shared_ptr<DispatchQueue> GetDispatchQueue(
    int32_t type,
    int64_t key,
    const DispatchQueueOptions& options);

class ThreadManager : public ThreadExceptionObserver {
 public:
  // What tests change; the process-wide manager uses the defaults.
  struct Settings {
    // Not owned; null is the default clock. Drives load rates, the watchdog
    // and the limiters.
    const base::TickClock* clock = nullptr;
    // The device CPU share for the watchdogs; empty: SystemInfo's.
    ThreadWatchdog::CpuFigure cpu_figure;
    int32_t maintenance_period_ms = 30000;
  };

  // The process-wide manager, made on first use and never destroyed.
  static ThreadManager* GetInstance();

  // A manager of its own (tests). Its destructor stops every thread it made
  // and waits for none.
  explicit ThreadManager(Settings settings);
  ThreadManager(const ThreadManager&) = delete;
  ThreadManager& operator=(const ThreadManager&) = delete;
  ~ThreadManager() override;

  // The handle of (type, key, options): see the file comment.
  std::shared_ptr<DispatchQueue> GetDispatchQueue(
      int32_t type,
      int64_t key,
      const DispatchQueueOptions& options);

  // A queue on a new thread of its own, named |name| (the type's name when
  // empty); destroyed, and its thread stopped without waiting, with the last
  // reference.
  std::shared_ptr<DispatchQueue> CreateDedicatedQueue(
      int32_t type,
      const std::string& name,
      std::optional<base::Thread::Options> options);

  // A base::Thread named |name| (the type's name when empty) that carries
  // the type as its tag; not started. Destroying it stops it.
  std::shared_ptr<base::Thread> CreateNamedThread(int32_t type,
                                                  const std::string& name);

  // Threads made and not yet destroyed.
  int32_t thread_count() const { return thread_count_->load(); }

  // The statistics text of every worker; logs it (rate-limited) when
  // |print| is set.
  std::string DumpThreadStats(bool print);

  // One maintenance run, now, on the calling thread (tests).
  void RunMaintenanceForTesting() { RunMaintenance(); }
  // The worker serving |queue|, or null (tests).
  std::shared_ptr<WorkerThread> GetWorkerForTesting(DispatchQueue* queue);
  // The types a worker serves (tests).
  std::set<int32_t> GetBizIdsForTesting(DispatchQueue* queue);
  // How many workers exist, and whether the watchdog thread exists (tests).
  int32_t GetWorkerCountForTesting();
  bool HasWatchdogForTesting();
  // The manager's lock, for tests that check a path does not take it: a
  // seam could only stand in for the lock, not show who waits on it.
  base::Lock& GetLockForTesting() { return lock_; }

  // ThreadExceptionObserver, on the watchdog thread:
  void OnExceptionOccurs(int32_t kind,
                         DispatchQueue* queue,
                         const ExceptionInfo& info) override;
  void OnExceptionRecovered(int32_t kind, DispatchQueue* queue) override;

 private:
  struct HistoryItem {
    int64_t time_ms;
    int32_t weight;
  };
  struct WorkerEntry {
    std::shared_ptr<WorkerThread> worker;
    std::set<int32_t> bizids;
    std::deque<HistoryItem> history;
    std::map<std::string, std::shared_ptr<DispatchQueue>> queues;
  };

  static int32_t CountLiveQueues(const WorkerEntry& entry);
  int64_t NowMs() const;

  // Under the lock.
  std::shared_ptr<DispatchQueue> ReuseWorker(int32_t type,
                                             const std::string& group_key,
                                             const std::string& queue_key,
                                             const ThreadOptions& options);
  std::shared_ptr<DispatchQueue> CreateWorker(int32_t type,
                                              const std::string& group_key,
                                              const std::string& queue_key,
                                              const ThreadOptions& options);
  void AddThread();

  // Maintenance, under the lock.
  void RunMaintenance();
  void RecycleIdleWorkers();
  void PruneQueueMap();
  void StopMaintenanceIfIdle();

  // Copies the entry whose worker serves |queue|; false when there is none.
  bool FindEntry(DispatchQueue* queue, WorkerEntry* entry);
  void NotifyHang(int32_t event, DispatchQueue* queue);

  const base::TickClock* const clock_;
  const ThreadWatchdog::CpuFigure cpu_figure_;
  base::Lock lock_;
  std::map<std::string, std::weak_ptr<DispatchQueue>> queue_map_;
  std::map<std::string, std::list<WorkerEntry>> groups_;
  std::shared_ptr<DispatchQueue> watchdog_queue_;
  std::unique_ptr<base::BaseRepeatingTimer> maintenance_timer_;
  const int32_t maintenance_period_ms_;
  // Shared with the deleters of dedicated queues and named threads, which
  // may outlive a test's manager.
  const std::shared_ptr<std::atomic<int32_t>> thread_count_;
  FrequencyLimiter occurred_limiter_;
  FrequencyLimiter recovered_limiter_;
  FrequencyLimiter stats_limiter_;
  // How maintenance ticks on the watchdog thread reach the manager: the
  // manager clears it before anything else when it is destroyed.
  struct MaintenanceAnchor {
    base::Lock lock;
    ThreadManager* manager = nullptr;
  };
  const std::shared_ptr<MaintenanceAnchor> anchor_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_THREAD_MANAGER_H_
