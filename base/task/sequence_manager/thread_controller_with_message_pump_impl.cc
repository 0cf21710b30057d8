/*
 * Turns pump callbacks into batches of tasks and turns the task source's answer into the pump's
 * next wake-up. DoWork, DoImmediateWork and DoDelayedWork share one shape: OnWorkStarted on
 * work_deduplicator_, a batch in DoWorkImpl, then a closing check that takes in posts made
 * meanwhile. task_execution_allowed_ and quit_pending_ carry state between a running task, the run
 * loops nested in it and the batch loop around it. The task source has to be set and a pump bound
 * before the pump callbacks can work.
 */
#include "base/task/sequence_manager/thread_controller_with_message_pump_impl.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/task/sequence_manager/task_counter.h"
#include "base/task/sequence_manager/task_source.h"
#include "base/threading/thread_task_runner_handle.h"
#include "base/time/tick_clock.h"

namespace base {
namespace sequence_manager {
namespace internal {

namespace {

using ShouldScheduleWork = ScheduleWorkDeduplicator::ShouldScheduleWork;
using NextTask = ScheduleWorkDeduplicator::NextTask;

// A zero or negative delay counts as immediate, so an overdue task (say -5 ms) is not taken for a
// future wake-up. TimeDelta::Max(), meaning no next task, maps to kIsDelayed.
NextTask NextTaskFor(TimeDelta delay) {
  return delay <= TimeDelta() ? NextTask::kIsImmediate : NextTask::kIsDelayed;
}

}  // namespace

// The deduplicator shares associated_thread_, which the class declares first so that it exists by
// then. The clock is kept as a raw pointer and has to outlive the controller.
ThreadControllerWithMessagePumpImpl::ThreadControllerWithMessagePumpImpl(
    const SequenceManagerSettings& settings)
    : associated_thread_(MakeRefCounted<AssociatedThreadId>()),
      work_deduplicator_(associated_thread_),
      time_source_(settings.clock) {}

ThreadControllerWithMessagePumpImpl::~ThreadControllerWithMessagePumpImpl() =
    default;

// static
std::unique_ptr<ThreadControllerWithMessagePumpImpl>
ThreadControllerWithMessagePumpImpl::CreateUnbound(
    const SequenceManagerSettings& settings) {
  return std::make_unique<ThreadControllerWithMessagePumpImpl>(settings);
}

void ThreadControllerWithMessagePumpImpl::SetWorkBatchSize(
    int work_batch_size) {
  DCHECK_GE(work_batch_size, 1);
  work_batch_size_ = work_batch_size;
}

void ThreadControllerWithMessagePumpImpl::WillQueueTask(
    PendingTask* pending_task,
    const char* /*task_queue_name*/) {
  task_annotator_.WillQueueTask("SequenceManager PostTask", pending_task);
}

// Before binding pump_ is null, so this relies on the deduplicator to withhold kScheduleImmediate
// until BindToCurrentThread, which then reports the held-back request.
void ThreadControllerWithMessagePumpImpl::ScheduleWork() {
  if (work_deduplicator_.OnWorkRequested() ==
      ShouldScheduleWork::kScheduleImmediate) {
    pump_->ScheduleWork();
  }
}

void ThreadControllerWithMessagePumpImpl::SetNextDelayedDoWork(
    LazyNow* lazy_now,
    TimeTicks run_time) {
  // Compares uncapped times. For a task 72 hours away the pump is given 24 hours, yet a repeated
  // call with the same 72-hour time still matches here and leaves the timer alone.
  if (next_delayed_do_work_ == run_time)
    return;
  next_delayed_do_work_ = run_time;
  run_time = CapAtOneDay(run_time, lazy_now);
  // While DoWork runs, it hands the next wake-up to the pump itself.
  if (work_deduplicator_.OnDelayedWorkRequested() ==
      ShouldScheduleWork::kNotNeeded) {
    return;
  }
  pump_->ScheduleDelayedWork(run_time);
}

void ThreadControllerWithMessagePumpImpl::SetTaskSource(
    TaskSource* task_source) {
  task_source_ = task_source;
}

void ThreadControllerWithMessagePumpImpl::SetTimerSlack(
    TimerSlack timer_slack) {
  DCHECK(pump_);
  pump_->SetTimerSlack(timer_slack);
}

void ThreadControllerWithMessagePumpImpl::BindToCurrentThread(
    std::unique_ptr<MessagePump> message_pump) {
  DCHECK(message_pump);
  associated_thread_->BindToCurrentThread();
  // pump_ has to be in place before the deduplicator is bound below: from then on a ScheduleWork
  // on another thread may call it.
  pump_ = std::move(message_pump);
  task_counter_ = TaskCounter::GetForCurrentThread();
  RunLoop::Delegate::BindToCurrentThread();
  {
    AutoLock hold(task_runner_lock_);
    if (task_runner_)
      InstallThreadTaskRunnerHandle();
  }
  // Answers kScheduleImmediate when work was requested before binding, so that the early request
  // still leads to a wake-up.
  if (work_deduplicator_.BindToCurrentThread() ==
      ShouldScheduleWork::kScheduleImmediate) {
    pump_->ScheduleWork();
  }
}

void ThreadControllerWithMessagePumpImpl::SetTaskExecutionAllowed(
    bool allowed) {
  if (allowed) {
    DCHECK(pump_);
    // Work may have been held back while tasks were not allowed.
    work_deduplicator_.OnWorkRequested();
    // The pump is woken whatever the deduplicator answers: while execution was off, DoWorkImpl
    // returned TimeDelta::Max() without looking at the source, so a queued task would otherwise
    // wait for some later request.
    pump_->ScheduleWork();
  } else {
    work_deduplicator_.OnWorkStarted();
  }
  task_execution_allowed_ = allowed;
}

bool ThreadControllerWithMessagePumpImpl::IsTaskExecutionAllowed() const {
  return task_execution_allowed_;
}

MessagePump* ThreadControllerWithMessagePumpImpl::GetBoundMessagePump() const {
  return pump_.get();
}

bool ThreadControllerWithMessagePumpImpl::ShouldQuitRunLoopWhenIdle() {
  if (runloop_count_ == 0)
    return false;
  return ShouldQuitWhenIdle();
}

void ThreadControllerWithMessagePumpImpl::AttachToMessagePump() {
  CHECK(false) << "no message pump of this library can be attached to";
}

bool ThreadControllerWithMessagePumpImpl::RunsTasksInCurrentSequence() {
  return associated_thread_->IsBoundToCurrentThread();
}

const TickClock* ThreadControllerWithMessagePumpImpl::GetClock() {
  return time_source_;
}

void ThreadControllerWithMessagePumpImpl::SetDefaultTaskRunner(
    RefPtr<SingleThreadTaskRunner> task_runner) {
  AutoLock hold(task_runner_lock_);
  task_runner_ = std::move(task_runner);
  if (associated_thread_->thread_id() != 0) {
    // The handle belongs to the bound thread.
    DCHECK(associated_thread_->IsBoundToCurrentThread());
    // The thread can have one handle only: the old one goes first.
    thread_task_runner_handle_.reset();
    InstallThreadTaskRunnerHandle();
  }
}

RefPtr<SingleThreadTaskRunner>
ThreadControllerWithMessagePumpImpl::GetDefaultTaskRunner() {
  AutoLock hold(task_runner_lock_);
  return task_runner_;
}

void ThreadControllerWithMessagePumpImpl::RestoreDefaultTaskRunner() {
  AutoLock hold(task_runner_lock_);
  // Only the thread's handle goes; task_runner_ stays, so GetDefaultTaskRunner still returns it.
  thread_task_runner_handle_.reset();
}

void ThreadControllerWithMessagePumpImpl::AddNestingObserver(
    RunLoop::NestingObserver* observer) {
  nesting_observer_ = observer;
  // Without a pump the controller is not the thread's run-loop delegate
  // and never sees nesting.
  if (pump_)
    RunLoop::AddNestingObserverOnCurrentThread(this);
}

void ThreadControllerWithMessagePumpImpl::RemoveNestingObserver(
    RunLoop::NestingObserver* observer) {
  DCHECK_EQ(nesting_observer_, observer);
  nesting_observer_ = nullptr;
  if (pump_)
    RunLoop::RemoveNestingObserverOnCurrentThread(this);
}

const RefPtr<AssociatedThreadId>&
ThreadControllerWithMessagePumpImpl::GetAssociatedThread() const {
  return associated_thread_;
}

void ThreadControllerWithMessagePumpImpl::BeforeWorkItem() {
  TaskCounter::Increment(task_counter_);
}

// A default NextWorkInfo (null run time) asks for another call at once, and TimeTicks::Max() says
// that nothing is scheduled. Otherwise the capped wake-up time comes with the clock reading it was
// computed from.
MessagePump::Delegate::NextWorkInfo
ThreadControllerWithMessagePumpImpl::DoWork() {
  work_deduplicator_.OnWorkStarted();
  LazyNow continuation_lazy_now(time_source_);
  bool ran_task = false;
  const TimeDelta delay = DoWorkImpl(&continuation_lazy_now, &ran_task);

  // A post after the check for more work was made also runs us again.
  if (work_deduplicator_.DidCheckForMoreWork(NextTaskFor(delay)) ==
      ShouldScheduleWork::kScheduleImmediate) {
    return NextWorkInfo();
  }
  if (delay.is_max()) {
    next_delayed_do_work_ = TimeTicks::Max();
    return NextWorkInfo{TimeTicks::Max(), TimeTicks()};
  }
  // DelayTillNextTask was given the same LazyNow, so this reading plus the delay gives back the
  // task's own run time, not one shifted by the time spent in between.
  const TimeTicks now = continuation_lazy_now.Now();
  // Stored uncapped, so that a later SetNextDelayedDoWork for the same time sees that the pump
  // already has it.
  next_delayed_do_work_ = now + delay;
  return NextWorkInfo{
      CapAtOneDay(next_delayed_do_work_, &continuation_lazy_now), now};
}

bool ThreadControllerWithMessagePumpImpl::DoImmediateWork() {
  work_deduplicator_.OnWorkStarted();
  LazyNow continuation_lazy_now(time_source_);
  bool ran_task = false;
  const TimeDelta delay = DoWorkImpl(&continuation_lazy_now, &ran_task);
  // Having run a task counts as immediate work even if the source is now empty: with two tasks and
  // a batch size of 1, the calls return true, true, false.
  const NextTask next_task =
      ran_task ? NextTask::kIsImmediate : NextTaskFor(delay);
  return work_deduplicator_.DidCheckForMoreWork(next_task) ==
         ShouldScheduleWork::kScheduleImmediate;
}

// Returns whether a task ran, not whether more is due. The out value is null both when there is no
// next task and when one is ready now; the ready case is covered by the ScheduleWork call below.
bool ThreadControllerWithMessagePumpImpl::DoDelayedWork(
    TimeTicks* next_delayed_work_time) {
  work_deduplicator_.OnWorkStarted();
  LazyNow continuation_lazy_now(time_source_);
  bool ran_task = false;
  const TimeDelta delay = DoWorkImpl(&continuation_lazy_now, &ran_task);
  if (delay.is_max() || delay <= TimeDelta()) {
    *next_delayed_work_time = TimeTicks();
  } else {
    *next_delayed_work_time = CapAtOneDay(continuation_lazy_now.Now() + delay,
                                          &continuation_lazy_now);
    next_delayed_do_work_ = *next_delayed_work_time;
  }
  if (work_deduplicator_.DidCheckForMoreWorkOnce(NextTaskFor(delay)) ==
      ShouldScheduleWork::kScheduleImmediate) {
    pump_->ScheduleWork();
  }
  return ran_task;
}

bool ThreadControllerWithMessagePumpImpl::DoIdleWork() {
  TaskCounter::Increment(task_counter_);
  if (task_source_->OnSystemIdle()) {
    // New work became ready while going idle.
    pump_->ScheduleWork();
    return false;
  }
  // Tested after OnSystemIdle, so work found while going idle still runs before a quit-when-idle
  // loop ends.
  if (ShouldQuitWhenIdle())
    Quit();
  return false;
}

TimeDelta ThreadControllerWithMessagePumpImpl::DoWorkImpl(
    LazyNow* continuation_lazy_now,
    bool* ran_task) {
  // A task is running and no nested run loop allowed tasks.
  if (!task_execution_allowed_)
    return TimeDelta::Max();

  for (int i = 0; i < work_batch_size_; ++i) {
    RunningTaskRecord* task = task_source_->SelectNextTask();
    if (!task)
      break;
    // A nested pump inside this task runs no task unless a nested run loop
    // allows it (Run).
    task_execution_allowed_ = false;
    TaskCounter::Increment(task_counter_);
    task_annotator_.RunTask("SequenceManager RunTask", &task->task);
    *ran_task = true;
    task_execution_allowed_ = true;
    // Comes before the quit check, so that a task that quits is still reported to the source as
    // finished.
    task_source_->DidRunTask();
    if (quit_pending_)
      return TimeDelta::Max();
  }
  if (quit_pending_)
    return TimeDelta::Max();

  // Has to precede DelayTillNextTask. A post landing while the source computes its answer is then
  // noticed by DidCheckForMoreWork, which asks for another run even if the answer was, say, 10 s.
  // In the other order that post could be missed.
  work_deduplicator_.WillCheckForMoreWork();
  return task_source_->DelayTillNextTask(continuation_lazy_now);
}

// Reentrant: a task run by DoWorkImpl can start a nested loop, which arrives here with
// task_execution_allowed_ false. If that loop may not run application tasks, the flag stays false
// and its DoWorkImpl returns TimeDelta::Max() at once.
void ThreadControllerWithMessagePumpImpl::Run(bool application_tasks_allowed,
                                              TimeDelta /*timeout*/) {
  quit_pending_ = false;
  ++runloop_count_;
  if (application_tasks_allowed && !task_execution_allowed_) {
    // A nested run loop inside a task that may run application tasks.
    task_execution_allowed_ = true;
    pump_->Run(this);
    // The task that started the nested loop is still running, so its ban on further tasks comes
    // back.
    task_execution_allowed_ = false;
  } else {
    pump_->Run(this);
  }
  --runloop_count_;
  // Clears the nested loop's quit. The outer DoWorkImpl, still inside RunTask, would otherwise
  // take it for its own and end its batch.
  quit_pending_ = false;
}

void ThreadControllerWithMessagePumpImpl::Quit() {
  // The flag stops the batch in DoWorkImpl, while pump_->Quit() ends the pump's own loop.
  quit_pending_ = true;
  pump_->Quit();
}

void ThreadControllerWithMessagePumpImpl::EnsureWorkScheduled() {
  if (work_deduplicator_.OnWorkRequested() ==
      ShouldScheduleWork::kScheduleImmediate) {
    pump_->ScheduleWork();
  }
}

void ThreadControllerWithMessagePumpImpl::OnNestedLoopBegin() {
  if (nesting_observer_)
    nesting_observer_->OnNestedLoopBegin();
}

void ThreadControllerWithMessagePumpImpl::OnNestedLoopExit() {
  if (nesting_observer_)
    nesting_observer_->OnNestedLoopExit();
}

// static
TimeTicks ThreadControllerWithMessagePumpImpl::CapAtOneDay(TimeTicks time,
                                                           LazyNow* lazy_now) {
  return std::min(time, lazy_now->Now() + kMaxDelayedWakeUp);
}

// An existing handle has to be reset first, because the assignment builds the new handle before it
// destroys the old one.
void ThreadControllerWithMessagePumpImpl::InstallThreadTaskRunnerHandle() {
  thread_task_runner_handle_ =
      std::make_unique<ThreadTaskRunnerHandle>(task_runner_);
}

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
