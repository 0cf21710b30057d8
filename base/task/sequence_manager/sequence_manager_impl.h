// SequenceManagerImpl: the sequence manager of one thread. It owns the
// thread's task queues, the queue selector and the real-time domain, and
// answers its thread controller one task at a time.
//
//   auto manager = SequenceManagerImpl::CreateUnbound(std::move(controller),
//                                                     settings);
//   RefPtr<TaskQueue> queue = manager->CreateTaskQueue(
//       TaskQueue::Spec("default_tq"));
//   manager->BindToMessagePump(std::move(pump));   // on the thread
//
// Besides selection it defers non-nestable tasks met inside nested run loops
// (they run, in posting order, once the outermost loop resumes), tells task
// observers about each task, keeps released queues alive until they are
// drained, and, at most once per 30 seconds of activity, sweeps cancelled
// tasks out of all queues on an idle moment.
//
// Immediate posts to all of the manager's queues travel through one
// lock-free incoming list that the bound thread drains before it selects a
// task; draining gives each task its sequence number, so the numbers follow
// the posting order across queues, and one thread's posts to several queues
// of the same priority run in the order it posted them. With a single queue,
// a selection hands it only a few tasks ahead of those it runs, so that a
// long backlog is not copied into the queue's storage all at once; a
// delayed task falling due, or a question about the queue's work, hands it
// everything first, so the order is the same as if all had been handed
// over at once.
//
// Threading: GetNextSequenceNumber, WillQueueTask, PushIncomingTask,
// ScheduleWork and the add-queue-time option are used by posting threads;
// everything else runs on the bound thread (or on the creating thread before
// binding).
#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/run_loop.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/atomic_flag_set.h"
#include "base/task/sequence_manager/growable_stack.h"
#include "base/task/sequence_manager/incoming_task_list.h"
#include "base/task/sequence_manager/observer_list.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/task_source.h"
#include "base/task/sequence_manager/work_queue_selector.h"

namespace base {
namespace sequence_manager {
namespace internal {

class RealTimeDomain;
class ThreadController;

class SequenceManagerImpl : public SequenceManager,
                            public TaskSource,
                            public RunLoop::NestingObserver {
 public:
  // The first sequence number handed out.
  static constexpr uint64_t kFirstSequenceNumber = 2;
  // How often, at most, cancelled tasks are swept out of all queues.
  static constexpr TimeDelta kReclaimMemoryInterval =
      TimeDelta::FromSeconds(30);
  // With one queue, how many immediate tasks a selection keeps handed to it
  // ahead of those it runs; the rest of a backlog waits in the incoming
  // list, so the queue's storage stays small enough to stay in cache.
  static constexpr size_t kTasksFiledAhead = 64;

  // A manager around |controller|; nothing is bound to a thread yet.
  static std::unique_ptr<SequenceManagerImpl> CreateUnbound(
      std::unique_ptr<ThreadController> controller,
      const SequenceManagerSettings& settings);

  SequenceManagerImpl(std::unique_ptr<ThreadController> controller,
                      const SequenceManagerSettings& settings);
  SequenceManagerImpl(const SequenceManagerImpl&) = delete;
  SequenceManagerImpl& operator=(const SequenceManagerImpl&) = delete;
  // Unregisters every queue; on the bound thread.
  ~SequenceManagerImpl() override;

  // The manager bound with a pump to the calling thread, or null.
  static SequenceManagerImpl* GetCurrent();

  // SequenceManager:
  void BindToCurrentThread() override;
  const RefPtr<SequencedTaskRunner>& GetTaskRunnerForCurrentTask() override;
  void BindToMessagePump(std::unique_ptr<MessagePump> pump) override;
  void SetNestingObserver(ManagerNestingObserver* observer) override;
  void AddTaskDurationObserver(TaskDurationObserver* observer) override;
  void RemoveTaskDurationObserver(TaskDurationObserver* observer) override;
  void RegisterTimeDomain(TimeDomain* time_domain) override;
  void UnregisterTimeDomain(TimeDomain* time_domain) override;
  TimeDomain* GetRealTimeDomain() const override;
  const TickClock* GetTickClock() const override;
  TimeTicks NowTicks() const override;
  void SetDefaultTaskRunner(
      RefPtr<SingleThreadTaskRunner> task_runner) override;
  void ReclaimMemory() override;
  bool GetAndClearQuiescenceBit() override;
  void SetWorkBatchSize(int work_batch_size) override;
  void SetTimerSlack(TimerSlack timer_slack) override;
  const TaskTimingSettings& GetTaskTimingSettings() const override;
  RefPtr<TaskQueue> CreateTaskQueue(const TaskQueue::Spec& spec) override;
  bool IsIdle() override;
  size_t GetPendingTaskCount() const override;
  std::unique_ptr<PriorityHold> CreatePriorityHold(uint8_t priority) override;
  void AddTaskObserver(TaskObserver* task_observer) override;
  void RemoveTaskObserver(TaskObserver* task_observer) override;
  std::unique_ptr<TaskQueueImpl> CreateTaskQueueImpl(
      const TaskQueue::Spec& spec) override;

  // TaskSource:
  RunningTaskRecord* SelectNextTask() override;
  void DidRunTask() override;
  TimeDelta DelayTillNextTask(LazyNow* lazy_now) override;
  bool HasPendingHighResolutionTasks() override;
  bool OnSystemIdle() override;

  // Schedules work when |queue| has a task to run now.
  void OnTaskQueueEnabled(TaskQueueImpl* queue);

  // RunLoop::NestingObserver:
  void OnNestedLoopBegin() override;
  void OnNestedLoopExit() override;

  // The thread's default runner (the controller's).
  RefPtr<SingleThreadTaskRunner> GetTaskRunner();

  // Any thread: the next sequence number (relaxed, unique and increasing).
  uint64_t GetNextSequenceNumber();
  // Any thread: forwards to the controller, which stamps the post context.
  void WillQueueTask(Task* pending_task, const char* task_queue_name);
  // Any thread: appends an immediate post to the incoming list; wakes the
  // thread when the list was empty.
  void PushIncomingTask(IncomingTaskList::Node* node);
  // Bound thread: hands every listed post to its queue, numbering them in
  // posting order; returns how many. The queues see them at their next
  // reload. Asked from anywhere on the thread (a queue asked whether it has
  // work drains first), so it leaves |drained_work_pending_| alone.
  size_t DrainIncomingTasks();
  // Any thread: asks the controller to look for work.
  void ScheduleWork();
  // Asks the controller to look for work at |run_time|.
  void SetNextDelayedDoWork(LazyNow* lazy_now, TimeTicks run_time);

  // Any thread: whether posts stamp their queue time.
  bool add_queue_time_to_tasks() const {
    return add_queue_time_to_tasks_.load(std::memory_order_relaxed) != 0;
  }
  // Sets the add-queue-time option.
  void SetAddQueueTimeToTasks(bool enable);

  // A flag of the reload set whose sweep reloads |queue|'s empty immediate
  // work queue.
  AtomicFlagSet::AtomicFlag GetFlagToRequestReloadForEmptyQueue(
      TaskQueueImpl* queue);

  // Moves |queue| to the dismantled queues, destroyed after the next task
  // completed at nesting depth 0.
  void UnregisterTaskQueueImpl(std::unique_ptr<TaskQueueImpl> queue);
  // Keeps |queue| running until it is empty, then unregisters it.
  void ShutdownTaskQueueGracefully(std::unique_ptr<TaskQueueImpl> queue);

  // Ends one hold of |priority|; called by ~PriorityHold.
  void RemovePriorityHold(uint8_t priority);

  WeakPtr<SequenceManagerImpl> GetWeakPtr() const {
    return weak_factory_.GetWeakPtr();
  }
  const RefPtr<AssociatedThreadId>& associated_thread() const {
    return associated_thread_;
  }
  ThreadController* controller() const { return controller_.get(); }
  WorkQueueSelector* selector() { return &main_thread_.selector; }
  int nesting_depth() const { return main_thread_.nesting_depth; }
  // Deferred non-nestable tasks waiting for the outermost loop.
  size_t non_nestable_task_count() const {
    return main_thread_.non_nestable_task_queue.size();
  }
  // Released queues still running until empty.
  size_t queues_to_gracefully_shutdown_count() const {
    return main_thread_.queues_to_gracefully_shutdown.size();
  }
  // Unregistered queues waiting to be destroyed.
  size_t queues_to_delete_count() const {
    return main_thread_.queues_to_delete.size();
  }
  size_t active_queue_count() const {
    return main_thread_.active_queues.size();
  }
  TimeTicks next_time_to_reclaim_memory() const {
    return main_thread_.next_time_to_reclaim_memory;
  }
  bool memory_reclaim_scheduled() const {
    return main_thread_.memory_reclaim_scheduled;
  }

 private:
  static constexpr uint32_t kMemoryCorruptionSentinelValue = 0xdeadbeef;

  struct MainThreadOnly {
    MainThreadOnly(const RefPtr<AssociatedThreadId>& associated_thread,
                   const SequenceManagerSettings& settings,
                   TimeTicks now);
    ~MainThreadOnly();

    int32_t nesting_depth = 0;
    GrowableStack<TaskQueueImpl::DeferredNonNestableTask>
        non_nestable_task_queue;
    std::mt19937_64 random_generator;
    std::uniform_real_distribution<double> uniform_distribution{0.0, 1.0};
    WorkQueueSelector selector;
    ObserverList<TaskObserver> task_observers;
    ObserverList<TaskDurationObserver> task_duration_observers;
    std::set<TimeDomain*> time_domains;
    std::unique_ptr<RealTimeDomain> real_time_domain;
    bool memory_reclaim_scheduled = false;
    TimeTicks next_time_to_reclaim_memory;
    std::set<TaskQueueImpl*> active_queues;
    std::map<TaskQueueImpl*, std::unique_ptr<TaskQueueImpl>>
        queues_to_gracefully_shutdown;
    std::map<TaskQueueImpl*, std::unique_ptr<TaskQueueImpl>> queues_to_delete;
    bool quiescence_bit = false;
    bool nesting_observer_registered = false;
    // A deque, so records of outer tasks stay put while nested ones come
    // and go.
    std::deque<RunningTaskRecord> task_execution_stack;
    ManagerNestingObserver* nesting_observer = nullptr;
    std::multiset<uint8_t> priority_holds;
  };

  void CompleteInitializationOnBoundThread();
  // Before the thread may go idle: clears |drained_work_pending_|, drains
  // once more and reloads the queues that any drain since the last
  // selection filled. True when posts were drained.
  bool DrainBeforeIdle(LazyNow* lazy_now);
  // The drain of a selection: with one queue (and none shutting down), only
  // up to kTasksFiledAhead filed tasks, unless a delayed task is due (it
  // must rank behind every post that came before); otherwise everything.
  // Returns how many posts were taken or handed out.
  size_t DrainForSelection(LazyNow* lazy_now);
  // Whether a delayed task of any time domain is due.
  bool HasDueDelayedTask(LazyNow* lazy_now) const;
  void MoveReadyDelayedTasksToWorkQueues(LazyNow* lazy_now);
  TaskRunTiming InitialTaskTiming();
  void NotifyWillProcessTask(RunningTaskRecord* record, LazyNow* lazy_now);
  void NotifyDidProcessTask(RunningTaskRecord* record, LazyNow* lazy_now);
  // Unregisters the drained released queues and destroys the dismantled
  // ones.
  void CleanUpQueues();
  void MaybeReclaimMemory();
  void ReclaimMemoryFromQueue(
      TaskQueueImpl* queue,
      std::map<TimeDomain*, TimeTicks>* time_domain_now);
  uint8_t LowestHeldPriority() const;

  const RefPtr<AssociatedThreadId> associated_thread_;
  // Taken by the thread for every task it files, so kept off the lines that
  // posting threads read.
  alignas(64) std::atomic<uint64_t> enqueue_order_counter_{
      kFirstSequenceNumber};
  // Read by posting threads.
  alignas(64) const std::unique_ptr<ThreadController> controller_;
  const SequenceManagerSettings settings_;
  const TaskTimingSettings task_timing_settings_;
  // Written on the bound thread, read by posting threads.
  std::atomic<int32_t> add_queue_time_to_tasks_;
  AtomicFlagSet empty_queues_to_reload_;
  // Immediate posts to every queue of the manager, in posting order.
  IncomingTaskList incoming_tasks_;
  // Set when a drain filed work, cleared (before one more drain) when the
  // thread reports that it may sleep. While it is set the thread is bound to
  // drain again before it sleeps, so a post that finds the list empty need
  // not wake it.
  alignas(64) std::atomic<bool> drained_work_pending_{false};
  volatile uint32_t memory_corruption_sentinel_;
  MainThreadOnly main_thread_;
  WeakPtrFactory<SequenceManagerImpl> weak_factory_{this};
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_
