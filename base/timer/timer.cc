#include "base/timer/timer.h"

#include <atomic>
#include <memory>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "base/time/tick_clock.h"

namespace base {
namespace internal {

// The link between a posted timer task and its timer. The posted closure owns
// the cell; the timer abandons it (clears the back pointer) when it no longer
// wants that task to act, so the task may outlive the timer.
class TimerTaskCell {
 public:
  explicit TimerTaskCell(TimerBase* timer) : timer_(timer) {}
  TimerTaskCell(const TimerTaskCell&) = delete;
  TimerTaskCell& operator=(const TimerTaskCell&) = delete;

  // The closure was destroyed without running: the timer will never fire on
  // its own, so it stops.
  ~TimerTaskCell() {
    if (TimerBase* timer = std::exchange(timer_, nullptr))
      timer->OnScheduledTaskDiscarded();
  }

  // The posted task.
  static void Run(std::unique_ptr<TimerTaskCell> cell) {
    if (TimerBase* timer = std::exchange(cell->timer_, nullptr))
      timer->OnScheduledTaskInvoked();
    // |cell| is unlinked, so its destruction does nothing; the timer may be
    // gone by now.
  }

  void Abandon() { timer_ = nullptr; }

 private:
  TimerBase* timer_;
};

}  // namespace internal

namespace {

// Timers of other threads read it while a test sets it.
std::atomic<const TickClock*> g_timer_tick_clock_for_testing{nullptr};

TimeTicks TimerNow() {
  const TickClock* clock =
      g_timer_tick_clock_for_testing.load(std::memory_order_acquire);
  return clock ? clock->NowTicks() : TimeTicks::Now();
}

}  // namespace

TimerBase::TimerBase() = default;

TimerBase::~TimerBase() {
  AbandonScheduledTask();
}

void TimerBase::SetTaskRunner(RefPtr<SequencedTaskRunner> task_runner) {
  task_runner_.swap(task_runner);
}

void TimerBase::Reset() {
  if (scheduled_task_) {
    desired_run_time_ =
        delay_ > TimeDelta() ? TimerNow() + delay_ : TimeTicks();
    if (desired_run_time_ >= scheduled_run_time_) {
      // The posted task fires no later than wanted and waits for the rest.
      is_running_ = true;
      return;
    }
  }
  AbandonScheduledTask();
  PostNewScheduledTask(delay_);
}

void TimerBase::Stop() {
  AbandonScheduledTask();
  is_running_ = false;
  OnStop();
}

// static
void TimerBase::SetTickClockForTesting(const TickClock* clock) {
  g_timer_tick_clock_for_testing.store(clock, std::memory_order_release);
}

void TimerBase::StartInternal(const Location& posted_from, TimeDelta delay) {
  posted_from_ = posted_from;
  delay_ = delay;
  Reset();
}

void TimerBase::PostNewScheduledTask(TimeDelta delay) {
  DCHECK(!scheduled_task_);
  is_running_ = true;
  auto cell = std::make_unique<internal::TimerTaskCell>(this);
  scheduled_task_ = cell.get();

  // Held across the post: a refused task stops the timer, which must not
  // release the runner the post is still using.
  RefPtr<SequencedTaskRunner> task_runner =
      task_runner_ ? task_runner_ : SequencedTaskRunnerHandle::Get();
  OnceClosure task = BindOnce(&internal::TimerTaskCell::Run, std::move(cell));
  // A refused task stopped the timer as it died: nothing more to undo.
  if (delay > TimeDelta()) {
    const TimeTicks now = TimerNow();
    if (!task_runner->PostDelayedTask(posted_from_, std::move(task), delay))
      return;
    scheduled_run_time_ = desired_run_time_ = now + delay;
  } else {
    if (!task_runner->PostTask(posted_from_, std::move(task)))
      return;
    scheduled_run_time_ = desired_run_time_ = TimeTicks();
  }
}

void TimerBase::AbandonScheduledTask() {
  if (scheduled_task_) {
    scheduled_task_->Abandon();
    scheduled_task_ = nullptr;
  }
}

void TimerBase::OnScheduledTaskInvoked() {
  scheduled_task_ = nullptr;
  if (!is_running_)
    return;
  if (scheduled_run_time_ < desired_run_time_) {
    // Re-armed to a later time after the task was posted.
    const TimeDelta remaining = desired_run_time_ - TimerNow();
    if (remaining > TimeDelta()) {
      PostNewScheduledTask(remaining);
      return;
    }
  }
  RunUserTask();
}

void TimerBase::OnScheduledTaskDiscarded() {
  scheduled_task_ = nullptr;
  Stop();
}

OneShotTimer::OneShotTimer() = default;

OneShotTimer::~OneShotTimer() = default;

void OneShotTimer::Start(const Location& posted_from,
                         TimeDelta delay,
                         OnceClosure user_task) {
  CHECK(user_task) << "OneShotTimer started with a null closure";
  user_task_ = std::move(user_task);
  StartInternal(posted_from, delay);
}

void OneShotTimer::OnStop() {
  user_task_.Reset();
}

void OneShotTimer::RunUserTask() {
  OnceClosure task = std::move(user_task_);
  Stop();
  task.RunOnce();
}

BaseRepeatingTimer::BaseRepeatingTimer() = default;

BaseRepeatingTimer::~BaseRepeatingTimer() = default;

void BaseRepeatingTimer::Start(const Location& posted_from,
                               TimeDelta delay,
                               RepeatingClosure user_task) {
  CHECK(user_task) << "BaseRepeatingTimer started with a null closure";
  user_task_ = std::move(user_task);
  StartInternal(posted_from, delay);
}

void BaseRepeatingTimer::OnStop() {}

void BaseRepeatingTimer::RunUserTask() {
  RepeatingClosure task = user_task_;
  PostNewScheduledTask(GetCurrentDelay());
  task.Run();
}

}  // namespace base
