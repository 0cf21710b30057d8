// ThreadControllerWithMessagePumpImpl: the thread controller that drives a
// sequence manager from a MessagePump. The pump calls it back when there is
// work, when a timer fires and when the thread is idle; it then runs the
// tasks the manager selects, in batches, and tells the pump when to wake
// next. It is also the thread's RunLoop::Delegate, and it installs the
// thread's default task runner as the thread's current runner.
//
//   auto controller =
//       ThreadControllerWithMessagePumpImpl::CreateUnbound(settings);
//   controller->SetTaskSource(manager);                  // by the manager
//   controller->BindToCurrentThread(std::move(pump));    // on the thread
//   RunLoop().Run();              // pumps until quit
//
//   controller->ScheduleWork();   // any thread: wake the pump if needed
//
// A post from another thread wakes the pump only when the thread is idle; a
// post while the thread runs tasks is seen by its next check for work
// (ScheduleWorkDeduplicator). Delayed wake-ups are never set more than one
// day ahead.
//
// Threading: ScheduleWork, WillQueueTask and GetDefaultTaskRunner may be
// called from any thread; everything else runs on the bound thread (or, before
// binding, on the creating thread).
#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_WITH_MESSAGE_PUMP_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_WITH_MESSAGE_PUMP_IMPL_H_

#include <stdint.h>

#include <memory>

#include "base/memory/ref_counted.h"
#include "base/message_loop/message_pump.h"
#include "base/run_loop.h"
#include "base/single_thread_task_runner.h"
#include "base/synchronization/lock.h"
#include "base/task/common/task_annotator.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/schedule_work_deduplicator.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/time/time.h"

namespace base {

class ThreadTaskRunnerHandle;
class TickClock;

namespace sequence_manager {
namespace internal {

class TaskCounter;

class ThreadControllerWithMessagePumpImpl : public ThreadController,
                                            public MessagePump::Delegate,
                                            public RunLoop::Delegate,
                                            public RunLoop::NestingObserver {
 public:
  // An unbound controller using the settings' clock.
  explicit ThreadControllerWithMessagePumpImpl(
      const SequenceManagerSettings& settings);
  ThreadControllerWithMessagePumpImpl(
      const ThreadControllerWithMessagePumpImpl&) = delete;
  ThreadControllerWithMessagePumpImpl& operator=(
      const ThreadControllerWithMessagePumpImpl&) = delete;
  // Destroys the pump, the runner handle and the annotator. On the bound
  // thread once bound.
  ~ThreadControllerWithMessagePumpImpl() override;

  // The controller CreateUnboundSequenceManager gives each manager.
  static std::unique_ptr<ThreadControllerWithMessagePumpImpl> CreateUnbound(
      const SequenceManagerSettings& settings);

  // Wake-ups further ahead than this are cut to it.
  static constexpr TimeDelta kMaxDelayedWakeUp = TimeDelta::FromHours(24);

  // ThreadController:
  void SetWorkBatchSize(int work_batch_size) override;
  void WillQueueTask(PendingTask* pending_task,
                     const char* task_queue_name) override;
  void ScheduleWork() override;
  void SetNextDelayedDoWork(LazyNow* lazy_now, TimeTicks run_time) override;
  void SetTaskSource(TaskSource* task_source) override;
  void SetTimerSlack(TimerSlack timer_slack) override;
  void BindToCurrentThread(std::unique_ptr<MessagePump> message_pump) override;
  void SetTaskExecutionAllowed(bool allowed) override;
  bool IsTaskExecutionAllowed() const override;
  MessagePump* GetBoundMessagePump() const override;
  bool ShouldQuitRunLoopWhenIdle() override;
  // No pump of this library is run by the platform on its own, so there is
  // nothing to attach to: calling this is a fatal error.
  void AttachToMessagePump() override;
  bool RunsTasksInCurrentSequence() override;
  const TickClock* GetClock() override;
  void SetDefaultTaskRunner(
      RefPtr<SingleThreadTaskRunner> task_runner) override;
  RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() override;
  void RestoreDefaultTaskRunner() override;
  void AddNestingObserver(RunLoop::NestingObserver* observer) override;
  void RemoveNestingObserver(RunLoop::NestingObserver* observer) override;
  const RefPtr<AssociatedThreadId>& GetAssociatedThread() const override;

  // MessagePump::Delegate:
  void BeforeWorkItem() override;
  NextWorkInfo DoWork() override;
  bool DoImmediateWork() override;
  bool DoDelayedWork(TimeTicks* next_delayed_work_time) override;
  bool DoIdleWork() override;

  // RunLoop::Delegate:
  void Run(bool application_tasks_allowed, TimeDelta timeout) override;
  void Quit() override;
  void EnsureWorkScheduled() override;

  // RunLoop::NestingObserver, forwarded to the observer given to
  // AddNestingObserver:
  void OnNestedLoopBegin() override;
  void OnNestedLoopExit() override;

 private:
  // Runs up to a batch of tasks; returns the delay until the next task
  // (zero: ready now, TimeDelta::Max(): none or quitting).
  TimeDelta DoWorkImpl(LazyNow* continuation_lazy_now, bool* ran_task);

  // |time|, but no later than one day after now.
  static TimeTicks CapAtOneDay(TimeTicks time, LazyNow* lazy_now);

  // Makes |task_runner_| the thread's current runner. Needs
  // |task_runner_lock_|.
  void InstallThreadTaskRunnerHandle();

  const RefPtr<AssociatedThreadId> associated_thread_;
  TaskSource* task_source_ = nullptr;
  RunLoop::NestingObserver* nesting_observer_ = nullptr;
  std::unique_ptr<ThreadTaskRunnerHandle> thread_task_runner_handle_;
  bool quit_pending_ = false;
  int work_batch_size_ = 1;
  int runloop_count_ = 0;
  TimeTicks next_delayed_do_work_ = TimeTicks::Max();
  bool task_execution_allowed_ = true;
  Lock task_runner_lock_;
  RefPtr<SingleThreadTaskRunner> task_runner_;  // guarded by the lock
  ScheduleWorkDeduplicator work_deduplicator_;
  std::unique_ptr<MessagePump> pump_;
  TaskAnnotator task_annotator_;
  const TickClock* const time_source_;
  TaskCounter* task_counter_ = nullptr;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_WITH_MESSAGE_PUMP_IMPL_H_
