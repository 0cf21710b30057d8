// WorkerThread: one pooled thread of the thread manager. It owns a
// DefaultDispatchQueue whose thread runs a sequence manager with one task
// queue, "default_tq"; measures every task it runs (TaskStats); counts the
// tasks still pending; is watched by a ThreadWatchdog; and, when recycled,
// has its thread stopped on the watchdog thread rather than the caller's.
//
//   auto worker = std::make_shared<nuvela::WorkerThread>(
//       "nuvela_main", watchdog_queue, options, manager, /*type=*/0);
//   worker->Launch();                       // thread, watchdog running
//   worker->GetQueue()->PostTask(FROM_HERE, std::move(task));
//   if (worker->CanRecycle()) worker->Stop();
//
// Inside its tasks the thread carries the worker's type tag, and
// GetCurrentTaskRunner() returns the worker's forwarding runner, whose
// reference count tells who still holds the worker's runner.
//
// Threading: Launch, Stop, CanRecycle and the counters are used by the
// manager under its lock; the observer calls run on the worker thread, except
// OnTaskPosted, which runs on the posting thread.
#ifndef NUVELA_BASE_CORE_WORKER_THREAD_H_
#define NUVELA_BASE_CORE_WORKER_THREAD_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/message_loop/message_pump_type.h"
#include "base/task/sequence_manager/task_observer.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/threading/platform_thread.h"
#include "nuvela_base/core/thread_watchdog.h"

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

class DefaultDispatchQueue;
class DispatchQueue;
class TaskRunnerHolder;
class TaskStats;
class WorkerTaskRunner;

// What the manager decides of a worker's thread.
struct WorkerThreadOptions {
  base::ThreadPriority priority = base::ThreadPriority::NORMAL;
  base::MessagePumpType message_pump_type = base::MessagePumpType::DEFAULT;
};

// The thresholds every worker's watchdog uses.
ThreadWatchdogConfig WorkerWatchdogConfig();

class WorkerThread : public base::TaskObserver,
                     public base::sequence_manager::QueueObserver,
                     public std::enable_shared_from_this<WorkerThread> {
 public:
  // Not started. |observer| hears the watchdog's reports and must outlive
  // the worker; |clock| (not owned, null for the default) and |cpu_figure|
  // serve tests.
  WorkerThread(const std::string& name,
               std::shared_ptr<DispatchQueue> watchdog_queue,
               const WorkerThreadOptions& options,
               ThreadExceptionObserver* observer,
               int32_t type,
               const base::TickClock* clock = nullptr,
               ThreadWatchdog::CpuFigure cpu_figure = {});
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() override;

  // Starts the thread (once) and the watchdog.
  void Launch();
  // Stops the thread (on the watchdog thread) and the watchdog.
  void Stop();

  // The queue, null before Launch and after Stop.
  DefaultDispatchQueue* GetQueue() const { return queue_.get(); }
  // The owning pointer of the queue (its use count tells who holds it).
  const std::shared_ptr<DefaultDispatchQueue>& queue() const { return queue_; }

  // Percent of the last 2 s spent running tasks.
  int64_t GetLoadRate();
  // Tasks posted and not yet run, as far as known; a non-zero count is
  // corrected on the worker thread before the next call.
  int32_t GetPendingTaskCount();
  // References to the worker's runner besides its holder's.
  int32_t GetTaskRunnerRefCount();
  // Whether the worker runs nothing and nobody but the manager holds it.
  bool CanRecycle();

  const std::shared_ptr<TaskStats>& stats() const { return stats_; }
  const std::shared_ptr<ThreadWatchdog>& watchdog() const { return watchdog_; }
  const std::string& name() const { return name_; }
  int32_t type() const { return type_; }

  // base::TaskObserver:
  void OnTaskWillRun(const base::PendingTask& task) override;
  void OnTaskDidRun(const base::PendingTask& task) override;
  // base::sequence_manager::QueueObserver:
  void OnTaskPosted(const base::Location& posted_from,
                    base::TimeDelta delay) override;
  void OnNextWakeUpChanged(base::TimeTicks wake_up) override;

 private:
  void Start();
  // On the worker thread.
  void InitOnThread();
  void CleanUpOnThread();
  void RefreshPendingOnThread();

  const std::string name_;
  const std::shared_ptr<DispatchQueue> watchdog_queue_;
  const WorkerThreadOptions options_;
  const int32_t type_;
  std::shared_ptr<DefaultDispatchQueue> queue_;
  std::shared_ptr<TaskRunnerHolder> runner_holder_;
  // The pending count is posted - settled_. Posts are counted on stripes,
  // each poster thread on its own cache line, so that posters do not take
  // turns on one counter; settled_ (tasks run, and recount corrections) is
  // written by the worker thread alone.
  static constexpr int kPostStripes = 8;
  struct alignas(64) PostStripe {
    std::atomic<int64_t> posted{0};
  };
  void CountPost(int64_t n);
  int64_t SumPosts() const;
  PostStripe post_stripes_[kPostStripes];
  alignas(64) std::atomic<int64_t> settled_{0};
  // Set while a recount task is queued.
  std::atomic<bool> refresh_posted_{false};
  const std::shared_ptr<TaskStats> stats_;
  const std::shared_ptr<ThreadWatchdog> watchdog_;
  // The thread's "default_tq"; owned by the thread's delegate and used only
  // on the worker thread, which it outlives.
  base::sequence_manager::TaskQueue* task_queue_ = nullptr;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_WORKER_THREAD_H_
