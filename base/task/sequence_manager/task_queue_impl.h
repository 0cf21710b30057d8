// TaskQueueImpl: the state behind a TaskQueue handle. It keeps posted work in
// three places until the manager selects it:
//   - the immediate incoming list, appended to by any thread under the
//     queue's lock and moved to the immediate work queue in one swap;
//   - the delayed incoming heap, touched only on the queue's thread, from
//     which due tasks move to the delayed work queue;
//   - the two work queues ("immediate" and "delayed") the selector reads.
//
//   RefPtr<SingleThreadTaskRunner> runner = impl->CreateTaskRunner(0);
//   runner->PostTask(FROM_HERE, base::BindOnce(&Work));  // any thread
//
// Posting: an immediate task takes one sequence number (also its enqueue
// order). A delayed task posted on the queue's thread takes one number and
// gets its enqueue order when it ripens; posted from another thread it
// travels as an immediate hop task that files it on the queue's thread.
//
// Posting takes no lock: an admitted post (the poster's OperationsController
// lets it in) builds the task and appends it to the manager's lock-free
// incoming list; the manager's thread hands it to this queue's incoming list
// and numbers it there, in posting order. The queue observer hears of each
// post through a lock-free slot (observer_slot.h). |any_thread_lock_| guards
// only the rare any-thread state: the time domain and unregistering.
//
// Threading: runners and PostTask on any thread; the any-thread part under
// |any_thread_lock_|; everything else on the queue's thread.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/single_thread_task_runner.h"
#include "base/synchronization/lock.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/atomic_flag_set.h"
#include "base/task/sequence_manager/intrusive_heap.h"
#include "base/task/sequence_manager/observer_list.h"
#include "base/task/sequence_manager/observer_slot.h"
#include "base/task/sequence_manager/operations_controller.h"
#include "base/task/sequence_manager/ring_chain_deque.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/task/sequence_manager/time_domain.h"
#include "base/task/sequence_manager/work_queue.h"

namespace base {

class TaskObserver;

namespace sequence_manager {

class LazyNow;

namespace internal {

class SequenceManagerImpl;

class TaskQueueImpl {
 public:
  // A task set aside while a nested loop runs, with where it came from.
  struct DeferredNonNestableTask {
    Task task;
    TaskQueueImpl* task_queue;
    WorkQueue::QueueType work_queue_type;
  };

  // The runner bound to this queue. Holds the queue's poster, not the queue,
  // so it outlives the queue and then refuses posts.
  class TaskRunner;

  // |sequence_manager| null makes a queue that refuses every post.
  // |time_domain| null (only without a manager) leaves delayed tasks unfiled.
  TaskQueueImpl(SequenceManagerImpl* sequence_manager,
                TimeDomain* time_domain,
                const TaskQueue::Spec& spec);
  TaskQueueImpl(const TaskQueueImpl&) = delete;
  TaskQueueImpl& operator=(const TaskQueueImpl&) = delete;
  ~TaskQueueImpl();

  // Any thread: the runner for |task_type|. The queue keeps one runner per
  // task type for its whole life, so its tasks need not count references.
  RefPtr<SingleThreadTaskRunner> CreateTaskRunner(uint8_t task_type) const;

  // The manager's drain: files an immediate task posted to this queue,
  // giving it the next sequence number (also its enqueue order). A task of
  // an unregistered queue is destroyed.
  void OnIncomingTask(Task task);

  const char* GetName() const { return name_; }

  // Queue's thread: no task anywhere in the queue.
  bool IsEmpty() const;
  // Queue's thread: every task posted and not yet run or destroyed.
  size_t GetNumberOfPendingTasks() const;
  // Queue's thread: a work queue has a task, a delayed task is due, or the
  // incoming list has one.
  bool HasTaskToRunImmediately() const;
  // Queue's thread: immediate tasks handed to this queue by the manager's
  // incoming list and not yet taken to run (nothing is drained).
  size_t GetNumberOfFiledImmediateTasks() const;

  // Queue's thread: sets the queue observer for both parts (null clears).
  void SetObserver(QueueObserver* observer);

  void AddTaskObserver(TaskObserver* task_observer);
  void RemoveTaskObserver(TaskObserver* task_observer);
  // Run the queue's task observers in order.
  void NotifyWillProcessTask(const Task& task);
  void NotifyDidProcessTask(const Task& task);

  // Waits for posts in flight; later posts are refused, and what was
  // accepted stays queued.
  void StopAcceptingTasks();
  // Waits for posts in flight, then empties and dismantles the queue; later
  // posts are refused. Called by the manager.
  void UnregisterTaskQueue();
  // Any thread: UnregisterTaskQueue has run.
  bool IsUnregistered() const;

  // Swaps the incoming list into the empty |out| (the immediate work queue's
  // storage).
  void TakeImmediateIncomingQueueTasks(RingChainDeque<Task>* out);

  // The reload flag's callback: refills the empty immediate work queue.
  void ReloadEmptyImmediateWorkQueue();

  // Puts a task deferred by a nested loop back at the front of the work
  // queue it came from. A task of an unregistered queue is destroyed.
  void RequeueDeferredNonNestableTask(DeferredNonNestableTask task);

  // Files a delayed task posted on the queue's thread; |notify| tells the
  // manager's WillQueueTask.
  void PushOntoDelayedIncomingQueueFromMainThread(Task pending_task,
                                                  TimeTicks now,
                                                  bool notify);
  // The second half of a delayed post from another thread.
  void ScheduleDelayedWorkTask(Task pending_task);
  // Moves the ripe delayed tasks (in run-time order) to the delayed work
  // queue, numbering them as they move.
  void MoveReadyDelayedTasksToWorkQueue(LazyNow* lazy_now);
  // Hands the earliest delayed task's time to the time domain when it
  // changed.
  void UpdateDelayedWakeUp(LazyNow* lazy_now);
  // Drops every cancelled delayed task and trims the queue's storage.
  void SweepCanceledDelayedTasks(TimeTicks now);

  // Null once unregistered.
  WorkQueue* delayed_work_queue() {
    return main_thread_.delayed_work_queue.get();
  }
  WorkQueue* immediate_work_queue() {
    return main_thread_.immediate_work_queue.get();
  }
  const WorkQueue* delayed_work_queue() const {
    return main_thread_.delayed_work_queue.get();
  }
  const WorkQueue* immediate_work_queue() const {
    return main_thread_.immediate_work_queue.get();
  }

  // The queue's priority: where its immediate work queue is registered.
  size_t GetQueuePriority() const;

  // Null once unregistered.
  TimeDomain* GetTimeDomain() const { return main_thread_.time_domain; }

  // Position in the time domain's wake-up heap.
  size_t heap_handle() const { return main_thread_.heap_handle; }
  void set_heap_handle(size_t heap_handle) {
    main_thread_.heap_handle = heap_handle;
  }
  // The wake-up last handed to the time domain.
  std::optional<DelayedWakeUp> scheduled_wake_up() const {
    return main_thread_.scheduled_wake_up;
  }

  // Delayed tasks not yet ripe (cancelled ones included until swept).
  size_t delayed_incoming_queue_size() const {
    return main_thread_.delayed_incoming_queue.size();
  }

  bool should_monitor_quiescence() const { return should_monitor_quiescence_; }
  bool should_notify_observers() const { return should_notify_observers_; }

  SequenceManagerImpl* sequence_manager() const { return sequence_manager_; }
  const RefPtr<AssociatedThreadId>& associated_thread() const {
    return associated_thread_;
  }

 private:
  // What runners hold: admits posts only while the queue accepts work.
  class GuardedTaskPoster : public RefCountedThreadSafe<GuardedTaskPoster> {
   public:
    explicit GuardedTaskPoster(TaskQueueImpl* outer) : outer_(outer) {}
    GuardedTaskPoster(const GuardedTaskPoster&) = delete;
    GuardedTaskPoster& operator=(const GuardedTaskPoster&) = delete;

    // False (|task| destroyed) when the queue does not accept work.
    [[nodiscard]] bool PostTask(PostedTask task);

    void StartAcceptingOperations() {
      operations_controller_.StartAcceptingOperations();
    }
    void ShutdownAndWaitForZeroOperations() {
      operations_controller_.ShutdownAndWaitForZeroOperations();
    }

   private:
    friend class RefCountedThreadSafe<GuardedTaskPoster>;
    ~GuardedTaskPoster() = default;

    OperationsController operations_controller_;
    TaskQueueImpl* const outer_;
  };

  // The not-yet-due delayed tasks: a min-heap on (run time, sequence
  // number) in a growable array.
  class DelayedIncomingQueue {
   public:
    DelayedIncomingQueue();
    DelayedIncomingQueue(DelayedIncomingQueue&& other) noexcept;
    DelayedIncomingQueue& operator=(DelayedIncomingQueue&& other) noexcept;
    ~DelayedIncomingQueue();

    bool empty() const { return tasks_.empty(); }
    size_t size() const { return tasks_.size(); }
    const Task& top() const { return tasks_.front(); }
    Task& top() { return tasks_.front(); }
    void push(Task task);
    // Removes and returns the top task.
    Task TakeTop();
    // Destroys the cancelled tasks; true when any was removed.
    bool SweepCancelledTasks();
    bool has_pending_high_resolution_tasks() const {
      return pending_high_res_tasks_ != 0;
    }

   private:
    // True when |a| runs after |b|: the heap keeps the earliest on top.
    static bool RunsAfter(const Task& a, const Task& b);

    std::vector<Task> tasks_;
    int32_t pending_high_res_tasks_ = 0;
  };

  struct AnyThread {
    explicit AnyThread(TimeDomain* time_domain);
    ~AnyThread();

    // Set at construction and cleared by UnregisterTaskQueue once no post is
    // in flight, so an admitted post reads it without the lock.
    TimeDomain* time_domain;
    bool unregistered = false;
  };

  // One runner of the queue and the reference its tasks point to.
  struct RunnerEntry {
    uint8_t task_type;
    RefPtr<SequencedTaskRunner> runner;
  };

  struct MainThreadOnly {
    MainThreadOnly(TaskQueueImpl* task_queue, TimeDomain* time_domain);
    ~MainThreadOnly();

    TimeDomain* time_domain;
    QueueObserver* observer = nullptr;
    std::unique_ptr<WorkQueue> delayed_work_queue;
    std::unique_ptr<WorkQueue> immediate_work_queue;
    DelayedIncomingQueue delayed_incoming_queue;
    // Immediate tasks drained from the manager's list, waiting for the
    // immediate work queue to run dry.
    RingChainDeque<Task> immediate_incoming_queue;
    ObserverList<TaskObserver> task_observers;
    size_t heap_handle = kInvalidHeapHandle;
    std::optional<DelayedWakeUp> scheduled_wake_up;
  };

  friend class GuardedTaskPoster;

  // Dispatches an admitted post.
  void PostTask(PostedTask task);
  void PostImmediateTaskImpl(PostedTask task);
  void PostDelayedTaskImpl(PostedTask task, bool cross_thread);

  // True without immediate work: both work queues and the incoming list
  // are empty.
  bool HasNoImmediateWork() const;
  // Any thread: tells the any-thread observer, if one is set, of a post.
  void NotifyTaskPostedFromAnyThread(const Location& posted_from,
                                     TimeDelta delay);
  // Files the posts waiting in the manager's incoming list, so that the
  // queries below see them.
  void DrainManagerIncomingTasks() const;

  const char* const name_;
  SequenceManagerImpl* const sequence_manager_;
  const RefPtr<AssociatedThreadId> associated_thread_;
  const RefPtr<GuardedTaskPoster> task_poster_;

  mutable Lock any_thread_lock_;
  AnyThread any_thread_;
  // The observer told of every post, on the posting thread, without a lock.
  ObserverSlot<QueueObserver> any_thread_observer_;
  // The runners handed out, one per task type; under |any_thread_lock_|.
  mutable std::vector<std::unique_ptr<RunnerEntry>> runners_;
  // Written by the queue's thread for every task it files: kept off the
  // lines that posting threads read.
  alignas(64) MainThreadOnly main_thread_;

  alignas(64) AtomicFlagSet::AtomicFlag empty_queues_to_reload_handle_;
  const bool should_monitor_quiescence_;
  const bool should_notify_observers_;
  const bool stamp_immediate_tasks_;
};

class TaskQueueImpl::TaskRunner final : public SingleThreadTaskRunner {
 public:
  // |queue_reference| is the queue's reference to this runner, which its
  // tasks point to.
  TaskRunner(RefPtr<GuardedTaskPoster> task_poster,
             RefPtr<AssociatedThreadId> associated_thread,
             uint8_t task_type,
             const RefPtr<SequencedTaskRunner>* queue_reference);
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  [[nodiscard]] bool PostDelayedTask(const Location& from_here,
                                     OnceClosure task,
                                     TimeDelta delay) override;
  [[nodiscard]] bool PostNonNestableDelayedTask(const Location& from_here,
                                                OnceClosure task,
                                                TimeDelta delay) override;
  bool RunsTasksInCurrentSequence() const override;

 private:
  ~TaskRunner() override;

  const RefPtr<GuardedTaskPoster> task_poster_;
  const RefPtr<AssociatedThreadId> associated_thread_;
  const uint8_t task_type_;
  const RefPtr<SequencedTaskRunner>* const queue_reference_;
};

// The runner of a handle without a queue: refuses every post.
class NullTaskRunner final : public SingleThreadTaskRunner {
 public:
  NullTaskRunner();
  NullTaskRunner(const NullTaskRunner&) = delete;
  NullTaskRunner& operator=(const NullTaskRunner&) = delete;

  [[nodiscard]] bool PostDelayedTask(const Location& from_here,
                                     OnceClosure task,
                                     TimeDelta delay) override;
  [[nodiscard]] bool PostNonNestableDelayedTask(const Location& from_here,
                                                OnceClosure task,
                                                TimeDelta delay) override;
  // True on the thread that made the runner.
  bool RunsTasksInCurrentSequence() const override;

 private:
  ~NullTaskRunner() override;

  const PlatformThreadId creating_thread_;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_
