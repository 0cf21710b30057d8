/*
 * Implements a queue's storage and the way tasks travel through it. An immediate post goes into
 * the manager's shared incoming list and is filed on the queue's thread into the immediate
 * incoming queue, which later refills the immediate work queue. A delayed task waits in a heap
 * ordered by run time, moves to the delayed work queue when due, and reaches the heap through an
 * immediate hop if posted from another thread. Posts enter through a guard that unregistering
 * closes and waits on before it takes the queue apart.
 */
#include "base/task/sequence_manager/task_queue_impl.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/task/sequence_manager/incoming_task_list.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_observer.h"
#include "base/threading/platform_thread.h"

namespace base {
namespace sequence_manager {
namespace internal {

namespace {

// The queue's own thread record: the manager's, or, without a manager, a
// fresh one bound at once to the creating thread.
RefPtr<AssociatedThreadId> AssociatedThreadFor(
    SequenceManagerImpl* sequence_manager) {
  if (sequence_manager)
    return sequence_manager->associated_thread();
  auto associated_thread = MakeRefCounted<AssociatedThreadId>();
  associated_thread->BindToCurrentThread();
  return associated_thread;
}

}  // namespace

// TaskRunner -----------------------------------------------------------------

TaskQueueImpl::TaskRunner::TaskRunner(
    RefPtr<GuardedTaskPoster> task_poster,
    RefPtr<AssociatedThreadId> associated_thread,
    uint8_t task_type,
    const RefPtr<SequencedTaskRunner>* queue_reference)
    : task_poster_(std::move(task_poster)),
      associated_thread_(std::move(associated_thread)),
      task_type_(task_type),
      queue_reference_(queue_reference) {}

TaskQueueImpl::TaskRunner::~TaskRunner() = default;

bool TaskQueueImpl::TaskRunner::PostDelayedTask(const Location& from_here,
                                                OnceClosure task,
                                                TimeDelta delay) {
  // The task carries a pointer to the queue's stored runner reference, not a counted reference of
  // its own, so a post does not touch the runner's reference count.
  return task_poster_->PostTask(PostedTask(queue_reference_, std::move(task),
                                           from_here, delay,
                                           /*nestable=*/true, task_type_));
}

bool TaskQueueImpl::TaskRunner::PostNonNestableDelayedTask(
    const Location& from_here,
    OnceClosure task,
    TimeDelta delay) {
  return task_poster_->PostTask(PostedTask(queue_reference_, std::move(task),
                                           from_here, delay,
                                           /*nestable=*/false, task_type_));
}

bool TaskQueueImpl::TaskRunner::RunsTasksInCurrentSequence() const {
  // Compares threads, not queues: it is also true while a task of another queue runs on the same
  // thread.
  return associated_thread_->IsBoundToCurrentThread();
}

// NullTaskRunner -------------------------------------------------------------

NullTaskRunner::NullTaskRunner()
    : creating_thread_(PlatformThread::CurrentId()) {}

NullTaskRunner::~NullTaskRunner() = default;

bool NullTaskRunner::PostDelayedTask(const Location& /*from_here*/,
                                     OnceClosure /*task*/,
                                     TimeDelta /*delay*/) {
  return false;
}

bool NullTaskRunner::PostNonNestableDelayedTask(const Location& /*from_here*/,
                                                OnceClosure /*task*/,
                                                TimeDelta /*delay*/) {
  return false;
}

bool NullTaskRunner::RunsTasksInCurrentSequence() const {
  return PlatformThread::CurrentId() == creating_thread_;
}

// GuardedTaskPoster ----------------------------------------------------------

bool TaskQueueImpl::GuardedTaskPoster::PostTask(PostedTask task) {
  // The token is held until this function returns, and shutdown waits for outstanding tokens, so
  // |outer_| stays usable for the whole post. If no token is given, |task| is destroyed here
  // without running.
  OperationsController::OperationToken token =
      operations_controller_.TryBeginOperation();
  if (!token)
    return false;
  outer_->PostTask(std::move(task));
  return true;
}

// DelayedIncomingQueue -------------------------------------------------------

TaskQueueImpl::DelayedIncomingQueue::DelayedIncomingQueue() = default;

TaskQueueImpl::DelayedIncomingQueue::DelayedIncomingQueue(
    DelayedIncomingQueue&& other) noexcept
    : tasks_(std::move(other.tasks_)),
      pending_high_res_tasks_(std::exchange(other.pending_high_res_tasks_, 0)) {
  // The count goes to 0 with the exchange above, so the source must be empty too, whatever the
  // move left in it.
  other.tasks_.clear();
}

TaskQueueImpl::DelayedIncomingQueue&
TaskQueueImpl::DelayedIncomingQueue::operator=(
    DelayedIncomingQueue&& other) noexcept {
  tasks_ = std::move(other.tasks_);
  other.tasks_.clear();
  pending_high_res_tasks_ = std::exchange(other.pending_high_res_tasks_, 0);
  return *this;
}

TaskQueueImpl::DelayedIncomingQueue::~DelayedIncomingQueue() = default;

// static
bool TaskQueueImpl::DelayedIncomingQueue::RunsAfter(const Task& a,
                                                    const Task& b) {
  // The standard heap functions keep the greatest element at the front, so the comparison is
  // reversed to put the earliest task there. With (run time, sequence) pairs (5, 1), (3, 7) and
  // (3, 2), the front is (3, 2), then (3, 7), then (5, 1).
  if (a.delayed_run_time != b.delayed_run_time)
    return a.delayed_run_time > b.delayed_run_time;
  return a.sequence_num > b.sequence_num;
}

void TaskQueueImpl::DelayedIncomingQueue::push(Task task) {
  // The count must change with every insertion and removal, since it decides the wake-up
  // resolution for the whole heap.
  if (task.is_high_res)
    ++pending_high_res_tasks_;
  tasks_.push_back(std::move(task));
  std::push_heap(tasks_.begin(), tasks_.end(), &RunsAfter);
}

Task TaskQueueImpl::DelayedIncomingQueue::TakeTop() {
  DCHECK(!empty());
  // This moves the front task to the back and restores the heap among the others, so the task can
  // be moved out and the vacated slot popped.
  std::pop_heap(tasks_.begin(), tasks_.end(), &RunsAfter);
  Task task = std::move(tasks_.back());
  tasks_.pop_back();
  if (task.is_high_res)
    --pending_high_res_tasks_;
  return task;
}

// Removes cancelled tasks wherever they sit in the heap, filling each gap with the last task. |i|
// stays put after a removal so that the task moved in is tested as well: in [A, x, B, C] with x
// cancelled, C lands at index 1 and is looked at next. Returns whether something was removed.
bool TaskQueueImpl::DelayedIncomingQueue::SweepCancelledTasks() {
  bool removed = false;
  size_t i = 0;
  while (i < tasks_.size()) {
    if (!tasks_[i].IsCancelled()) {
      ++i;
      continue;
    }
    if (tasks_[i].is_high_res)
      --pending_high_res_tasks_;
    // Taken out before the closure dies, which may run arbitrary code.
    Task cancelled = std::move(tasks_[i]);
    // When the cancelled task is the last one there is no gap to fill, and the move would assign
    // the slot to itself.
    if (i + 1 != tasks_.size())
      tasks_[i] = std::move(tasks_.back());
    tasks_.pop_back();
    removed = true;
  }
  // Filling gaps from the back breaks the heap order, so it is rebuilt once after the loop. Until
  // then top() and push() must not be relied on.
  if (removed)
    std::make_heap(tasks_.begin(), tasks_.end(), &RunsAfter);
  return removed;
}

// AnyThread / MainThreadOnly -------------------------------------------------

TaskQueueImpl::AnyThread::AnyThread(TimeDomain* time_domain)
    : time_domain(time_domain) {}

TaskQueueImpl::AnyThread::~AnyThread() = default;

TaskQueueImpl::MainThreadOnly::MainThreadOnly(TaskQueueImpl* task_queue,
                                              TimeDomain* time_domain)
    : time_domain(time_domain),
      delayed_work_queue(
          std::make_unique<WorkQueue>(task_queue,
                                      "delayed",
                                      WorkQueue::QueueType::kDelayed)),
      immediate_work_queue(
          std::make_unique<WorkQueue>(task_queue,
                                      "immediate",
                                      WorkQueue::QueueType::kImmediate)) {}

TaskQueueImpl::MainThreadOnly::~MainThreadOnly() = default;

// TaskQueueImpl --------------------------------------------------------------

TaskQueueImpl::TaskQueueImpl(SequenceManagerImpl* sequence_manager,
                             TimeDomain* time_domain,
                             const TaskQueue::Spec& spec)
    : name_(spec.name),
      sequence_manager_(sequence_manager),
      associated_thread_(AssociatedThreadFor(sequence_manager)),
      task_poster_(MakeRefCounted<GuardedTaskPoster>(this)),
      any_thread_(time_domain),
      main_thread_(this, time_domain),
      should_monitor_quiescence_(spec.should_monitor_quiescence),
      should_notify_observers_(spec.should_notify_observers),
      stamp_immediate_tasks_(spec.stamp_immediate_tasks) {
  // Without a manager the poster is not opened, so posts through the runners return false and
  // PostTask, which uses the manager unchecked, is not reached. Opening it comes last, when the
  // members a post reads are set up.
  if (sequence_manager_) {
    empty_queues_to_reload_handle_ =
        sequence_manager_->GetFlagToRequestReloadForEmptyQueue(this);
    task_poster_->StartAcceptingOperations();
  }
}

TaskQueueImpl::~TaskQueueImpl() {
  // A queue destroyed without being unregistered (one made without a
  // manager) still must not be entered by a post in flight.
  task_poster_->ShutdownAndWaitForZeroOperations();
  // The work queues must have left their heap sets before this point, because a set that still
  // listed one would be left pointing at a destroyed queue.
  DCHECK(!main_thread_.delayed_work_queue ||
         !main_thread_.delayed_work_queue->heap_set());
  DCHECK(!main_thread_.immediate_work_queue ||
         !main_thread_.immediate_work_queue->heap_set());
  DCHECK_EQ(main_thread_.heap_handle, kInvalidHeapHandle);
}

RefPtr<SingleThreadTaskRunner> TaskQueueImpl::CreateTaskRunner(
    uint8_t task_type) const {
  // The list of runners changes even in this const method. Searching and adding under one lock
  // keeps two callers from creating separate runners for the same task type.
  AutoLock lock(any_thread_lock_);
  for (const std::unique_ptr<RunnerEntry>& entry : runners_) {
    if (entry->task_type == task_type)
      return RefPtr<SingleThreadTaskRunner>(
          static_cast<TaskRunner*>(entry->runner.get()));
  }
  // The entry does not move (it is held by pointer), so the runner can
  // point its tasks at the reference the entry holds.
  runners_.push_back(std::make_unique<RunnerEntry>());
  RunnerEntry* entry = runners_.back().get();
  entry->task_type = task_type;
  auto runner = MakeRefCounted<TaskRunner>(task_poster_, associated_thread_,
                                           task_type, &entry->runner);
  // The runner was given the address of this field while it was still empty. It is filled before
  // the runner is handed out, so a posted task finds a valid reference there.
  entry->runner = runner;
  return runner;
}

void TaskQueueImpl::PostTask(PostedTask task) {
  // Only a delay of exactly zero takes the immediate path. A negative delay is treated as a
  // delayed task whose run time has already passed.
  if (task.delay.is_zero()) {
    PostImmediateTaskImpl(std::move(task));
  } else {
    // A post made on the queue's own thread can go straight into the heap. One from elsewhere must
    // not touch main-thread state and has to hop.
    PostDelayedTaskImpl(std::move(task),
                        !associated_thread_->IsBoundToCurrentThread());
  }
}

void TaskQueueImpl::PostImmediateTaskImpl(PostedTask task) {
  CHECK(!task.callback.is_null()) << "posted a null closure";
  // Copied now because |task| is moved away before the observer is told.
  const Location posted_from = task.posted_from;
  const bool add_queue_time = sequence_manager_->add_queue_time_to_tasks();
  // The clock is read only if the queue time or the stamp needs it; otherwise |now| stays null and
  // is not used.
  TimeTicks now;
  if (add_queue_time || stamp_immediate_tasks_) {
    // No post is in flight when unregistering clears the time domain.
    now = any_thread_.time_domain->Now();
  }
  if (add_queue_time)
    task.queue_time = now;
  // The sequence number (and enqueue order) is given when the manager's
  // thread drains the incoming list, so the numbers follow the list order.
  Task pending_task(
      std::move(task),
      stamp_immediate_tasks_ || add_queue_time ? now : TimeTicks(),
      /*sequence_number=*/0);
  // The annotator links the task to the one running on this thread.
  sequence_manager_->WillQueueTask(&pending_task, name_);
  // After this push the queue's thread may run and destroy the task at once, so nothing below may
  // refer to it. The queue itself stays valid because the caller still holds the poster's token.
  sequence_manager_->PushIncomingTask(
      IncomingTaskList::NewNode(this, std::move(pending_task)));
  // After the push: an observer that counts posts and runs may then count
  // a run first (a count below the truth for a moment), but never a post
  // that a recount on the queue's thread could not yet see.
  NotifyTaskPostedFromAnyThread(posted_from, TimeDelta());
}

void TaskQueueImpl::NotifyTaskPostedFromAnyThread(const Location& posted_from,
                                                  TimeDelta delay) {
  any_thread_observer_.Notify([&](QueueObserver* observer) {
    observer->OnTaskPosted(posted_from, delay);
  });
}

void TaskQueueImpl::OnIncomingTask(Task task) {
  if (!main_thread_.immediate_work_queue)
    return;  // Unregistered: the task dies with the others.
  // Numbers are drawn in the order the list is drained, and one number serves both as sequence
  // number and as enqueue order. If A and B are filed in that order and the next numbers are 7 and
  // 8, A gets 7 and B gets 8.
  const uint64_t sequence_number = sequence_manager_->GetNextSequenceNumber();
  task.sequence_num = static_cast<int>(sequence_number);
  task.enqueue_order = sequence_number;
  // The reload flag is raised when the first task arrives and the work queue is dry. A second task
  // finds the list non-empty and leaves the flag alone; if the work queue still has tasks, the
  // list waits until that queue runs dry.
  const bool was_empty = main_thread_.immediate_incoming_queue.empty();
  main_thread_.immediate_incoming_queue.push_back(std::move(task));
  if (was_empty && main_thread_.immediate_work_queue->Empty())
    empty_queues_to_reload_handle_.SetActive(true);
}

void TaskQueueImpl::PostDelayedTaskImpl(PostedTask task, bool cross_thread) {
  CHECK(!task.callback.is_null()) << "posted a null closure";
  // Taken at posting time, before a possible hop, so it can break ties between tasks with equal
  // run times.
  uint64_t sequence_number = sequence_manager_->GetNextSequenceNumber();
  TimeTicks now;
  if (cross_thread) {
    // Off the queue's thread, the time domain and the observer must be reached through their
    // any-thread copies. The branch below may use the main-thread ones directly.
    now = any_thread_.time_domain->Now();
    NotifyTaskPostedFromAnyThread(task.posted_from, task.delay);
  } else {
    now = main_thread_.time_domain->Now();
    if (main_thread_.observer)
      main_thread_.observer->OnTaskPosted(task.posted_from, task.delay);
  }
  // The delay counts from the post, not from the hop's arrival: posted at 100 ms with a delay of
  // 20 ms, the task is due at 120 ms however long the hop takes.
  TimeTicks delayed_run_time = now + task.delay;
  if (sequence_manager_->add_queue_time_to_tasks())
    task.queue_time = now;
  Task pending_task(std::move(task), delayed_run_time, sequence_number);

  if (!cross_thread) {
    PushOntoDelayedIncomingQueueFromMainThread(std::move(pending_task), now,
                                               /*notify=*/true);
    return;
  }
  // The delayed heap belongs to the queue's thread: hop there with an
  // immediate task that files the delayed one.
  sequence_manager_->WillQueueTask(&pending_task, name_);
  // Both values are read out before the move into the bound closure, since the order in which call
  // arguments are evaluated gives no guarantee that they would be read first.
  uint8_t task_type = pending_task.task_type;
  const RefPtr<SequencedTaskRunner>* task_runner = pending_task.task_runner;
  // The hop is an immediate post in its own right, so an observer hears of it too, with a zero
  // delay. Unretained suits it because the hop waits in this same queue and is dropped with the
  // queue's other tasks on unregistering.
  PostImmediateTaskImpl(
      PostedTask(task_runner,
                 BindOnce(&TaskQueueImpl::ScheduleDelayedWorkTask,
                          Unretained(this), std::move(pending_task)),
                 FROM_HERE, TimeDelta(), /*nestable=*/false, task_type));
}

void TaskQueueImpl::PushOntoDelayedIncomingQueueFromMainThread(
    Task pending_task,
    TimeTicks now,
    bool notify) {
  // False for a task that arrived by a hop and was announced when it was posted.
  if (notify)
    sequence_manager_->WillQueueTask(&pending_task, name_);
  main_thread_.delayed_incoming_queue.push(std::move(pending_task));
  LazyNow lazy_now(now);
  UpdateDelayedWakeUp(&lazy_now);
}

void TaskQueueImpl::ScheduleDelayedWorkTask(Task pending_task) {
  DCHECK(associated_thread_->IsBoundToCurrentThread());
  TimeTicks now = main_thread_.time_domain->Now();
  // Continuing with a task due at 120 ms: a hop that runs at 110 files it for 120, while one that
  // runs at 130 changes its run time to 130, behind a waiting task due at 125.
  if (now < pending_task.delayed_run_time) {
    PushOntoDelayedIncomingQueueFromMainThread(std::move(pending_task), now,
                                               /*notify=*/false);
    return;
  }
  // Already due: file it at the hop's time so it ranks behind the due tasks
  // with earlier run times, and make it ready at once.
  pending_task.delayed_run_time = now;
  main_thread_.delayed_incoming_queue.push(std::move(pending_task));
  LazyNow lazy_now(now);
  MoveReadyDelayedTasksToWorkQueue(&lazy_now);
}

// Moves due tasks from the heap to the delayed work queue, earliest first, and then updates the
// wake-up for what remains. The queue must still be registered, as the work queue is used without
// a null check.
void TaskQueueImpl::MoveReadyDelayedTasksToWorkQueue(LazyNow* lazy_now) {
  WorkQueue::TaskPusher pusher =
      main_thread_.delayed_work_queue->CreateBatchPusher();
  DelayedIncomingQueue& delayed = main_thread_.delayed_incoming_queue;
  while (!delayed.empty()) {
    // A cancelled task at the top is discarded even if it is not due, so that it cannot set the
    // next wake-up. Those deeper in the heap stay until they surface or are swept.
    if (delayed.top().IsCancelled()) {
      Task cancelled = delayed.TakeTop();
      continue;
    }
    // The top has the earliest run time, so the first task that is not due ends the loop. At time
    // 50, with tasks due at 30, 50 and 70, the first two move and the third stays.
    if (lazy_now->Now() < delayed.top().delayed_run_time)
      break;
    Task ready = delayed.TakeTop();
    // The new number marks when the task became ready, which is what ranks it against immediate
    // tasks. The sequence number from the post is left unchanged.
    ready.enqueue_order = sequence_manager_->GetNextSequenceNumber();
    pusher.Push(std::move(ready));
  }
  UpdateDelayedWakeUp(lazy_now);
}

void TaskQueueImpl::UpdateDelayedWakeUp(LazyNow* lazy_now) {
  std::optional<DelayedWakeUp> wake_up;
  const DelayedIncomingQueue& delayed = main_thread_.delayed_incoming_queue;
  if (!delayed.empty())
    wake_up = DelayedWakeUp{delayed.top().delayed_run_time,
                            delayed.top().sequence_num};
  // Adding a task behind the current top changes neither run time nor sequence number, so the
  // observer and the time domain are not called.
  if (wake_up == main_thread_.scheduled_wake_up)
    return;
  main_thread_.scheduled_wake_up = wake_up;
  // A queue with immediate work will run anyway, so a delayed wake-up is not reported then.
  // HasNoImmediateWork comes last in the condition because it may drain the manager's list.
  if (wake_up && main_thread_.observer && HasNoImmediateWork())
    main_thread_.observer->OnNextWakeUpChanged(wake_up->time);
  // One high-resolution task anywhere in the heap selects high resolution, even if the top task
  // does not ask for it.
  WakeUpResolution resolution = delayed.has_pending_high_resolution_tasks()
                                    ? WakeUpResolution::kHigh
                                    : WakeUpResolution::kLow;
  if (main_thread_.time_domain) {
    main_thread_.time_domain->SetNextWakeUpForQueue(this, wake_up, resolution,
                                                    lazy_now);
  }
}

void TaskQueueImpl::SweepCanceledDelayedTasks(TimeTicks now) {
  if (main_thread_.delayed_incoming_queue.empty())
    return;
  main_thread_.delayed_incoming_queue.SweepCancelledTasks();
  main_thread_.delayed_work_queue->MaybeShrinkQueue();
  main_thread_.immediate_work_queue->MaybeShrinkQueue();
  main_thread_.immediate_incoming_queue.MaybeShrinkQueue();
  LazyNow lazy_now(now);
  // Sweeping may have removed the top. If a cancelled task due at 30 was in front of one due at
  // 80, the wake-up moves to 80; an emptied heap leaves no wake-up.
  UpdateDelayedWakeUp(&lazy_now);
}

bool TaskQueueImpl::HasNoImmediateWork() const {
  // Unlike IsEmpty, this does not check for missing work queues, so it must not be called after
  // unregistering.
  if (!main_thread_.delayed_work_queue->Empty() ||
      !main_thread_.immediate_work_queue->Empty()) {
    return false;
  }
  // Posts may still be waiting in the manager's list, so they are filed before the incoming queue
  // is judged empty. The cheaper checks above avoid this when they already settle the answer.
  DrainManagerIncomingTasks();
  return main_thread_.immediate_incoming_queue.empty();
}

void TaskQueueImpl::DrainManagerIncomingTasks() const {
  if (sequence_manager_)
    sequence_manager_->DrainIncomingTasks();
}

void TaskQueueImpl::TakeImmediateIncomingQueueTasks(RingChainDeque<Task>* out) {
  // The swap hands the old contents of |out| to the incoming queue, so tasks left in it would be
  // queued again.
  DCHECK(out->empty());
  out->swap(main_thread_.immediate_incoming_queue);
  main_thread_.immediate_incoming_queue.MaybeShrinkQueue();
}

void TaskQueueImpl::ReloadEmptyImmediateWorkQueue() {
  main_thread_.immediate_work_queue->ReloadEmptyImmediateQueue();
  // A null time tells the observer that the queue now has immediate work.
  if (main_thread_.observer)
    main_thread_.observer->OnNextWakeUpChanged(TimeTicks());
}

void TaskQueueImpl::RequeueDeferredNonNestableTask(
    DeferredNonNestableTask task) {
  if (!main_thread_.delayed_work_queue) {
    // Unregistered while the task waited; it is dropped like the queue's
    // other tasks.
    return;
  }
  // The task goes back to the front of the work queue it came from, ahead of tasks queued behind
  // it while it was deferred.
  if (task.work_queue_type == WorkQueue::QueueType::kDelayed) {
    main_thread_.delayed_work_queue->PushToFront(std::move(task.task));
    return;
  }
  WorkQueue* immediate = main_thread_.immediate_work_queue.get();
  if (!immediate->Empty()) {
    immediate->PushToFront(std::move(task.task));
    return;
  }
  // The reload flag would swap the incoming list into a queue that is no
  // longer empty: lower it; the list follows once this queue runs dry.
  empty_queues_to_reload_handle_.SetActive(false);
  immediate->PushToFront(std::move(task.task));
}

// An unregistered queue counts as empty. Cancelled tasks still held in a container make it
// non-empty until they are removed.
bool TaskQueueImpl::IsEmpty() const {
  if (!main_thread_.delayed_work_queue)
    return true;
  if (!main_thread_.delayed_work_queue->Empty() ||
      !main_thread_.immediate_work_queue->Empty() ||
      !main_thread_.delayed_incoming_queue.empty()) {
    return false;
  }
  DrainManagerIncomingTasks();
  return main_thread_.immediate_incoming_queue.empty();
}

size_t TaskQueueImpl::GetNumberOfPendingTasks() const {
  if (!main_thread_.delayed_work_queue)
    return 0;
  DrainManagerIncomingTasks();
  // Each waiting task sits in one of these four containers: with 2, 1, 3 and 4 tasks in them the
  // result is 10. A cross-thread delayed post is counted as its hop first and as a heap entry
  // afterwards.
  return main_thread_.immediate_work_queue->Size() +
         main_thread_.delayed_work_queue->Size() +
         main_thread_.delayed_incoming_queue.size() +
         main_thread_.immediate_incoming_queue.size();
}

bool TaskQueueImpl::HasTaskToRunImmediately() const {
  if (!main_thread_.delayed_work_queue)
    return false;
  if (!main_thread_.delayed_work_queue->Empty() ||
      !main_thread_.immediate_work_queue->Empty()) {
    return true;
  }
  // A due task may still be in the heap because nothing has moved it yet. Looking at the top is
  // enough, since no other task there is due earlier.
  if (!main_thread_.delayed_incoming_queue.empty() &&
      main_thread_.delayed_incoming_queue.top().delayed_run_time <=
          main_thread_.time_domain->Now()) {
    return true;
  }
  DrainManagerIncomingTasks();
  return !main_thread_.immediate_incoming_queue.empty();
}

size_t TaskQueueImpl::GetNumberOfFiledImmediateTasks() const {
  if (!main_thread_.immediate_work_queue)
    return 0;
  // The manager's list is not drained here, so posts still waiting in it are left out, unlike in
  // GetNumberOfPendingTasks.
  return main_thread_.immediate_work_queue->Size() +
         main_thread_.immediate_incoming_queue.size();
}

size_t TaskQueueImpl::GetQueuePriority() const {
  return main_thread_.immediate_work_queue
             ? main_thread_.immediate_work_queue->set_index()
             : static_cast<size_t>(TaskQueue::kNormalPriority);
}

void TaskQueueImpl::SetObserver(QueueObserver* observer) {
  // The queue's thread uses this plain copy without locking, while posts from other threads go
  // through the guarded one below. Both must be changed together.
  main_thread_.observer = observer;
  any_thread_observer_.Set(observer);
}

void TaskQueueImpl::AddTaskObserver(TaskObserver* task_observer) {
  main_thread_.task_observers.AddObserver(task_observer);
}

void TaskQueueImpl::RemoveTaskObserver(TaskObserver* task_observer) {
  main_thread_.task_observers.RemoveObserver(task_observer);
}

void TaskQueueImpl::NotifyWillProcessTask(const Task& task) {
  main_thread_.task_observers.ForEach(
      [&task](TaskObserver* observer) { observer->OnTaskWillRun(task); });
}

void TaskQueueImpl::NotifyDidProcessTask(const Task& task) {
  main_thread_.task_observers.ForEach(
      [&task](TaskObserver* observer) { observer->OnTaskDidRun(task); });
}

bool TaskQueueImpl::IsUnregistered() const {
  AutoLock lock(any_thread_lock_);
  return any_thread_.unregistered;
}

void TaskQueueImpl::StopAcceptingTasks() {
  // Closes the poster but leaves the accepted tasks in place. Calling this from inside a post,
  // such as from OnTaskPosted, would wait for the token that post itself holds.
  task_poster_->ShutdownAndWaitForZeroOperations();
}

void TaskQueueImpl::UnregisterTaskQueue() {
  // Posts already inside PostTask finish first; later ones are refused.
  task_poster_->ShutdownAndWaitForZeroOperations();

  // Posts that landed wait in the manager's list: file them here, so that
  // they die with the queue's other tasks.
  DrainManagerIncomingTasks();

  // Everything is moved to locals before any task dies: a task may hold the
  // last reference to this queue's handle, and its closure may post.
  RingChainDeque<Task> immediate_incoming_queue;
  immediate_incoming_queue.swap(main_thread_.immediate_incoming_queue);
  {
    // Written under the lock because IsUnregistered reads the flag under it.
    AutoLock lock(any_thread_lock_);
    any_thread_.unregistered = true;
    any_thread_.time_domain = nullptr;
  }
  any_thread_observer_.Set(nullptr);
  // The time domain is told while the queue still has its pointer to it; clearing the pointer
  // afterwards keeps later wake-up updates from reaching the domain.
  if (main_thread_.time_domain)
    main_thread_.time_domain->UnregisterQueue(this);
  main_thread_.time_domain = nullptr;
  main_thread_.observer = nullptr;
  // Given up before the work queues go, so that no reload is requested for a queue that has none.
  empty_queues_to_reload_handle_.ReleaseAtomicFlag();
  DelayedIncomingQueue delayed_incoming_queue =
      std::move(main_thread_.delayed_incoming_queue);
  // Moving out of the pointers leaves them null, which is how OnIncomingTask, IsEmpty and the
  // other checks recognize an unregistered queue. The locals are destroyed on return, in reverse
  // order of declaration, when the members are already in their final state.
  std::unique_ptr<WorkQueue> delayed_work_queue =
      std::move(main_thread_.delayed_work_queue);
  std::unique_ptr<WorkQueue> immediate_work_queue =
      std::move(main_thread_.immediate_work_queue);
}

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
