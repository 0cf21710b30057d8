/*
 * Hands out dispatch queues by type and key, letting requests with like options share worker
 * threads as long as the load allows. GetDispatchQueue looks for a known handle, then tries
 * ReuseWorker and last CreateWorker, all under lock_. The first worker also brings up the watchdog
 * queue, whose timer reaches the manager through an anchor that the destructor clears. Handles do
 * not own their queues, but their reference counts show which are in use. Dedicated queues and
 * named threads stay outside the groups and share only the thread count.
 */
#include "nuvela_base/core/thread_manager.h"

#include <limits>
#include <mutex>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread_type_tag.h"
#include "base/time/default_tick_clock.h"
#include "base/time/tick_clock.h"
#include "base/timer/timer.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/notification_center.h"
#include "nuvela_base/core/task_stats.h"
#include "nuvela_base/core/worker_thread.h"
#include "nuvela_base/system/system_info.h"

namespace nuvela {

namespace {

// Interval of the exception and statistics logs.
constexpr int32_t kExceptionLogIntervalMs = 20000;
// Interval of the thread-count warning, and the count from which it warns.
constexpr int32_t kThreadCountLogIntervalMs = 30000;
constexpr int32_t kThreadCountWarning = 101;
// A worker takes one more user while its load sum stays at most this.
constexpr int64_t kMaxReuseLoad = 45;
// How long an assignment's weight counts in the load sum.
constexpr int64_t kHistoryWindowMs = 2000;

// A priority of 1, like any number outside 0 to 3, gives NORMAL.
base::ThreadPriority ToThreadPriority(int32_t priority) {
  switch (priority) {
    case 0:
      return base::ThreadPriority::BACKGROUND;
    case 2:
      return base::ThreadPriority::DISPLAY;
    case 3:
      return base::ThreadPriority::REALTIME_AUDIO;
    default:
      return base::ThreadPriority::NORMAL;
  }
}

// The number is cast unchecked, so the options must carry a value that base's enum defines.
base::MessagePumpType ToPumpType(int32_t pump_type) {
  return static_cast<base::MessagePumpType>(pump_type);
}

// A handle on |queue| that does not own it: the worker does.
std::shared_ptr<DispatchQueue> MakeHandle(DispatchQueue* queue) {
  // The deleter does nothing, so dropping the last handle only changes the count that
  // CountLiveQueues reads. A handle must not be used once its worker is gone.
  return std::shared_ptr<DispatchQueue>(queue, [](DispatchQueue*) {});
}

}  // namespace

std::string GetThreadTypeName(int32_t type) {
  switch (type) {
    case kMainThreadType:
      return "nuvela_main";
    case kAudioApiThreadType:
      return "nuvela_audio_api";
    case kAudioPreprocessThreadType:
      return "nuvela_audio_preprocess";
    case kBgmThreadType:
      return "nuvela_bgm";
    case kAudioPlayerThreadType:
      return "nuvela_audio_player";
    case kOfflineTtsThreadType:
      return "nuvela_voxcore_offline_tts";
    case kLowPriorityThreadType:
      return "nuvela_low_priority";
    case kCommonThreadType:
      return "nuvela_common";
    case kWebSocketThreadType:
      return "nuvela_websocket_client";
    case kLogThreadType:
      return "nuvela_log";
    case kStatsReportThreadType:
      return "nuvela_stats_report";
    case kUnknownThreadType:
      return "nuvela_unknown";
    default:
      return "";
  }
}

// The weights are measured against kMaxReuseLoad. Class 0 weighs 50, more than the limit of 45, so
// ReuseWorker refuses it even on an idle worker; two requests of class 2 make 40 and fit on one
// idle worker, a third within the history window makes 60 and does not.
int32_t GetLoadWeight(int32_t load_class) {
  switch (load_class) {
    case 0:
      return 50;
    case 1:
      return 30;
    case 2:
      return 20;
    case 3:
      return 10;
    default:
      return 5;
  }
}

// Types with equal options fall into one group: the low-priority and common types both set only
// the pump type and so can meet on the same worker, while the pool tag keeps kBgmThreadType apart
// from the other types' defaults.
ThreadOptions GetThreadOptionsForType(int32_t type) {
  ThreadOptions options;
  switch (type) {
    case kAudioApiThreadType:
      options.pool_flag = true;
      break;
    case kAudioPreprocessThreadType:
      options.load_class = 2;
      options.priority = 3;
      break;
    case kBgmThreadType:
      options.load_class = 2;
      options.pool_tag = 1;
      break;
    case kLowPriorityThreadType:
    case kCommonThreadType:
      options.message_pump_type = 3;
      break;
    default:
      break;
  }
  return options;
}

// The load class is left out on purpose of the key: it decides how much a request weighs, not
// which workers it may use.
std::string MakeGroupKey(const ThreadOptions& o) {
  return base::StringPrintf("%d_%d_%d_%d_%d_%d", o.priority, o.pool_tag,
                            o.message_pump_type, o.pool_flag ? 1 : 0,
                            o.pool_flag2 ? 1 : 0, o.pool_value);
}

bool IsRecyclableType(int32_t type) {
  return type == kBgmThreadType;
}

const char* GetExceptionKindName(int32_t kind) {
  switch (kind) {
    case kExceptionUnknown:
      return "Unknown";
    case kExceptionAnr:
      return "Anr";
    case kExceptionAvgTaskDelay:
      return "Avg task delay";
    case kExceptionMaxTaskCost:
      return "Max task cost";
    case kExceptionAvgTaskCost:
      return "Avg task cost";
    case kExceptionMaxTaskDelay:
      return "Max task delay";
    default:
      return "Load rate overload";
  }
}

std::shared_ptr<DispatchQueue> GetDispatchQueue(
    int32_t type,
    int64_t key,
    const DispatchQueueOptions& options) {
  return ThreadManager::GetInstance()->GetDispatchQueue(type, key, options);
}

ThreadManager* ThreadManager::GetInstance() {
  // Never deleted, so no destructor runs at process exit while other threads may still be calling
  // in.
  static ThreadManager* const manager = new ThreadManager(Settings());
  return manager;
}

ThreadManager::ThreadManager(Settings settings)
    : clock_(settings.clock ? settings.clock
                            : base::DefaultTickClock::GetInstance()),
      cpu_figure_(std::move(settings.cpu_figure)),
      maintenance_period_ms_(settings.maintenance_period_ms),
      thread_count_(std::make_shared<std::atomic<int32_t>>(0)),
      occurred_limiter_(kExceptionLogIntervalMs, clock_),
      recovered_limiter_(kExceptionLogIntervalMs, clock_),
      stats_limiter_(kExceptionLogIntervalMs, clock_),
      anchor_(std::make_shared<MaintenanceAnchor>()) {
  // No thread starts here; the watchdog comes with the first worker.
  anchor_->manager = this;
  LOG(INFO) << "cores num:" << base::GetProcessorCount();
}

ThreadManager::~ThreadManager() {
  {
    // Waits for a maintenance pass under way; none starts after this.
    base::AutoLock hold(anchor_->lock);
    anchor_->manager = nullptr;
  }
  // These take over the members under lock_ so that the wait for the timer and the release of the
  // workers happen after lock_ is let go.
  std::shared_ptr<DispatchQueue> watchdog;
  std::unique_ptr<base::BaseRepeatingTimer> timer;
  std::map<std::string, std::list<WorkerEntry>> groups;
  {
    base::AutoLock hold(lock_);
    for (auto& group : groups_) {
      for (WorkerEntry& entry : group.second)
        entry.worker->Stop();
    }
    groups.swap(groups_);
    queue_map_.clear();
    watchdog = std::move(watchdog_queue_);
    timer = std::move(maintenance_timer_);
  }
  // Both are missing when no worker was ever made, and there is nothing to stop.
  if (watchdog && timer) {
    // The timer belongs to the watchdog thread: stop and destroy it there,
    // and wait, as its closure points at this manager.
    base::WaitableEvent done(base::WaitableEvent::ResetPolicy::MANUAL,
                             base::WaitableEvent::InitialState::NOT_SIGNALED);
    watchdog->RunOrPostTask(
        FROM_HERE, base::BindOnce(
                       [](std::unique_ptr<base::BaseRepeatingTimer> timer,
                          base::WaitableEvent* done) {
                         timer->Stop();
                         timer.reset();
                         done->Signal();
                       },
                       std::move(timer), base::Unretained(&done)));
    done.Wait();
  }
  // The workers were given a pointer to this manager, so they are released here, while its members
  // still exist.
  groups.clear();
}

int64_t ThreadManager::NowMs() const {
  return clock_->NowTicks().ToInternalValue() / 1000;
}

// The entry's own map holds one reference to each handle, so a count of 2 or more means somebody
// outside has it too. With two handles at counts 2 and 1, one is live. The weak pointers in
// queue_map_ do not add to the count.
int32_t ThreadManager::CountLiveQueues(const WorkerEntry& entry) {
  int32_t live = 0;
  for (const auto& queue : entry.queues) {
    if (queue.second.use_count() >= 2)
      ++live;
  }
  return live;
}

std::shared_ptr<DispatchQueue> ThreadManager::GetDispatchQueue(
    int32_t type,
    int64_t key,
    const DispatchQueueOptions& request) {
  const ThreadOptions options =
      request.engaged ? request.options : GetThreadOptionsForType(type);
  const std::string group_key = MakeGroupKey(options);
  // The type and the options are part of the key: key 7 with type 701 starts with "7_701_", and
  // the same pair asked for with other options gets a different queue.
  const std::string queue_key =
      base::StringPrintf("%lld_%d_", static_cast<long long>(key), type) +
      group_key;

  // Held from the lookup to the insertion, so that two threads asking for the same key at once
  // cannot end up with two queues.
  base::AutoLock hold(lock_);
  auto found = queue_map_.find(queue_key);
  if (found != queue_map_.end()) {
    // The worker's entry keeps the handle alive after its users have let go, so the same key gets
    // the same queue again. The lock fails once the entry has dropped the handle, and the stale
    // item is then overwritten below.
    if (std::shared_ptr<DispatchQueue> handle = found->second.lock())
      return handle;
  }
  std::shared_ptr<DispatchQueue> handle =
      ReuseWorker(type, group_key, queue_key, options);
  if (!handle)
    handle = CreateWorker(type, group_key, queue_key, options);
  queue_map_[queue_key] = handle;
  return handle;
}

// Picks the worker of the group with the lowest load sum: its measured load, the new request's
// weight and the weights of recent assignments. With a load of 5, one recent assignment of weight
// 10 and a request of weight 20 the sum is 35 and the worker is taken; a second such request right
// after sees 55 and gets null, which makes the caller create a worker. lock_ must be held.
std::shared_ptr<DispatchQueue> ThreadManager::ReuseWorker(
    int32_t type,
    const std::string& group_key,
    const std::string& queue_key,
    const ThreadOptions& options) {
  auto group = groups_.find(group_key);
  if (group == groups_.end())
    return nullptr;
  const int64_t now = NowMs();
  const int32_t weight = GetLoadWeight(options.load_class);
  // Type 701 shares the common worker with everyone; any other request takes
  // only a worker that nobody outside the manager holds.
  const int32_t live_limit =
      type == kCommonThreadType ? std::numeric_limits<int32_t>::max() : 1;
  WorkerEntry* best = nullptr;
  int64_t best_sum = std::numeric_limits<int32_t>::max();
  for (WorkerEntry& entry : group->second) {
    // Items are appended in time order, so the old ones are all at the front. One exactly 2000 ms
    // old still counts.
    while (!entry.history.empty() &&
           entry.history.front().time_ms < now - kHistoryWindowMs) {
      entry.history.pop_front();
    }
    // The recent weights stand in for work that new users have yet to bring and that the measured
    // load cannot show.
    int64_t sum = entry.worker->GetLoadRate() + weight;
    for (const HistoryItem& item : entry.history)
      sum += item.weight;
    const int32_t live = CountLiveQueues(entry);
    // With a limit of 1 only a worker without live queues passes. Equal sums go to the worker with
    // fewer live queues, which matters for the common type alone, as the others see 0 on both
    // sides.
    if (live < live_limit &&
        (sum < best_sum ||
         (sum == best_sum && best && live < CountLiveQueues(*best)))) {
      best = &entry;
      best_sum = sum;
    }
  }
  // The lowest sum decides for the whole group: if it is over the limit, so are the rest.
  if (!best || best_sum > kMaxReuseLoad)
    return nullptr;
  best->bizids.insert(type);
  best->history.push_back({now, weight});
  std::shared_ptr<DispatchQueue> handle = MakeHandle(best->worker->GetQueue());
  best->queues[queue_key] = handle;
  return handle;
}

// Starts a worker for the request and enters it in its group; lock_ must be held, as the groups
// and the watchdog members change here.
std::shared_ptr<DispatchQueue> ThreadManager::CreateWorker(
    int32_t type,
    const std::string& group_key,
    const std::string& queue_key,
    const ThreadOptions& options) {
  WorkerThreadOptions thread_options;
  thread_options.priority = ToThreadPriority(options.priority);
  thread_options.message_pump_type = ToPumpType(options.message_pump_type);

  // The watchdog is made before the worker because the worker's constructor takes its queue. It is
  // not added to the thread count.
  if (!watchdog_queue_) {
    watchdog_queue_ = std::make_shared<DefaultDispatchQueue>(
        "thread_watchdog", ThreadDeleter(), base::Thread::Options(), nullptr);
    maintenance_timer_ = std::make_unique<base::BaseRepeatingTimer>();
    // The timer lives until a task posted after this one destroys it, on
    // this queue. Its ticks reach the manager through the anchor, so that a
    // tick of a watchdog queue that maintenance dropped, or a start that
    // runs late, finds the manager gone rather than freed.
    watchdog_queue_->PostTask(
        FROM_HERE,
        base::BindOnce(
            [](base::BaseRepeatingTimer* timer,
               std::shared_ptr<MaintenanceAnchor> anchor, int32_t period_ms) {
              timer->Start(
                  FROM_HERE, base::TimeDelta::FromMilliseconds(period_ms),
                  base::BindRepeating(
                      [](const std::shared_ptr<MaintenanceAnchor>& anchor) {
                        base::AutoLock hold(anchor->lock);
                        if (anchor->manager)
                          anchor->manager->RunMaintenance();
                      },
                      std::move(anchor)));
            },
            base::Unretained(maintenance_timer_.get()), anchor_,
            maintenance_period_ms_));
  }

  WorkerEntry entry;
  entry.bizids.insert(type);
  // The first user weighs on the new worker as well: after a start with weight 30, a request of
  // weight 20 within two seconds makes at least 50 and goes elsewhere.
  entry.history.push_back({NowMs(), GetLoadWeight(options.load_class)});
  entry.worker = std::make_shared<WorkerThread>(
      GetThreadTypeName(type), watchdog_queue_, thread_options, this, type,
      clock_, cpu_figure_);
  entry.worker->Launch();
  std::shared_ptr<DispatchQueue> handle = MakeHandle(entry.worker->GetQueue());
  // The handle is stored before the entry is moved into the group; this second reference is what
  // keeps it findable by key.
  entry.queues[queue_key] = handle;
  groups_[group_key].push_back(std::move(entry));
  AddThread();
  return handle;
}

// CreateWorker calls this with lock_ held, so it must not take lock_ itself.
void ThreadManager::AddThread() {
  const int32_t count = thread_count_->fetch_add(1) + 1;
  if (count < kThreadCountWarning)
    return;
  // The limiter is shared by all managers in the process, hence a lock of its own. It is released
  // before the system figures are gathered, so that other threads need not wait for them.
  static std::mutex limiter_lock;
  static FrequencyLimiter limiter(kThreadCountLogIntervalMs);
  {
    std::lock_guard<std::mutex> hold(limiter_lock);
    if (!limiter.Allow())
      return;
  }
  LOG(WARNING) << base::StringPrintf(
      "sdk total thread size:%d, app total thread size:%d, sys total "
      "memory:%dMB, sys memory usage:%dMB, app memory usage:%dMB",
      count, SystemInfo::GetThreadCount(), SystemInfo::GetTotalMemoryMB(),
      SystemInfo::GetUsedMemoryMB(), SystemInfo::GetAppMemoryMB());
}

// The queue belongs to the caller and never enters groups_, so ReuseWorker cannot hand it to
// anyone else. An empty name falls back to the type's name.
std::shared_ptr<DispatchQueue> ThreadManager::CreateDedicatedQueue(
    int32_t type,
    const std::string& name,
    std::optional<base::Thread::Options> options) {
  const std::string thread_name = name.empty() ? GetThreadTypeName(type) : name;
  auto* queue = new DefaultDispatchQueue(
      thread_name, ThreadDeleter(),
      options ? std::move(*options) : base::Thread::Options(), nullptr);
  std::shared_ptr<std::atomic<int32_t>> count = thread_count_;
  // The deleter holds the shared counter and not the manager, so the queue may outlive the manager
  // and still be counted off.
  std::shared_ptr<DispatchQueue> owned(queue, [count](DispatchQueue* queue) {
    delete queue;
    count->fetch_sub(1);
  });
  AddThread();
  // The tag applies to the thread that sets it, so it has to be set by a task on the queue.
  owned->RunOrPostTask(FROM_HERE, base::BindOnce(
                                      [](int32_t type) {
                                        base::SetCurrentThreadTypeTag(
                                            static_cast<uint16_t>(type));
                                      },
                                      type));
  return owned;
}

// The thread is counted from here until its last reference goes, although nothing here starts it.
// As with a dedicated queue, the deleter needs only the counter.
std::shared_ptr<base::Thread> ThreadManager::CreateNamedThread(
    int32_t type,
    const std::string& name) {
  const std::string thread_name = name.empty() ? GetThreadTypeName(type) : name;
  std::shared_ptr<std::atomic<int32_t>> count = thread_count_;
  std::shared_ptr<base::Thread> thread(
      new base::Thread(thread_name, static_cast<uint16_t>(type)),
      [count](base::Thread* thread) {
        delete thread;
        count->fetch_sub(1);
      });
  AddThread();
  return thread;
}

std::shared_ptr<WorkerThread> ThreadManager::GetWorkerForTesting(
    DispatchQueue* queue) {
  WorkerEntry entry;
  return FindEntry(queue, &entry) ? entry.worker : nullptr;
}

std::set<int32_t> ThreadManager::GetBizIdsForTesting(DispatchQueue* queue) {
  WorkerEntry entry;
  return FindEntry(queue, &entry) ? entry.bizids : std::set<int32_t>();
}

// Counts pooled workers only; the watchdog, dedicated queues and named threads are not in groups_.
int32_t ThreadManager::GetWorkerCountForTesting() {
  base::AutoLock hold(lock_);
  int32_t count = 0;
  for (const auto& group : groups_)
    count += static_cast<int32_t>(group.second.size());
  return count;
}

// False until the first worker is created, since a manager starts without a watchdog.
bool ThreadManager::HasWatchdogForTesting() {
  base::AutoLock hold(lock_);
  return watchdog_queue_ != nullptr;
}

}  // namespace nuvela
