/*
 * Stands in for a pump-driven controller: requests from the manager are counted or stored, and
 * tasks run only when a test calls one of the run methods. Each of those goes through RunNextTask,
 * which selects a task from the source, runs it through the annotator and then retires it.
 * FastForwardBy alternates such runs with jumps of the manual clock. A task source must be set
 * before any of this.
 */
#include "base/task/sequence_manager/test/test_thread_controller.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/message_loop/message_pump.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/task/sequence_manager/task_source.h"
#include "base/task/sequence_manager/test/manual_tick_clock.h"

namespace base {
namespace sequence_manager {
namespace internal {

// Leaves manual_clock_ null, so FastForwardBy fails its CHECK on a controller made this way.
TestThreadController::TestThreadController(const TickClock* clock)
    : clock_(clock),
      manual_clock_(nullptr),
      associated_thread_(MakeRefCounted<AssociatedThreadId>()),
      work_requested_(WaitableEvent::ResetPolicy::AUTOMATIC,
                      WaitableEvent::InitialState::NOT_SIGNALED) {}

TestThreadController::TestThreadController(ManualTickClock* clock)
    : clock_(clock),
      manual_clock_(clock),
      associated_thread_(MakeRefCounted<AssociatedThreadId>()),
      work_requested_(WaitableEvent::ResetPolicy::AUTOMATIC,
                      WaitableEvent::InitialState::NOT_SIGNALED) {}

TestThreadController::~TestThreadController() = default;

void TestThreadController::SetWorkBatchSize(int work_batch_size) {
  work_batch_size_ = work_batch_size;
}

void TestThreadController::WillQueueTask(PendingTask* pending_task,
                                         const char* /*task_queue_name*/) {
  will_queue_task_count_.fetch_add(1, std::memory_order_relaxed);
  task_annotator_.WillQueueTask("SequenceManager PostTask", pending_task);
}

void TestThreadController::ScheduleWork() {
  schedule_work_count_.fetch_add(1, std::memory_order_relaxed);
  // The event resets automatically and holds one signal: three calls before a wait raise the count
  // by 3 but release a single WaitForWork.
  work_requested_.Signal();
}

void TestThreadController::SetNextDelayedDoWork(LazyNow* /*lazy_now*/,
                                                TimeTicks run_time) {
  // No timer is armed; a test moves the clock itself and reads these values back.
  ++set_next_delayed_do_work_count_;
  last_delayed_do_work_time_ = run_time;
}

void TestThreadController::SetTaskSource(TaskSource* task_source) {
  task_source_ = task_source;
}

void TestThreadController::SetTimerSlack(TimerSlack timer_slack) {
  timer_slack_ = timer_slack;
}

void TestThreadController::BindToCurrentThread(
    std::unique_ptr<MessagePump> message_pump) {
  associated_thread_->BindToCurrentThread();
  pump_ = std::move(message_pump);
}

void TestThreadController::SetTaskExecutionAllowed(bool allowed) {
  task_execution_allowed_ = allowed;
}

bool TestThreadController::IsTaskExecutionAllowed() const {
  return task_execution_allowed_;
}

MessagePump* TestThreadController::GetBoundMessagePump() const {
  return pump_.get();
}

bool TestThreadController::ShouldQuitRunLoopWhenIdle() {
  return false;
}

void TestThreadController::AttachToMessagePump() {}

bool TestThreadController::RunsTasksInCurrentSequence() {
  return associated_thread_->IsBoundToCurrentThread();
}

const TickClock* TestThreadController::GetClock() {
  return clock_;
}

void TestThreadController::SetDefaultTaskRunner(
    RefPtr<SingleThreadTaskRunner> task_runner) {
  // The runner may be fetched from any thread, so both accessors copy or replace the reference
  // under the lock.
  AutoLock lock(task_runner_lock_);
  default_task_runner_ = std::move(task_runner);
}

RefPtr<SingleThreadTaskRunner> TestThreadController::GetDefaultTaskRunner() {
  AutoLock lock(task_runner_lock_);
  return default_task_runner_;
}

void TestThreadController::RestoreDefaultTaskRunner() {
  // Counts the request only; default_task_runner_ stays set.
  ++restore_default_task_runner_count_;
}

void TestThreadController::AddNestingObserver(
    RunLoop::NestingObserver* observer) {
  // Adding an observer twice keeps one entry, so it hears each nested loop once and a single
  // removal is enough.
  if (std::find(nesting_observers_.begin(), nesting_observers_.end(),
                observer) == nesting_observers_.end()) {
    nesting_observers_.push_back(observer);
  }
}

void TestThreadController::RemoveNestingObserver(
    RunLoop::NestingObserver* observer) {
  nesting_observers_.erase(std::remove(nesting_observers_.begin(),
                                       nesting_observers_.end(), observer),
                           nesting_observers_.end());
}

const RefPtr<AssociatedThreadId>& TestThreadController::GetAssociatedThread()
    const {
  return associated_thread_;
}

bool TestThreadController::RunNextTask() {
  CHECK(task_source_);
  RunningTaskRecord* record = task_source_->SelectNextTask();
  if (!record)
    return false;
  // Disallowed while the closure runs, so code inside the task sees IsTaskExecutionAllowed()
  // return false.
  task_execution_allowed_ = false;
  task_annotator_.RunTask("SequenceManager RunTask", &record->task);
  task_execution_allowed_ = true;
  // Must come after RunTask: it destroys the record, and |record| must not be used afterwards.
  task_source_->DidRunTask();
  return true;
}

int TestThreadController::RunUntilIdle() {
  int ran = 0;
  // The source is asked again after each task, so work posted by a running task is run and counted
  // too.
  while (RunNextTask())
    ++ran;
  return ran;
}

int TestThreadController::RunNestedLoop(int max_tasks) {
  for (RunLoop::NestingObserver* observer : nesting_observers_)
    observer->OnNestedLoopBegin();
  int ran = 0;
  // The limit is tested first, so no task is selected once it is reached; a |max_tasks| of 0 only
  // notifies the observers.
  while (ran < max_tasks && RunNextTask())
    ++ran;
  for (RunLoop::NestingObserver* observer : nesting_observers_)
    observer->OnNestedLoopExit();
  return ran;
}

void TestThreadController::FastForwardBy(TimeDelta delta) {
  CHECK(manual_clock_) << "FastForwardBy needs a ManualTickClock";
  // Fixed before anything runs, so the steps below do not push the target further out.
  TimeTicks end = manual_clock_->NowTicks() + delta;
  while (true) {
    RunUntilIdle();
    TimeDelta delay = DelayTillNextTask();
    // Zero here means ready work that is held back (a priority hold).
    if (delay.is_max() || delay.is_zero())
      break;
    // With the clock at 1000 s, |delta| 10 s and tasks due at 1004 s and 1012 s, the first pass
    // steps to 1004 s and runs one task. The next delay is 8 s, and 1012 s is past the end at 1010
    // s, so the loop stops and the second task stays queued.
    TimeTicks next = manual_clock_->NowTicks() + delay;
    if (next > end)
      break;
    manual_clock_->SetNowTicks(next);
  }
  // The loop can stop short of |end|, so the remaining time is covered in one jump, followed by a
  // last run at that time.
  manual_clock_->SetNowTicks(end);
  RunUntilIdle();
}

TimeDelta TestThreadController::DelayTillNextTask() {
  CHECK(task_source_);
  LazyNow lazy_now(clock_);
  return task_source_->DelayTillNextTask(&lazy_now);
}

bool TestThreadController::WaitForWork(TimeDelta timeout) {
  // Returns at once if ScheduleWork was called earlier and no wait has used up its signal.
  return work_requested_.TimedWait(timeout);
}

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
