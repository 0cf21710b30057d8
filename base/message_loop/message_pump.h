// MessagePump: the loop at the bottom of every task-running thread. It sleeps
// until there is work, lets its Delegate (the thread controller) run tasks,
// and wakes up when another thread calls ScheduleWork or when the delayed
// run time the delegate reported comes due.
//
//   std::unique_ptr<base::MessagePump> pump =
//       base::MessagePump::Create(base::MessagePumpType::IO);
//   pump->Run(&controller);    // on the pump's thread, until Quit()
//   ...
//   pump->ScheduleWork();      // from any thread: call the delegate soon
//
// Threading: only ScheduleWork may be called from any thread. Quit, every
// other call and every Delegate callback happen on the thread that runs the
// pump (the thread controller quits from there; another thread quits a loop
// through a task posted to it, as RunLoop::QuitWhenIdle does). Run may be
// nested (a task may run the pump again); each Run returns after its own
// Quit.
//
// Memory: what a thread did before ScheduleWork is visible to the delegate
// callback that the call brings about.
#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_

#include <memory>

#include "base/message_loop/message_pump_type.h"
#include "base/message_loop/timer_slack.h"
#include "base/time/time.h"

namespace base {

class MessagePump {
 public:
  // What the pump calls to run work; implemented by the thread controller.
  class Delegate {
   public:
    // The answer of DoWork: when the pump should call again.
    struct NextWorkInfo {
      // True when there is work to do at once.
      bool is_immediate() const { return delayed_run_time.is_null(); }

      // Null: run again at once. TimeTicks::Max(): no work is pending, sleep
      // until ScheduleWork. Otherwise: the time of the next delayed work.
      TimeTicks delayed_run_time;
      // A reading of TimeTicks::Now() taken by the delegate, so the pump
      // needs no clock of its own to compute its timeout; null when the
      // delegate did not sample the clock (then delayed_run_time is null or
      // the maximum).
      TimeTicks recent_now;
    };

    virtual ~Delegate() = default;

    // Called before each unit of work that the pump runs on its own; the
    // pumps of this library never call it.
    virtual void BeforeWorkItem() = 0;
    // Runs a batch of ready work and reports when to call again.
    virtual NextWorkInfo DoWork() = 0;
    // Runs ready immediate work; true: call again soon.
    virtual bool DoImmediateWork() = 0;
    // Runs ripe delayed work; writes the next delayed run time to
    // |next_delayed_work_time| (null when there is none). True when work
    // was done.
    virtual bool DoDelayedWork(TimeTicks* next_delayed_work_time) = 0;
    // Called when there is nothing else to do; true: idle work was done,
    // loop again without sleeping.
    virtual bool DoIdleWork() = 0;
  };

  // A new pump of |type|: DEFAULT makes a MessagePumpCFRunLoop, IO a
  // MessagePumpKqueue and NS_RUNLOOP a MessagePumpNSRunLoop, each bound to
  // the calling thread. Other types give null (a thread whose options carry
  // a pump factory uses the factory instead).
  static std::unique_ptr<MessagePump> Create(MessagePumpType type);

  MessagePump() = default;
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;
  virtual ~MessagePump() = default;

  // Calls |delegate| to run work until Quit() is called. Nests.
  virtual void Run(Delegate* delegate) = 0;
  // Pump thread: makes the innermost Run return once its current work item
  // is done.
  virtual void Quit() = 0;
  // Any thread: makes the pump call its delegate soon.
  virtual void ScheduleWork() = 0;
  // Pump thread: the next delayed run time the delegate reported.
  virtual void ScheduleDelayedWork(const TimeTicks& delayed_work_time) = 0;
  // How late delayed wake-ups may fire; the default ignores it.
  virtual void SetTimerSlack(TimerSlack /*timer_slack*/) {}
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_
