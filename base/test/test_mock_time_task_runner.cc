/*
 * Queues posted closures in a heap ordered by run time and runs them on one thread against a clock
 * that is just a stored value. Both post methods meet in PostTaskImpl, which stamps a run time;
 * RunUntilIdle and FastForwardBy pull due tasks through TakeNextTaskDueBy and hand them to
 * RunTask. One lock guards the queue, the clock and the sequence numbers. It is released before a
 * task runs, so a running task can itself post or read the clock.
 */
#include "base/test/test_mock_time_task_runner.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"

namespace base {

TimeTicks TestMockTimeTaskRunner::MockClock::NowTicks() const {
  return runner_->NowTicks();
}

int64_t TestMockTimeTaskRunner::MockClock::NowMilliseconds() const {
  // The internal value is in microseconds, so the starting time of 1 s, held as 1,000,000, gives
  // 1000.
  return runner_->NowTicks().ToInternalValue() / 1000;
}

TestMockTimeTaskRunner::TestMockTimeTaskRunner()
    : thread_id_(PlatformThread::CurrentId()),
      now_(TimeTicks() + TimeDelta::FromSeconds(1)) {}

TestMockTimeTaskRunner::~TestMockTimeTaskRunner() = default;

bool TestMockTimeTaskRunner::PostDelayedTask(const Location& from_here,
                                             OnceClosure task,
                                             TimeDelta delay) {
  return PostTaskImpl(from_here, std::move(task), delay, /*nestable=*/true);
}

bool TestMockTimeTaskRunner::PostNonNestableDelayedTask(
    const Location& from_here,
    OnceClosure task,
    TimeDelta delay) {
  return PostTaskImpl(from_here, std::move(task), delay, /*nestable=*/false);
}

bool TestMockTimeTaskRunner::RunsTasksInCurrentSequence() const {
  return PlatformThread::CurrentId() == thread_id_;
}

bool TestMockTimeTaskRunner::PostTaskImpl(const Location& from_here,
                                          OnceClosure task,
                                          TimeDelta delay,
                                          bool nestable) {
  CHECK(task) << "posted a null task";
  AutoLock hold(lock_);
  if (!accepting_tasks_)
    return false;  // |task| dies with this frame, on the posting thread.
  // A negative delay counts as zero: with the clock at 1 s, a delay of 5 s is due at 6 s and one
  // of -5 s at 1 s.
  PendingTask pending(from_here, std::move(task),
                      now_ + std::max(delay, TimeDelta()), nestable);
  // Numbering under the same lock as the push gives tasks with equal run times their posting
  // order, even across threads.
  pending.sequence_num = next_sequence_num_++;
  task_annotator_.WillQueueTask("TestMockTimeTaskRunner PostTask", &pending);
  tasks_.push_back(std::move(pending));
  std::push_heap(tasks_.begin(), tasks_.end());
  return true;
}

bool TestMockTimeTaskRunner::TakeNextTaskDueBy(TimeTicks limit,
                                               PendingTask* task) {
  AutoLock hold(lock_);
  if (tasks_.empty() || tasks_.front().delayed_run_time > limit)
    return false;
  std::pop_heap(tasks_.begin(), tasks_.end());
  *task = std::move(tasks_.back());
  tasks_.pop_back();
  // A task runs no earlier than its time.
  if (task->delayed_run_time > now_)
    now_ = task->delayed_run_time;
  return true;
}

void TestMockTimeTaskRunner::RunTask(PendingTask* task) {
  ++run_task_count_;
  task_annotator_.RunTask("TestMockTimeTaskRunner RunTask", task);
}

void TestMockTimeTaskRunner::RunUntilIdle() {
  CHECK(RunsTasksInCurrentSequence());
  PendingTask task;
  while (TakeNextTaskDueBy(NowTicks(), &task))
    RunTask(&task);
}

void TestMockTimeTaskRunner::FastForwardBy(TimeDelta delta) {
  CHECK(RunsTasksInCurrentSequence());
  CHECK(delta >= TimeDelta());
  // Fixed before the loop, because taking a task moves the clock: from 1 s, a delta of 10 s with a
  // task due at 4 s steps to 4 s and then to 11 s. Tasks posted on the way also run if they are
  // due by 11 s.
  const TimeTicks end = NowTicks() + delta;
  PendingTask task;
  while (TakeNextTaskDueBy(end, &task))
    RunTask(&task);
  AutoLock hold(lock_);
  if (now_ < end)
    now_ = end;
}

void TestMockTimeTaskRunner::AdvanceMockTickClock(TimeDelta delta) {
  CHECK(delta >= TimeDelta());
  AutoLock hold(lock_);
  now_ += delta;
}

TimeTicks TestMockTimeTaskRunner::NowTicks() const {
  AutoLock hold(lock_);
  return now_;
}

size_t TestMockTimeTaskRunner::GetPendingTaskCount() const {
  AutoLock hold(lock_);
  return tasks_.size();
}

TimeDelta TestMockTimeTaskRunner::NextPendingTaskDelay() const {
  AutoLock hold(lock_);
  if (tasks_.empty())
    return TimeDelta::Max();
  // AdvanceMockTickClock can carry the clock past a queued task's time; the negative difference is
  // then reported as zero.
  return std::max(tasks_.front().delayed_run_time - now_, TimeDelta());
}

void TestMockTimeTaskRunner::ClearPendingTasks() {
  std::vector<PendingTask> dropped;
  {
    AutoLock hold(lock_);
    dropped.swap(tasks_);
  }
  // Destroyed outside the lock: their destructors may post.
}

void TestMockTimeTaskRunner::StopAcceptingTasks() {
  AutoLock hold(lock_);
  accepting_tasks_ = false;
}

}  // namespace base
