// ThreadController: what a sequence manager needs from the code that drives
// its thread. The controller owns the thread's message pump, runs the tasks
// the manager's TaskSource selects, wakes the thread when work is posted and
// arms the pump's timer for the next delayed task.
//
//   // Made for the manager by CreateUnboundSequenceManager:
//   std::unique_ptr<ThreadController> controller = ...;
//   controller->SetTaskSource(manager);            // in the manager's ctor
//   controller->BindToCurrentThread(std::move(pump));  // on the new thread
//   controller->ScheduleWork();                    // any thread: wake up
//
// The real implementation drives a MessagePump; tests use a controller that
// counts requests and runs tasks when told to.
//
// Threading: ScheduleWork, WillQueueTask and GetDefaultTaskRunner may be
// called from any thread; everything else runs on the bound thread (or on the
// creating thread before binding).
#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_

#include <memory>

#include "base/memory/ref_counted.h"
#include "base/message_loop/timer_slack.h"
#include "base/run_loop.h"
#include "base/time/time.h"

namespace base {

class MessagePump;
class SingleThreadTaskRunner;
class TickClock;
struct PendingTask;

namespace sequence_manager {

class LazyNow;

namespace internal {

class AssociatedThreadId;
class TaskSource;

class ThreadController {
 public:
  ThreadController() = default;
  ThreadController(const ThreadController&) = delete;
  ThreadController& operator=(const ThreadController&) = delete;
  virtual ~ThreadController() = default;

  // At most |work_batch_size| tasks run per pump callback (1 by default).
  virtual void SetWorkBatchSize(int work_batch_size) = 0;

  // Any thread: |pending_task| is being queued in the queue named
  // |task_queue_name|; stamps its posting context.
  virtual void WillQueueTask(PendingTask* pending_task,
                             const char* task_queue_name) = 0;

  // Any thread: makes the thread look for work soon. Requests made while the
  // thread is busy or already woken are folded into one.
  virtual void ScheduleWork() = 0;

  // The earliest delayed task is due at |run_time| (TimeTicks::Max() when
  // there is none): arm the pump's timer for it, at most one day ahead.
  virtual void SetNextDelayedDoWork(LazyNow* lazy_now, TimeTicks run_time) = 0;

  // The manager that selects tasks; set once by the manager's constructor.
  virtual void SetTaskSource(TaskSource* task_source) = 0;

  // Passes |timer_slack| to the pump.
  virtual void SetTimerSlack(TimerSlack timer_slack) = 0;

  // Binds the controller to the calling thread and takes |message_pump|.
  virtual void BindToCurrentThread(
      std::unique_ptr<MessagePump> message_pump) = 0;

  // Whether tasks may run now; false while a task runs (a nested pump then
  // runs no task unless a nested run loop allowed it).
  virtual void SetTaskExecutionAllowed(bool allowed) = 0;
  virtual bool IsTaskExecutionAllowed() const = 0;

  // The pump taken at binding, or null.
  virtual MessagePump* GetBoundMessagePump() const = 0;

  // True when the innermost run loop asked to quit once idle.
  virtual bool ShouldQuitRunLoopWhenIdle() = 0;

  // Hands the controller to a pump run by the platform rather than by Run.
  virtual void AttachToMessagePump() = 0;

  // True on the bound thread.
  virtual bool RunsTasksInCurrentSequence() = 0;

  // The clock tasks are scheduled by.
  virtual const TickClock* GetClock() = 0;

  // The thread's default runner, installed as its current runner once bound.
  virtual void SetDefaultTaskRunner(
      RefPtr<SingleThreadTaskRunner> task_runner) = 0;
  // Any thread: the default runner, or null.
  virtual RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() = 0;
  // Uninstalls the default runner from the thread.
  virtual void RestoreDefaultTaskRunner() = 0;

  // Run-loop nesting changes are forwarded to |observer| (the manager).
  virtual void AddNestingObserver(RunLoop::NestingObserver* observer) = 0;
  virtual void RemoveNestingObserver(RunLoop::NestingObserver* observer) = 0;

  // The thread record shared with the manager and its queues.
  virtual const RefPtr<AssociatedThreadId>& GetAssociatedThread() const = 0;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_
