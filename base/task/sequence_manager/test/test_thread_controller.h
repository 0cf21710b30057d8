// TestThreadController: a ThreadController for tests of the sequence manager.
// It counts what the manager asks of it (wake-ups, timers) and runs tasks
// only when the test tells it to, with the same task annotator the real
// controller uses.
//
//   ManualTickClock clock;
//   auto owned = std::make_unique<TestThreadController>(&clock);
//   TestThreadController* controller = owned.get();
//   auto manager = SequenceManagerImpl::CreateUnbound(std::move(owned),
//                                                     settings);
//   manager->BindToCurrentThread();
//   queue->task_runner()->PostTask(FROM_HERE, BindOnce(&Work));
//   controller->schedule_work_count();        // 1
//   controller->RunUntilIdle();               // Work ran
//   controller->FastForwardBy(TimeDelta::FromHours(72));  // no wall time
//
// Threading: ScheduleWork, WillQueueTask, GetDefaultTaskRunner and the
// counters may be used from any thread; the rest on the bound thread.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TEST_TEST_THREAD_CONTROLLER_H_
#define BASE_TASK_SEQUENCE_MANAGER_TEST_TEST_THREAD_CONTROLLER_H_

#include <atomic>
#include <limits>
#include <memory>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/single_thread_task_runner.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/common/task_annotator.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/time/time.h"

namespace base {
namespace sequence_manager {

class ManualTickClock;

namespace internal {

class TestThreadController : public ThreadController {
 public:
  // |clock| is what the manager schedules by; FastForwardBy needs it to be
  // a ManualTickClock given through the second constructor.
  explicit TestThreadController(const TickClock* clock);
  explicit TestThreadController(ManualTickClock* clock);
  ~TestThreadController() override;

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

  // Selects, runs and retires one task; false when none was selected.
  bool RunNextTask();
  // Runs tasks until none is selected; returns how many ran.
  int RunUntilIdle();
  // From inside a task: runs a nested loop (nesting observers hear its
  // begin and exit) that runs ready tasks, at most |max_tasks| of them;
  // returns how many ran.
  int RunNestedLoop(int max_tasks = std::numeric_limits<int>::max());
  // Runs everything due up to now + |delta|, moving the manual clock from
  // wake-up to wake-up, and leaves the clock at now + |delta|.
  void FastForwardBy(TimeDelta delta);
  // The manager's answer to "how long may the thread sleep".
  TimeDelta DelayTillNextTask();
  // Blocks (wall time) until ScheduleWork or |timeout|; true on a wake-up.
  bool WaitForWork(TimeDelta timeout);

  int schedule_work_count() const {
    return schedule_work_count_.load(std::memory_order_relaxed);
  }
  int will_queue_task_count() const {
    return will_queue_task_count_.load(std::memory_order_relaxed);
  }
  int set_next_delayed_do_work_count() const {
    return set_next_delayed_do_work_count_;
  }
  // The run time of the last SetNextDelayedDoWork, null before the first.
  TimeTicks last_delayed_do_work_time() const {
    return last_delayed_do_work_time_;
  }
  int work_batch_size() const { return work_batch_size_; }
  TimerSlack timer_slack() const { return timer_slack_; }
  int restore_default_task_runner_count() const {
    return restore_default_task_runner_count_;
  }
  size_t nesting_observer_count() const { return nesting_observers_.size(); }

 private:
  const TickClock* const clock_;
  ManualTickClock* const manual_clock_;
  const RefPtr<AssociatedThreadId> associated_thread_;
  TaskSource* task_source_ = nullptr;
  TaskAnnotator task_annotator_;
  std::unique_ptr<MessagePump> pump_;
  std::vector<RunLoop::NestingObserver*> nesting_observers_;
  Lock task_runner_lock_;
  RefPtr<SingleThreadTaskRunner> default_task_runner_;
  WaitableEvent work_requested_;
  std::atomic<int> schedule_work_count_{0};
  std::atomic<int> will_queue_task_count_{0};
  int set_next_delayed_do_work_count_ = 0;
  TimeTicks last_delayed_do_work_time_;
  int work_batch_size_ = 1;
  TimerSlack timer_slack_ = TIMER_SLACK_NONE;
  bool task_execution_allowed_ = true;
  int restore_default_task_runner_count_ = 0;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TEST_TEST_THREAD_CONTROLLER_H_
