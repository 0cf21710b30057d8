// Timers that run a closure on a task runner after a delay (OneShotTimer) or
// at a fixed interval (BaseRepeatingTimer), by posting delayed tasks.
//
//   class Resync {
//     void Begin() {
//       timer_.Start(FROM_HERE, base::TimeDelta::FromSeconds(5),
//                    base::BindOnce(&Resync::Fire,
//                    weak_factory_.GetWeakPtr()));
//     }
//     void Touch() { timer_.Reset(); }   // due 5 s from now again
//     base::OneShotTimer timer_;
//     base::WeakPtrFactory<Resync> weak_factory_{this};
//   };
//
// A timer posts to the runner given by SetTaskRunner, else to the runner of
// the sequence that arms it (SequencedTaskRunnerHandle). Re-arming to a later
// time keeps the posted task, which, when it fires early, waits for the rest
// of the time; re-arming to an earlier time abandons it and posts anew.
// Abandoned tasks stay queued and do nothing. If the runner discards the
// posted task without running it, the timer stops.
//
// A repeating timer measures each interval from the start of the previous
// run. Delays are TimeDelta microseconds; zero or negative delays post an
// immediate task.
//
// Threading: a timer is armed, stopped, run and destroyed on one sequence,
// that of its task runner. No locking.
#ifndef BASE_TIMER_TIMER_H_
#define BASE_TIMER_TIMER_H_

#include "base/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/sequenced_task_runner.h"
#include "base/time/time.h"

namespace base {

class TickClock;

namespace internal {
class TimerTaskCell;
}  // namespace internal

// What both timers share: the posting and re-arming machinery.
class TimerBase {
 public:
  TimerBase(const TimerBase&) = delete;
  TimerBase& operator=(const TimerBase&) = delete;
  // Abandons the posted task; does not call OnStop.
  virtual ~TimerBase();

  // Posts later tasks to |task_runner| instead of the arming sequence's
  // runner.
  virtual void SetTaskRunner(RefPtr<SequencedTaskRunner> task_runner);

  // (Re)arms the timer with the stored delay, from now.
  void Reset();

  // Abandons the posted task and stops the timer. Safe inside the timer's own
  // closure.
  void Stop();
  // Same as Stop().
  void StopTimer() { Stop(); }

  // True between arming and stopping (a one-shot timer stops just before its
  // closure runs).
  bool IsRunning() const { return is_running_; }

  // The delay given to Start().
  TimeDelta GetCurrentDelay() const { return delay_; }

  // Makes every timer read |clock| instead of TimeTicks::Now, so tests can
  // run timers on a runner with a manual clock; null restores the real clock.
  // Tests only: set it while no timer is in use on another thread.
  static void SetTickClockForTesting(const TickClock* clock);

 protected:
  TimerBase();

  // Called when the timer stops.
  virtual void OnStop() = 0;
  // Runs the user closure when the timer fires.
  virtual void RunUserTask() = 0;

  // Stores where and how long, then Reset()s.
  void StartInternal(const Location& posted_from, TimeDelta delay);

  // Posts a task to fire after |delay| (immediately when not positive).
  void PostNewScheduledTask(TimeDelta delay);

 private:
  friend class internal::TimerTaskCell;

  // Forgets the posted task; when it runs it does nothing.
  void AbandonScheduledTask();
  // The posted task fired (its cell was still linked).
  void OnScheduledTaskInvoked();
  // The posted task was discarded unrun (its cell was still linked).
  void OnScheduledTaskDiscarded();

  RefPtr<SequencedTaskRunner> task_runner_;
  internal::TimerTaskCell* scheduled_task_ = nullptr;
  Location posted_from_;
  TimeDelta delay_;
  TimeTicks scheduled_run_time_;
  TimeTicks desired_run_time_;
  bool is_running_ = false;
};

// Runs a closure once, |delay| after Start() or the last Reset().
class OneShotTimer : public TimerBase {
 public:
  OneShotTimer();
  ~OneShotTimer() override;

  // Replaces the closure and arms the timer.
  virtual void Start(const Location& posted_from,
                     TimeDelta delay,
                     OnceClosure user_task);

 protected:
  // Drops the closure.
  void OnStop() override;
  // Stops the timer, then runs the closure (which may Start() it again).
  void RunUserTask() override;

 private:
  OnceClosure user_task_;
};

// Runs a closure every |delay| from Start() until Stop().
class BaseRepeatingTimer : public TimerBase {
 public:
  BaseRepeatingTimer();
  ~BaseRepeatingTimer() override;

  // Replaces the closure and arms the timer.
  virtual void Start(const Location& posted_from,
                     TimeDelta delay,
                     RepeatingClosure user_task);

 protected:
  // Keeps the closure for a later Reset().
  void OnStop() override;
  // Posts the next run, then runs the closure (which may Stop() the timer).
  void RunUserTask() override;

 private:
  RepeatingClosure user_task_;
};

}  // namespace base

#endif  // BASE_TIMER_TIMER_H_
