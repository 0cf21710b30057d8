/*
 * Picks the next task for one thread and does the bookkeeping around it. Posts land in a shared
 * incoming list; the bound thread drains it into the queues, reloads work queues that ran empty,
 * moves due delayed tasks over and lets the selector choose. SelectNextTask pushes the chosen task
 * on an execution stack and DidRunTask pops it, so the calls must pair, innermost first. When
 * nothing is runnable, DelayTillNextTask gives the sleep time and OnSystemIdle may trim memory. An
 * atomic flag shared by posting and draining decides whether a post must wake the thread.
 */
#include "base/task/sequence_manager/sequence_manager_impl.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop/message_pump.h"
#include "base/single_thread_task_runner.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/task/sequence_manager/real_time_domain.h"
#include "base/task/sequence_manager/task_observer.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/threading/thread_local_storage.h"
#include "base/time/tick_clock.h"

namespace base {
namespace sequence_manager {
namespace internal {

namespace {

// Share of timed tasks whose thread CPU time is sampled, when sampling is on.
constexpr double kTaskSamplingRateForRecordingCPUTime = 0.01;

// The manager bound (with a pump) to each thread.
ThreadLocalStorage::Slot& CurrentManagerSlot() {
  // Created on first use and deliberately not deleted, so the slot stays usable during static
  // destruction.
  static ThreadLocalStorage::Slot* const slot = new ThreadLocalStorage::Slot();
  return *slot;
}

TaskTimingSettings MakeTaskTimingSettings(
    const SequenceManagerSettings& settings) {
  TaskTimingSettings timing;
  // With sampling off the rate is 0, which also makes InitialTaskTiming skip the random draw.
  timing.cpu_time_sampling_rate = settings.randomised_sampling_enabled
                                      ? kTaskSamplingRateForRecordingCPUTime
                                      : 0.0;
  return timing;
}

}  // namespace

SequenceManagerImpl::MainThreadOnly::MainThreadOnly(
    const RefPtr<AssociatedThreadId>& associated_thread,
    const SequenceManagerSettings& settings,
    TimeTicks now)
    : selector(associated_thread, settings.anti_starvation_logic_disabled),
      real_time_domain(std::make_unique<RealTimeDomain>()),
      next_time_to_reclaim_memory(now + kReclaimMemoryInterval) {
  // The lowest priority: holds nothing back.
  priority_holds.insert(TaskQueue::kBestEffortPriority);
}

SequenceManagerImpl::MainThreadOnly::~MainThreadOnly() = default;

// static
std::unique_ptr<SequenceManagerImpl> SequenceManagerImpl::CreateUnbound(
    std::unique_ptr<ThreadController> controller,
    const SequenceManagerSettings& settings) {
  return std::make_unique<SequenceManagerImpl>(std::move(controller), settings);
}

// Initialisation depends on member order: the associated thread must be read from the controller
// argument before that argument is moved into controller_, and main_thread_ must come after both
// because it uses them.
SequenceManagerImpl::SequenceManagerImpl(
    std::unique_ptr<ThreadController> controller,
    const SequenceManagerSettings& settings)
    : associated_thread_(controller->GetAssociatedThread()),
      controller_(std::move(controller)),
      settings_(settings),
      task_timing_settings_(MakeTaskTimingSettings(settings)),
      add_queue_time_to_tasks_(settings.add_queue_time_to_tasks ? 1 : 0),
      empty_queues_to_reload_(associated_thread_),
      memory_corruption_sentinel_(kMemoryCorruptionSentinelValue),
      main_thread_(associated_thread_,
                   settings,
                   controller_->GetClock()->NowTicks()) {
  RegisterTimeDomain(main_thread_.real_time_domain.get());
  controller_->SetTaskSource(this);
}

SequenceManagerImpl::~SequenceManagerImpl() {
  // A thread id of 0 stands for a manager not yet bound, which may be destroyed on any thread.
  DCHECK(associated_thread_->thread_id() == 0 ||
         associated_thread_->IsBoundToCurrentThread());
  // Queues in graceful shutdown are still in active_queues, so this loop unregisters them too,
  // before they are destroyed below.
  for (TaskQueueImpl* queue : main_thread_.active_queues) {
    main_thread_.selector.RemoveQueue(queue);
    queue->UnregisterTaskQueue();
  }
  controller_->RestoreDefaultTaskRunner();
  main_thread_.active_queues.clear();
  // Destroyed outside the map: a dying queue's tasks may release handles.
  std::map<TaskQueueImpl*, std::unique_ptr<TaskQueueImpl>> draining;
  draining.swap(main_thread_.queues_to_gracefully_shutdown);
  draining.clear();
  // A manager destroyed unbound has not been added as a nesting observer, so there is nothing to
  // remove.
  if (main_thread_.nesting_observer_registered)
    controller_->RemoveNestingObserver(this);
  // The slot is cleared if it still names this manager; another manager's entry is left alone.
  if (controller_->GetBoundMessagePump() && GetCurrent() == this)
    CurrentManagerSlot().Set(nullptr);
  // Comes after the queues are drained, so handles released by dying tasks can still reach the
  // manager through a weak pointer. From here on a surviving PriorityHold sees null.
  weak_factory_.InvalidateWeakPtrs();
}

// static
SequenceManagerImpl* SequenceManagerImpl::GetCurrent() {
  return static_cast<SequenceManagerImpl*>(CurrentManagerSlot().Get());
}

void SequenceManagerImpl::BindToCurrentThread() {
  associated_thread_->BindToCurrentThread();
  CompleteInitializationOnBoundThread();
}

void SequenceManagerImpl::BindToMessagePump(std::unique_ptr<MessagePump> pump) {
  controller_->BindToCurrentThread(std::move(pump));
  CompleteInitializationOnBoundThread();
}

// Shared last step of both ways to bind. It runs on the bound thread, because the slot it fills is
// thread-local.
void SequenceManagerImpl::CompleteInitializationOnBoundThread() {
  controller_->AddNestingObserver(this);
  // Remembered so that the destructor knows whether it has an observer to remove.
  main_thread_.nesting_observer_registered = true;
  if (controller_->GetBoundMessagePump())
    CurrentManagerSlot().Set(this);
}

const RefPtr<SequencedTaskRunner>&
SequenceManagerImpl::GetTaskRunnerForCurrentTask() {
  // Heap-allocated and kept for the life of the process, so the reference returned outside a task
  // does not dangle. A reference to a task's own runner has a shorter life: DidRunTask pops the
  // record that holds the task.
  static const RefPtr<SequencedTaskRunner>* const null_task_runner =
      new RefPtr<SequencedTaskRunner>();
  if (main_thread_.task_execution_stack.empty())
    return *null_task_runner;
  const Task& task = main_thread_.task_execution_stack.back().task;
  return task.task_runner ? *task.task_runner : *null_task_runner;
}

void SequenceManagerImpl::SetNestingObserver(ManagerNestingObserver* observer) {
  main_thread_.nesting_observer = observer;
}

void SequenceManagerImpl::AddTaskDurationObserver(
    TaskDurationObserver* observer) {
  main_thread_.task_duration_observers.AddObserver(observer);
}

void SequenceManagerImpl::RemoveTaskDurationObserver(
    TaskDurationObserver* observer) {
  main_thread_.task_duration_observers.RemoveObserver(observer);
}

void SequenceManagerImpl::RegisterTimeDomain(TimeDomain* time_domain) {
  main_thread_.time_domains.insert(time_domain);
  time_domain->OnRegisterWithSequenceManager(this);
}

void SequenceManagerImpl::UnregisterTimeDomain(TimeDomain* time_domain) {
  main_thread_.time_domains.erase(time_domain);
}

TimeDomain* SequenceManagerImpl::GetRealTimeDomain() const {
  return main_thread_.real_time_domain.get();
}

const TickClock* SequenceManagerImpl::GetTickClock() const {
  return controller_->GetClock();
}

TimeTicks SequenceManagerImpl::NowTicks() const {
  return controller_->GetClock()->NowTicks();
}

void SequenceManagerImpl::SetDefaultTaskRunner(
    RefPtr<SingleThreadTaskRunner> task_runner) {
  controller_->SetDefaultTaskRunner(std::move(task_runner));
}

RefPtr<SingleThreadTaskRunner> SequenceManagerImpl::GetTaskRunner() {
  return controller_->GetDefaultTaskRunner();
}

void SequenceManagerImpl::SetWorkBatchSize(int work_batch_size) {
  controller_->SetWorkBatchSize(work_batch_size);
}

void SequenceManagerImpl::SetTimerSlack(TimerSlack timer_slack) {
  controller_->SetTimerSlack(timer_slack);
}

const TaskTimingSettings& SequenceManagerImpl::GetTaskTimingSettings() const {
  return task_timing_settings_;
}

void SequenceManagerImpl::SetAddQueueTimeToTasks(bool enable) {
  // Relaxed is enough because the flag publishes no other data; another thread may go on seeing
  // the old value for a moment.
  add_queue_time_to_tasks_.store(enable ? 1 : 0, std::memory_order_relaxed);
}

bool SequenceManagerImpl::GetAndClearQuiescenceBit() {
  // The bit means that a monitored task has started, so the answer is its negation. Reading clears
  // it, and two callers would therefore take the record from one another.
  bool was_quiescent = !main_thread_.quiescence_bit;
  main_thread_.quiescence_bit = false;
  return was_quiescent;
}

uint64_t SequenceManagerImpl::GetNextSequenceNumber() {
  // Returns the value before the increment. The atomic add gives concurrent callers different
  // numbers even with relaxed ordering, but it orders no other memory between them.
  return enqueue_order_counter_.fetch_add(1, std::memory_order_relaxed);
}

void SequenceManagerImpl::WillQueueTask(Task* pending_task,
                                        const char* task_queue_name) {
  controller_->WillQueueTask(pending_task, task_queue_name);
}

void SequenceManagerImpl::ScheduleWork() {
  controller_->ScheduleWork();
}

// Makes a post visible to the bound thread and wakes that thread if needed. The push comes before
// the flag is read; in the other order, the thread could clear the flag and finish its last drain
// between the two steps, and the post would wait without a wake-up.
void SequenceManagerImpl::PushIncomingTask(IncomingTaskList::Node* node) {
  // Only the post that finds the list empty may wake the thread (it drains
  // the whole list once it runs), and not while the thread holds drained
  // work: it drains once more before it sleeps. Sequentially consistent
  // with DelayTillNextTask: either this push is seen by its drain, or the
  // flag read here is already clear.
  if (incoming_tasks_.Push(node) &&
      !drained_work_pending_.load(std::memory_order_seq_cst)) {
    controller_->ScheduleWork();
  }
}

size_t SequenceManagerImpl::DrainIncomingTasks() {
  return incoming_tasks_.Drain([](TaskQueueImpl* queue, Task task) {
    queue->OnIncomingTask(std::move(task));
  });
}

// Files incoming tasks ahead of a selection. With exactly one queue and none shutting down, it
// files tasks until the queue has kTasksFiledAhead immediate ones and leaves the others in the
// incoming list for a later call. The result is nonzero when new posts were picked up.
size_t SequenceManagerImpl::DrainForSelection(LazyNow* lazy_now) {
  if (main_thread_.active_queues.size() != 1 ||
      !main_thread_.queues_to_gracefully_shutdown.empty()) {
    // Several queues: a post may be for one of higher priority, and one
    // thread's posts to queues of one priority run in posting order.
    return DrainIncomingTasks();
  }
  TaskQueueImpl* queue = *main_thread_.active_queues.begin();
  const size_t taken_before = incoming_tasks_.taken();
  const size_t filed = incoming_tasks_.DrainWhile(
      [queue] {
        // Checked against the queue's current count, so running tasks makes room for more to be
        // filed at the next selection.
        return queue->GetNumberOfFiledImmediateTasks() < kTasksFiledAhead;
      },
      [](TaskQueueImpl* task_queue, Task task) {
        task_queue->OnIncomingTask(std::move(task));
      });
  const size_t taken_after = incoming_tasks_.taken();
  // Tasks still waiting were posted before the due delayed task is moved to its work queue, so
  // they are all filed first to keep their place ahead of it. The test on taken_after comes first
  // and spares a clock read when nothing waits.
  if (taken_after != 0 && HasDueDelayedTask(lazy_now))
    return filed + DrainIncomingTasks();
  // Counts what newly arrived rather than what was filed. If 30 tasks were waiting, 10 were filed
  // and 20 remain, the result is 10 + 20 - 30 = 0; had 5 new posts come in, 25 would remain and
  // the result would be 5.
  return filed + taken_after - taken_before;
}

bool SequenceManagerImpl::HasDueDelayedTask(LazyNow* lazy_now) const {
  for (TimeDomain* time_domain : main_thread_.time_domains) {
    std::optional<TimeTicks> run_time = time_domain->NextScheduledRunTime();
    if (!run_time)
      continue;
    // Only the real-time domain shares the caller's cached reading; another domain may run on a
    // different clock and is asked for its own time.
    const TimeTicks now = time_domain == main_thread_.real_time_domain.get()
                              ? lazy_now->Now()
                              : time_domain->Now();
    // A task whose run time equals the current time is already due.
    if (*run_time <= now)
      return true;
  }
  return false;
}

// Last drain before the thread may sleep. The flag is cleared before draining: if it were cleared
// after, a post landing between the two steps would see it set, skip the wake-up and also miss the
// drain.
bool SequenceManagerImpl::DrainBeforeIdle(LazyNow* lazy_now) {
  // Sequentially consistent with PushIncomingTask: either its push is seen
  // by this drain, or its read of the flag sees it clear and it wakes us.
  drained_work_pending_.store(false, std::memory_order_seq_cst);
  const bool drained = DrainForSelection(lazy_now) != 0;
  // A post drained elsewhere since the last selection (by a queue asked
  // whether it has work) may have skipped its wake-up on the flag: its
  // queue is reloaded here, or the thread would sleep on it.
  empty_queues_to_reload_.RunActiveCallbacks();
  return drained;
}

void SequenceManagerImpl::SetNextDelayedDoWork(LazyNow* lazy_now,
                                               TimeTicks run_time) {
  controller_->SetNextDelayedDoWork(lazy_now, run_time);
}

AtomicFlagSet::AtomicFlag
SequenceManagerImpl::GetFlagToRequestReloadForEmptyQueue(TaskQueueImpl* queue) {
  // The callback holds a raw queue pointer, so the flag must be released before the queue is
  // destroyed. Once the flag is set, the next RunActiveCallbacks reloads that queue.
  return empty_queues_to_reload_.AddFlag(BindRepeating(
      &TaskQueueImpl::ReloadEmptyImmediateWorkQueue, Unretained(queue)));
}

// Queues ---------------------------------------------------------------------

RefPtr<TaskQueue> SequenceManagerImpl::CreateTaskQueue(
    const TaskQueue::Spec& spec) {
  return MakeRefCounted<TaskQueue>(CreateTaskQueueImpl(spec), GetWeakPtr());
}

// The selector and active_queues keep raw pointers while the caller owns the queue. The caller
// must therefore hand it back through UnregisterTaskQueueImpl or ShutdownTaskQueueGracefully
// instead of deleting it.
std::unique_ptr<TaskQueueImpl> SequenceManagerImpl::CreateTaskQueueImpl(
    const TaskQueue::Spec& spec) {
  TimeDomain* time_domain =
      spec.time_domain ? spec.time_domain : main_thread_.real_time_domain.get();
  auto queue = std::make_unique<TaskQueueImpl>(this, time_domain, spec);
  main_thread_.active_queues.insert(queue.get());
  main_thread_.selector.AddQueue(queue.get());
  return queue;
}

// Takes the queue out of service at once but parks the object in queues_to_delete. The running
// task may belong to this very queue, and NotifyDidProcessTask still uses the queue after the task
// returns.
void SequenceManagerImpl::UnregisterTaskQueueImpl(
    std::unique_ptr<TaskQueueImpl> queue) {
  main_thread_.selector.RemoveQueue(queue.get());
  queue->UnregisterTaskQueue();
  main_thread_.active_queues.erase(queue.get());
  // Read before the move: the right side of the assignment is evaluated first, so calling get()
  // inside the subscript could yield null.
  TaskQueueImpl* key = queue.get();
  main_thread_.queues_to_delete[key] = std::move(queue);
}

// The queue stays in the selector and in active_queues, so its remaining tasks still run.
// CleanUpQueues unregisters it once it is empty.
void SequenceManagerImpl::ShutdownTaskQueueGracefully(
    std::unique_ptr<TaskQueueImpl> queue) {
  TaskQueueImpl* key = queue.get();
  main_thread_.queues_to_gracefully_shutdown[key] = std::move(queue);
}

size_t SequenceManagerImpl::GetPendingTaskCount() const {
  size_t count = 0;
  for (TaskQueueImpl* queue : main_thread_.active_queues)
    count += queue->GetNumberOfPendingTasks();
  return count;
}

bool SequenceManagerImpl::IsIdle() {
  // Posts not yet filed are invisible to the selector, so they are drained and empty work queues
  // reloaded before it is asked.
  DrainIncomingTasks();
  empty_queues_to_reload_.RunActiveCallbacks();
  for (TaskQueueImpl* queue : main_thread_.active_queues) {
    // A cancelled task at the front would otherwise make its queue look ready.
    queue->delayed_work_queue()->RemoveAllCanceledTasksFromFront();
    queue->immediate_work_queue()->RemoveAllCanceledTasksFromFront();
  }
  // Priority holds are not considered, so a ready task that is being held back still makes the
  // manager not idle.
  return !main_thread_.selector.GetHighestPendingPriority().has_value();
}

void SequenceManagerImpl::CleanUpQueues() {
  for (auto it = main_thread_.queues_to_gracefully_shutdown.begin();
       it != main_thread_.queues_to_gracefully_shutdown.end();) {
    if (it->first->IsEmpty()) {
      // This adds to queues_to_delete, not to the map being walked, so the iterator stays valid
      // for the erase that follows.
      UnregisterTaskQueueImpl(std::move(it->second));
      it = main_thread_.queues_to_gracefully_shutdown.erase(it);
    } else {
      ++it;
    }
  }
  // Destroyed outside the map: destruction may release other handles.
  std::map<TaskQueueImpl*, std::unique_ptr<TaskQueueImpl>> to_delete;
  // A queue unregistered while these are being destroyed goes into the now empty member map and is
  // deleted by a later call.
  to_delete.swap(main_thread_.queues_to_delete);
}

// Observers and holds --------------------------------------------------------

void SequenceManagerImpl::AddTaskObserver(TaskObserver* task_observer) {
  main_thread_.task_observers.AddObserver(task_observer);
}

void SequenceManagerImpl::RemoveTaskObserver(TaskObserver* task_observer) {
  main_thread_.task_observers.RemoveObserver(task_observer);
}

std::unique_ptr<PriorityHold> SequenceManagerImpl::CreatePriorityHold(
    uint8_t priority) {
  main_thread_.priority_holds.insert(priority);
  return std::make_unique<PriorityHold>(GetWeakPtr(), priority);
}

// Wakes the thread when the limit really moves. With holds at 1 and 3, releasing 3 leaves the
// limit at 1 and no wake-up is needed; releasing 1 raises it to 3, and a waiting queue at priority
// 2 may run.
void SequenceManagerImpl::RemovePriorityHold(uint8_t priority) {
  uint8_t lowest_before = LowestHeldPriority();
  auto it = main_thread_.priority_holds.find(priority);
  DCHECK(it != main_thread_.priority_holds.end());
  // Erasing through the iterator removes a single entry, where erasing by value would drop every
  // equal one and release other holds of the same priority.
  if (it != main_thread_.priority_holds.end())
    main_thread_.priority_holds.erase(it);
  if (LowestHeldPriority() != lowest_before)
    controller_->ScheduleWork();
}

uint8_t SequenceManagerImpl::LowestHeldPriority() const {
  // The first entry is numerically smallest, hence the most urgent hold and the strictest limit.
  // The best-effort entry added at construction keeps begin() valid when no hold exists.
  return *main_thread_.priority_holds.begin();
}

// Selection ------------------------------------------------------------------

void SequenceManagerImpl::MoveReadyDelayedTasksToWorkQueues(LazyNow* lazy_now) {
  for (TimeDomain* time_domain : main_thread_.time_domains) {
    if (time_domain == main_thread_.real_time_domain.get()) {
      time_domain->MoveReadyDelayedTasksToWorkQueues(lazy_now);
    } else {
      LazyNow time_domain_lazy_now = time_domain->CreateLazyNow();
      time_domain->MoveReadyDelayedTasksToWorkQueues(&time_domain_lazy_now);
    }
  }
}

// Returns the record of the task to run, or null when nothing may run now. The caller runs the
// task and then calls DidRunTask; the record stays on the stack until then.
RunningTaskRecord* SequenceManagerImpl::SelectNextTask() {
  CHECK_EQ(memory_corruption_sentinel_, kMemoryCorruptionSentinelValue)
      << "sequence manager memory corrupted";
  LazyNow lazy_now(controller_->GetClock());
  // Only this drain raises the flag: the thread is sure to pass
  // DrainBeforeIdle before it sleeps.
  if (DrainForSelection(&lazy_now))
    drained_work_pending_.store(true, std::memory_order_relaxed);
  // Follows the drain so that work queues that ran empty pick up the tasks just filed; the
  // selector looks at work queues.
  empty_queues_to_reload_.RunActiveCallbacks();

  MoveReadyDelayedTasksToWorkQueues(&lazy_now);
  // The reclaim time is checked only if the clock was already read in this selection, so the check
  // costs no extra reading. It just marks the reclaim as due; the work waits for OnSystemIdle.
  if (lazy_now.has_value() &&
      main_thread_.next_time_to_reclaim_memory <= lazy_now.Now()) {
    main_thread_.memory_reclaim_scheduled = true;
  }

  while (true) {
    WorkQueue* work_queue = main_thread_.selector.SelectWorkQueueToService();
    if (!work_queue) {
      // Nothing to run: the thread may go idle, unless posts came in.
      if (DrainBeforeIdle(&lazy_now))
        continue;
      return nullptr;
    }
    // Removing cancelled tasks may empty the work queue or expose a different front task, so the
    // choice is made again.
    if (work_queue->RemoveAllCanceledTasksFromFront())
      continue;
    TaskQueueImpl* queue = work_queue->task_queue();
    if (!work_queue->GetFrontTask()->nestable &&
        main_thread_.nesting_depth > 0) {
      // Runs once the outermost loop resumes; the rest of the queue may
      // still run meanwhile.
      main_thread_.non_nestable_task_queue.push_back(
          {work_queue->TakeTaskFromWorkQueue(), queue,
           work_queue->queue_type()});
      continue;
    }
    // With a hold at 1, a chosen queue at priority 2 is refused because 2 > 1, and its task stays
    // in place. DelayTillNextTask applies the same limit, so the held task does not keep the
    // thread awake.
    if (queue->GetQueuePriority() > LowestHeldPriority())
      return nullptr;
    // Pushed before observers are notified, so GetTaskRunnerForCurrentTask already answers for
    // this task when they ask.
    main_thread_.task_execution_stack.emplace_back(
        work_queue->TakeTaskFromWorkQueue(), queue, queue->GetName(),
        InitialTaskTiming());
    RunningTaskRecord* record = &main_thread_.task_execution_stack.back();
    NotifyWillProcessTask(record, &lazy_now);
    return record;
  }
}

// Decides up front what will be measured. Wall time needs depth 0 and at least one duration
// observer, and thread time needs wall time too. At a rate of 0.01, a draw of 0.004 is sampled and
// one of 0.5 is not.
TaskRunTiming SequenceManagerImpl::InitialTaskTiming() {
  TaskRunTiming timing;
  timing.has_wall_time = main_thread_.nesting_depth == 0 &&
                         !main_thread_.task_duration_observers.empty();
  if (timing.has_wall_time &&
      task_timing_settings_.cpu_time_sampling_rate > 0) {
    timing.has_thread_time =
        main_thread_.uniform_distribution(main_thread_.random_generator) <
        task_timing_settings_.cpu_time_sampling_rate;
  }
  return timing;
}

void SequenceManagerImpl::NotifyWillProcessTask(RunningTaskRecord* record,
                                                LazyNow* lazy_now) {
  TaskQueueImpl* queue = record->task_queue;
  TaskRunTiming& timing = record->task_timing;
  // Set ahead of the early return below, so queues that do not notify observers still count
  // against quiescence.
  if (queue->should_monitor_quiescence())
    main_thread_.quiescence_bit = true;
  if (timing.has_wall_time) {
    timing.state = TaskRunTiming::State::kRunning;
    // Taken before the observers are called, so the time they spend falls inside the task's
    // measured span. A reading already made during selection is reused.
    timing.start_time = lazy_now->Now();
    if (timing.has_thread_time)
      timing.start_thread_time = ThreadTime::Now();
  }
  if (!queue->should_notify_observers())
    return;
  const Task& task = record->task;
  main_thread_.task_observers.ForEach(
      [&task](TaskObserver* observer) { observer->OnTaskWillRun(task); });
  queue->NotifyWillProcessTask(task);
  if (timing.has_wall_time && main_thread_.nesting_depth == 0) {
    TimeTicks start_time = timing.start_time;
    main_thread_.task_duration_observers.ForEach(
        [start_time](TaskDurationObserver* observer) {
          observer->OnTaskStarted(start_time);
        });
  }
}

void SequenceManagerImpl::NotifyDidProcessTask(RunningTaskRecord* record,
                                               LazyNow* lazy_now) {
  TaskQueueImpl* queue = record->task_queue;
  if (!queue->should_notify_observers())
    return;
  TaskRunTiming& timing = record->task_timing;
  if (timing.has_wall_time && timing.state != TaskRunTiming::State::kFinished) {
    timing.state = TaskRunTiming::State::kFinished;
    // Taken before the finishing observers are called, so their work is not charged to the task.
    timing.end_time = lazy_now->Now();
    if (timing.has_thread_time)
      timing.end_thread_time = ThreadTime::Now();
  }
  // has_wall_time was fixed at selection. If there were no duration observers then, one added by
  // the task itself is not told of this task's end.
  if (timing.has_wall_time && main_thread_.nesting_depth == 0) {
    TimeTicks start_time = timing.start_time;
    TimeTicks end_time = timing.end_time;
    main_thread_.task_duration_observers.ForEach(
        [start_time, end_time](TaskDurationObserver* observer) {
          observer->OnTaskFinished(start_time, end_time);
        });
  }
  const Task& task = record->task;
  main_thread_.task_observers.ForEach(
      [&task](TaskObserver* observer) { observer->OnTaskDidRun(task); });
  queue->NotifyDidProcessTask(task);
}

// Finishes the innermost running task. It uses a new LazyNow because the reading from selection
// predates the task.
void SequenceManagerImpl::DidRunTask() {
  DCHECK(!main_thread_.task_execution_stack.empty());
  LazyNow lazy_now(controller_->GetClock());
  NotifyDidProcessTask(&main_thread_.task_execution_stack.back(), &lazy_now);
  main_thread_.task_execution_stack.pop_back();
  // Queues are destroyed after the pop and at depth 0, since outer records and deferred
  // non-nestable tasks hold raw queue pointers while a nested loop runs.
  if (main_thread_.nesting_depth == 0)
    CleanUpQueues();
}

// Zero means a task may run now, and Max means no time domain has one coming. Otherwise the
// shortest delay wins: 30 ms in one domain and 12 ms in another give 12 ms.
TimeDelta SequenceManagerImpl::DelayTillNextTask(LazyNow* lazy_now) {
  std::optional<size_t> priority =
      main_thread_.selector.GetHighestPendingPriority();
  if (priority && *priority <= LowestHeldPriority())
    return TimeDelta();
  // The thread may sleep after this answer: posts from here on wake it, and
  // those that came before are drained now.
  DrainBeforeIdle(lazy_now);
  // Asked again because the drain may have brought in runnable work.
  priority = main_thread_.selector.GetHighestPendingPriority();
  if (priority && *priority <= LowestHeldPriority())
    return TimeDelta();

  TimeDelta delay = TimeDelta::Max();
  for (TimeDomain* time_domain : main_thread_.time_domains) {
    std::optional<TimeDelta> domain_delay =
        time_domain->DelayTillNextTask(lazy_now);
    if (domain_delay && *domain_delay < delay)
      delay = *domain_delay;
  }
  return delay;
}

bool SequenceManagerImpl::HasPendingHighResolutionTasks() {
  for (TimeDomain* time_domain : main_thread_.time_domains) {
    if (time_domain->HasPendingHighResolutionTasks())
      return true;
  }
  return false;
}

bool SequenceManagerImpl::OnSystemIdle() {
  bool have_work_to_do = false;
  bool quit_when_idle = controller_->ShouldQuitRunLoopWhenIdle();
  // The loop does not stop at the first success, so every domain gets its chance to advance.
  // Memory is reclaimed only if none of them produced work.
  for (TimeDomain* time_domain : main_thread_.time_domains) {
    if (time_domain->MaybeFastForwardToNextTask(quit_when_idle))
      have_work_to_do = true;
  }
  if (!have_work_to_do)
    MaybeReclaimMemory();
  return have_work_to_do;
}

void SequenceManagerImpl::OnTaskQueueEnabled(TaskQueueImpl* queue) {
  // Tasks may already be waiting in the queue when it is enabled, and without a wake-up a sleeping
  // thread would not look at them.
  if (queue->HasTaskToRunImmediately())
    controller_->ScheduleWork();
}

// Memory reclaim -------------------------------------------------------------

void SequenceManagerImpl::MaybeReclaimMemory() {
  if (!main_thread_.memory_reclaim_scheduled)
    return;
  ReclaimMemory();
  // Counted from the end of the reclaim, so a slow one does not shorten the pause before the next.
  main_thread_.next_time_to_reclaim_memory =
      NowTicks() + kReclaimMemoryInterval;
  main_thread_.memory_reclaim_scheduled = false;
}

void SequenceManagerImpl::ReclaimMemory() {
  IncomingTaskList::ReleaseFreeNodes();
  std::map<TimeDomain*, TimeTicks> time_domain_now;
  for (TaskQueueImpl* queue : main_thread_.active_queues)
    ReclaimMemoryFromQueue(queue, &time_domain_now);
  for (auto& pair : main_thread_.queues_to_gracefully_shutdown)
    ReclaimMemoryFromQueue(pair.first, &time_domain_now);
}

// Sweeps one queue, skipping it if it has no time domain. The map keeps one reading per domain, so
// queues sharing a domain are swept against the same time and its clock is read once per reclaim.
void SequenceManagerImpl::ReclaimMemoryFromQueue(
    TaskQueueImpl* queue,
    std::map<TimeDomain*, TimeTicks>* time_domain_now) {
  TimeDomain* time_domain = queue->GetTimeDomain();
  if (!time_domain)
    return;
  auto it = time_domain_now->find(time_domain);
  if (it == time_domain_now->end())
    it = time_domain_now->emplace(time_domain, time_domain->Now()).first;
  queue->SweepCanceledDelayedTasks(it->second);
  queue->delayed_work_queue()->RemoveAllCanceledTasksFromFront();
  queue->immediate_work_queue()->RemoveAllCanceledTasksFromFront();
}

// Nesting --------------------------------------------------------------------

void SequenceManagerImpl::OnNestedLoopBegin() {
  ++main_thread_.nesting_depth;
  if (main_thread_.nesting_observer)
    main_thread_.nesting_observer->OnNestedLoopBegin();
}

void SequenceManagerImpl::OnNestedLoopExit() {
  DCHECK_GT(main_thread_.nesting_depth, 0);
  // Going from depth 2 to 1 leaves deferred tasks where they are, because a nested loop is still
  // running.
  if (--main_thread_.nesting_depth == 0) {
    // Last first: each goes to the front of its work queue, so the earliest
    // deferred task ends up in front.
    auto& deferred = main_thread_.non_nestable_task_queue;
    // For deferred A, B, C, the loop requeues C, then B, then A, which leaves A, B, C at the front
    // of a shared work queue.
    while (!deferred.empty()) {
      TaskQueueImpl::DeferredNonNestableTask task = std::move(deferred.back());
      deferred.pop_back();
      TaskQueueImpl* queue = task.task_queue;
      queue->RequeueDeferredNonNestableTask(std::move(task));
    }
  }
  // Told after the deferred tasks are back in their queues, so the observer sees them as ordinary
  // pending work.
  if (main_thread_.nesting_observer)
    main_thread_.nesting_observer->OnNestedLoopExit();
}

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
