// TestMockTimeTaskRunner: a single-thread task runner for tests, with a
// manual clock, so delayed tasks and timers run without waiting.
//
//   auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
//   base::ThreadTaskRunnerHandle handle(runner);   // if code needs a handle
//   runner->PostDelayedTask(FROM_HERE, task, base::TimeDelta::FromDays(1));
//   runner->FastForwardBy(base::TimeDelta::FromDays(1));   // |task| ran
//
// Tasks run only inside RunUntilIdle() / FastForwardBy(), on the thread that
// made the runner, through a TaskAnnotator, in order of run time and, for
// equal run times, of posting. The clock starts at an arbitrary non-null
// time and moves only when a test moves it.
//
// Threading: posts are accepted from any thread; running tasks, moving the
// clock and the queue controls are for the runner's own thread.
#ifndef BASE_TEST_TEST_MOCK_TIME_TASK_RUNNER_H_
#define BASE_TEST_TEST_MOCK_TIME_TASK_RUNNER_H_

#include <stddef.h>

#include <vector>

#include "base/pending_task.h"
#include "base/single_thread_task_runner.h"
#include "base/synchronization/lock.h"
#include "base/task/common/task_annotator.h"
#include "base/threading/platform_thread.h"
#include "base/time/tick_clock.h"

namespace base {

class TestMockTimeTaskRunner : public SingleThreadTaskRunner {
 public:
  TestMockTimeTaskRunner();

  // SequencedTaskRunner:
  [[nodiscard]] bool PostDelayedTask(const Location& from_here,
                                     OnceClosure task,
                                     TimeDelta delay) override;
  bool RunsTasksInCurrentSequence() const override;
  [[nodiscard]] bool PostNonNestableDelayedTask(const Location& from_here,
                                                OnceClosure task,
                                                TimeDelta delay) override;

  // Runs every task that is due now, including those that tasks post for
  // now, without moving the clock.
  void RunUntilIdle();

  // Moves the clock forward by |delta| in steps, running each task when its
  // time comes; ends at exactly now + |delta|.
  void FastForwardBy(TimeDelta delta);

  // Moves the clock without running anything.
  void AdvanceMockTickClock(TimeDelta delta);

  // The manual clock.
  TimeTicks NowTicks() const;
  const TickClock* GetMockTickClock() const { return &clock_; }

  // Queued tasks (abandoned timer tasks included).
  size_t GetPendingTaskCount() const;

  // Delay until the earliest queued task (zero when one is due); Max() when
  // nothing is queued.
  TimeDelta NextPendingTaskDelay() const;

  // Destroys every queued task without running it, as a shut-down queue
  // would. Tasks posted by those destructors are queued normally.
  void ClearPendingTasks();

  // From now on posts are refused (they return false and the task is
  // destroyed before the post returns).
  void StopAcceptingTasks();

  // Number of tasks run so far.
  size_t run_task_count() const { return run_task_count_; }

 private:
  class MockClock : public TickClock {
   public:
    explicit MockClock(const TestMockTimeTaskRunner* runner)
        : runner_(runner) {}
    TimeTicks NowTicks() const override;
    int64_t NowMilliseconds() const override;

   private:
    const TestMockTimeTaskRunner* runner_;
  };

  ~TestMockTimeTaskRunner() override;

  bool PostTaskImpl(const Location& from_here,
                    OnceClosure task,
                    TimeDelta delay,
                    bool nestable);
  // Pops the earliest task if it is due at or before |limit|.
  bool TakeNextTaskDueBy(TimeTicks limit, PendingTask* task);
  void RunTask(PendingTask* task);

  const PlatformThreadId thread_id_;
  MockClock clock_{this};
  TaskAnnotator task_annotator_;

  mutable Lock lock_;
  TimeTicks now_;  // Guarded by |lock_|.
  // A max-heap by PendingTask's order: the front is the task to run first.
  std::vector<PendingTask> tasks_;  // Guarded by |lock_|.
  int next_sequence_num_ = 0;       // Guarded by |lock_|.
  bool accepting_tasks_ = true;     // Guarded by |lock_|.

  size_t run_task_count_ = 0;
};

}  // namespace base

#endif  // BASE_TEST_TEST_MOCK_TIME_TASK_RUNNER_H_
