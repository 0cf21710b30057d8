// The thread manager's housekeeping on the "thread_watchdog" thread:
// maintenance that recycles idle decode workers, and the handling of the
// exceptions that the watchdogs report.
#include <string>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "base/timer/timer.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/notification_center.h"
#include "nuvela_base/core/task_stats.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/core/worker_thread.h"

namespace nuvela {

// Holds lock_ across all three steps, which take no lock themselves although they read and change
// groups_, queue_map_ and the timer. Recycling has to come before StopMaintenanceIfIdle, since
// that step decides by whether groups_ has become empty.
void ThreadManager::RunMaintenance() {
  base::AutoLock hold(lock_);
  RecycleIdleWorkers();
  PruneQueueMap();
  StopMaintenanceIfIdle();
}

// Walks every group and drops a worker only if all its bizids are recyclable, none of its queues
// is live and the worker itself agrees. One bizid that fails IsRecyclableType keeps the whole
// worker, because all of them share it. An entry with no bizids passes the type test, so the other
// two conditions decide.
void ThreadManager::RecycleIdleWorkers() {
  int32_t kept = 0;
  int32_t recycled = 0;
  std::string kept_text;
  std::string recycled_text;
  // Neither loop header advances its iterator: erase() already returns the next element, and a
  // further increment would skip one or run past the end.
  for (auto group = groups_.begin(); group != groups_.end();) {
    std::list<WorkerEntry>& list = group->second;
    for (auto entry = list.begin(); entry != list.end();) {
      std::string text = group->first + "=>{bizids=";
      bool all_recyclable = true;
      for (int32_t type : entry->bizids) {
        text += std::to_string(type) + ",";
        all_recyclable &= IsRecyclableType(type);
      }
      const int32_t live = CountLiveQueues(*entry);
      if (all_recyclable && live == 0 && entry->worker->CanRecycle()) {
        recycled_text += text + "}| ";
        ++recycled;
        // Stop comes before the erase, because the entry that gives access to the worker is gone
        // afterwards.
        entry->worker->Stop();
        entry = list.erase(entry);
        // Lowered once per erased entry, so that the count follows the lists.
        thread_count_->fetch_sub(1);
        continue;
      }
      kept_text += text + " dispatch_queue_ref_count=" + std::to_string(live) +
                   ", task_runner_ref_count=" +
                   std::to_string(entry->worker->GetTaskRunnerRefCount()) +
                   ", unexcuted_size=" +
                   std::to_string(entry->worker->GetPendingTaskCount()) + "}| ";
      ++kept;
      ++entry;
    }
    // Empty groups are removed as well; otherwise groups_ would never look empty to
    // StopMaintenanceIfIdle and the timer would keep running.
    if (list.empty())
      group = groups_.erase(group);
    else
      ++group;
  }
  // A pass that recycles nothing logs nothing. With 3 workers kept and 2 recycled, this logs a
  // total of 5 with both lists; with 0 kept and 2 recycled, the shorter message below is used.
  if (kept >= 1 && recycled >= 1) {
    LOG(WARNING) << base::StringPrintf(
        "Total thread size:%d, %d unrecycled threads:%s, %d recycled "
        "threads:%s",
        kept + recycled, kept, kept_text.c_str(), recycled,
        recycled_text.c_str());
  } else if (kept == 0 && recycled >= 1) {
    LOG(INFO) << base::StringPrintf(
        "Total thread size:%d, all threads has been recycled:%s", recycled,
        recycled_text.c_str());
  }
}

// Drops the map entries whose queue no longer exists; the map does not keep queues alive itself,
// so expired entries would otherwise pile up.
void ThreadManager::PruneQueueMap() {
  for (auto it = queue_map_.begin(); it != queue_map_.end();) {
    if (it->second.expired())
      it = queue_map_.erase(it);
    else
      ++it;
  }
}

// Ends maintenance once the last group is gone. A null watchdog_queue_ means that this has already
// been done, so a repeated call returns at once.
void ThreadManager::StopMaintenanceIfIdle() {
  if (!groups_.empty() || !watchdog_queue_)
    return;
  // Maintenance runs inside the timer's own callback: stop the timer now,
  // and destroy it in a later task, once its callback has returned.
  base::BaseRepeatingTimer* timer = maintenance_timer_.get();
  // The raw pointer is taken before maintenance_timer_ is moved from below. It stays valid for
  // this task because the task that destroys the timer is posted behind it on the same queue.
  watchdog_queue_->RunOrPostTask(FROM_HERE,
                                 base::BindOnce(
                                     [](base::BaseRepeatingTimer* timer) {
                                       if (timer)
                                         timer->Stop();
                                     },
                                     base::Unretained(timer)));
  // The empty lambda takes the timer by value, so the timer is destroyed when this task has run.
  // The move leaves maintenance_timer_ null.
  watchdog_queue_->PostTask(
      FROM_HERE,
      base::BindOnce([](std::unique_ptr<base::BaseRepeatingTimer>) {},
                     std::move(maintenance_timer_)));
  // The queue's destruction stops its thread from a stopper thread.
  watchdog_queue_.reset();
}

// Copies the matching entry out under lock_, so that callers can go on working with it after the
// lock is released. |queue| is only compared, not dereferenced, and null matches nothing. On
// false, |out| is left untouched.
bool ThreadManager::FindEntry(DispatchQueue* queue, WorkerEntry* out) {
  base::AutoLock hold(lock_);
  for (const auto& group : groups_) {
    for (const WorkerEntry& entry : group.second) {
      if (entry.worker->GetQueue() && entry.worker->GetQueue() == queue) {
        *out = entry;
        return true;
      }
    }
  }
  return false;
}

// Passes the hang on to the main thread's observers. The queue travels as a plain number that
// identifies it and does not keep it alive.
void ThreadManager::NotifyHang(int32_t event, DispatchQueue* queue) {
  const uint64_t value = reinterpret_cast<uintptr_t>(queue);
  GetDispatchQueue(kMainThreadType, -1, DispatchQueueOptions())
      ->RunOrPostTask(FROM_HERE, base::BindOnce(
                                     [](int32_t event, uint64_t value) {
                                       NotificationCenter::NotifyObservers(
                                           0, event, "", value);
                                     },
                                     event, value));
}

// Runs without lock_ held: FindEntry and DumpThreadStats each take it for themselves, and
// base::Lock must not be taken twice by one thread.
void ThreadManager::OnExceptionOccurs(int32_t kind,
                                      DispatchQueue* queue,
                                      const ExceptionInfo& info) {
  WorkerEntry entry;
  if (!FindEntry(queue, &entry))
    return;  // recycled meanwhile
  // The first bizid stands for the whole worker in the log line; the full set appears in the stats
  // dump.
  const int32_t bizid =
      entry.bizids.empty() ? kUnknownThreadType : *entry.bizids.begin();
  // An ANR is logged regardless of the limiter and, as the test short-circuits, does not use up
  // its allowance.
  if (kind == kExceptionAnr || occurred_limiter_.Allow()) {
    LOG(WARNING) << base::StringPrintf(
        "%s exception occurs. bizid=%s, queue=%p, value=%u, location=%s",
        GetExceptionKindName(kind), GetThreadTypeName(bizid).c_str(),
        static_cast<void*>(queue), info.value,
        info.location.ToString().c_str());
  }
  DumpThreadStats(true);
  if (kind == kExceptionAnr)
    NotifyHang(kThreadHangOccurred, queue);
}

// Mirrors OnExceptionOccurs but has a limiter of its own, so a burst of occurrences cannot silence
// the recoveries.
void ThreadManager::OnExceptionRecovered(int32_t kind, DispatchQueue* queue) {
  WorkerEntry entry;
  if (!FindEntry(queue, &entry))
    return;
  const int32_t bizid =
      entry.bizids.empty() ? kUnknownThreadType : *entry.bizids.begin();
  if (kind == kExceptionAnr || recovered_limiter_.Allow()) {
    LOG(WARNING) << base::StringPrintf(
        "%s exception has been recovered. bizid=%s, queue=%p",
        GetExceptionKindName(kind), GetThreadTypeName(bizid).c_str(),
        static_cast<void*>(queue));
  }
  DumpThreadStats(true);
  if (kind == kExceptionAnr)
    NotifyHang(kThreadHangRecovered, queue);
}

// Builds one line per worker under lock_. With |print| false the snapshots are still taken, but
// the returned text stays empty.
std::string ThreadManager::DumpThreadStats(bool print) {
  base::AutoLock hold(lock_);
  std::string text;
  for (const auto& group : groups_) {
    if (print)
      text += group.first + "=>\n";
    for (const WorkerEntry& entry : group.second) {
      const TaskPeriodStats s = entry.worker->stats()->GetReportSnapshot();
      // With busy 500, period 2000 and 4 tasks, the load is 25 % and the average cost 125 ms. A
      // zero period or task count gives 0 instead of a division by zero.
      const int64_t load = s.period != 0 ? s.busy * 100 / s.period : 0;
      const int64_t avg_cost = s.task_count ? s.busy / s.task_count : 0;
      const int64_t avg_delay = s.task_count ? s.total_delay / s.task_count : 0;
      if (!print)
        continue;
      text += "{";
      for (int32_t type : entry.bizids)
        text += std::to_string(type) + ":";
      // The order of the values must match the column legend in the log statement below. The casts
      // are needed because int64_t is not long long on every platform.
      text += base::StringPrintf(
          ", %lld%%, %lldms, %lldms, %d, %d, %ums, %ums}\n",
          static_cast<long long>(load), static_cast<long long>(avg_cost),
          static_cast<long long>(avg_delay), s.task_count,
          CountLiveQueues(entry), s.max_cost, s.max_delay);
    }
  }
  // The limiter holds back only the log line; the caller gets the full text either way.
  if (print && stats_limiter_.Allow()) {
    LOG(INFO) << "Threads stats\n{bizids, load_rate, avg_task_cost, "
                 "avg_task_delay, task_count, reuse_count, max_task_cost, "
                 "max_task_delay}:\n"
              << text;
  }
  return text;
}

}  // namespace nuvela
