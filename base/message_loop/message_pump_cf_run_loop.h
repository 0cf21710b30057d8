// The message pumps over the thread's CoreFoundation run loop. Work runs
// from run-loop sources and a run-loop timer, so callbacks that the platform
// delivers through the same run loop are served on the same thread, between
// tasks.
//
//   // On the thread that will run it:
//   auto pump = std::make_unique<base::MessagePumpCFRunLoop>();
//   pump->Run(&controller);  // CFRunLoopRunInMode until Quit()
//
// MessagePumpCFRunLoopBase registers, in kCFRunLoopCommonModes: a work
// source (DoImmediateWork, then DoDelayedWork), an idle-work source and an
// observer before waiting (DoIdleWork), a timer for the next delayed run
// time, and the observers and source that track run-loop nesting so that
// work deferred by a nested loop runs when it exits. Each work or idle-work
// callback runs inside its own autorelease pool.
//
// MessagePumpCFRunLoop runs the loop with CFRunLoopRunInMode; MessagePumpNS
// RunLoop with NSRunLoop's runMode:beforeDate:.
//
// Threading: a pump belongs to the thread that created it (it uses that
// thread's run loop). ScheduleWork may be called from any thread; Quit and
// everything else on the pump's thread (as for every MessagePump).
#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_CF_RUN_LOOP_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_CF_RUN_LOOP_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "base/message_loop/message_pump.h"
#include "platform/core_foundation/cf_run_loop.h"
#include "platform/foundation/ns_autorelease_pool.h"

namespace base {

class MessagePumpCFRunLoopBase : public MessagePump {
 public:
  MessagePumpCFRunLoopBase(const MessagePumpCFRunLoopBase&) = delete;
  MessagePumpCFRunLoopBase& operator=(const MessagePumpCFRunLoopBase&) = delete;
  ~MessagePumpCFRunLoopBase() override;

  // MessagePump:
  void Run(Delegate* delegate) override;
  void Quit() override;
  void ScheduleWork() override;
  void ScheduleDelayedWork(const TimeTicks& delayed_work_time) override;
  void SetTimerSlack(TimerSlack timer_slack) override;

  // The timer that wakes the loop for delayed work; for tests.
  CFRunLoopTimerRef delayed_work_timer_for_testing() const {
    return delayed_work_timer_;
  }

 protected:
  // Binds to the calling thread's run loop.
  MessagePumpCFRunLoopBase();

  // Runs the run loop until it is asked to quit.
  virtual void DoRun(Delegate* delegate) = 0;
  // Asks the running loop to quit; true when it will.
  virtual bool DoQuit() = 0;
  // A new pool for one unit of work; drained when destroyed.
  virtual std::unique_ptr<NSAutoreleasePool> CreateAutoreleasePool();
  // Called on each entry to and exit from the run loop, after the nesting
  // level was updated.
  virtual void EnterExitRunLoop(CFRunLoopActivity activity);

  CFRunLoopRef run_loop() const { return run_loop_; }
  // Depth of run-loop runs on this thread seen by the observers.
  int nesting_level() const { return nesting_level_; }
  // The nesting level of the innermost Run.
  int run_nesting_level() const { return run_nesting_level_; }
  bool keep_running() const { return keep_running_; }
  // Ends the innermost Run once its loop returns.
  void StopRunning() { keep_running_ = false; }

 private:
  // Installs |delegate| and signals work recorded while there was none.
  void SetDelegate(Delegate* delegate);

  // The work source: immediate, then delayed work. True when more is ready.
  bool RunWork();
  // The idle-work source and the pre-wait observer. True when idle work ran.
  bool RunIdleWork();
  // The nesting-deferred-work source.
  void RunNestingDeferredWork();
  // Signals the nesting-deferred-work source when a nested loop exited.
  void MaybeScheduleNestingDeferredWork();

  static void RunDelayedWorkTimer(CFRunLoopTimerRef timer, void* info);
  static void RunWorkSource(void* info);
  static void RunIdleWorkSource(void* info);
  static void RunNestingDeferredWorkSource(void* info);
  static void PreWaitObserver(CFRunLoopObserverRef observer,
                              CFRunLoopActivity activity,
                              void* info);
  static void PreSourceObserver(CFRunLoopObserverRef observer,
                                CFRunLoopActivity activity,
                                void* info);
  static void EnterExitObserver(CFRunLoopObserverRef observer,
                                CFRunLoopActivity activity,
                                void* info);

  CFRunLoopRef run_loop_;
  CFRunLoopTimerRef delayed_work_timer_;
  CFRunLoopSourceRef work_source_;
  CFRunLoopSourceRef idle_work_source_;
  CFRunLoopSourceRef nesting_deferred_work_source_;
  CFRunLoopObserverRef pre_wait_observer_;
  CFRunLoopObserverRef pre_source_observer_;
  CFRunLoopObserverRef enter_exit_observer_;
  Delegate* delegate_ = nullptr;
  CFAbsoluteTime delayed_work_fire_time_;
  // What the timer was last armed for; the timer's firing disarms it
  // (|delayed_work_fire_time_| back to never).
  TimeTicks armed_delayed_work_time_;
  TimerSlack armed_timer_slack_ = TIMER_SLACK_NONE;
  TimerSlack timer_slack_ = TIMER_SLACK_NONE;
  int nesting_level_ = 0;
  int run_nesting_level_ = 0;
  int deepest_nesting_level_ = 0;
  std::atomic<bool> keep_running_{true};
  bool delegateless_work_ = false;
  bool delegateless_idle_work_ = false;
};

// Runs the loop in kCFRunLoopDefaultMode with CFRunLoopRunInMode. A Quit
// made from inside a loop nested in a task takes effect when that nested
// loop exits.
class MessagePumpCFRunLoop : public MessagePumpCFRunLoopBase {
 public:
  MessagePumpCFRunLoop();
  ~MessagePumpCFRunLoop() override;

 private:
  void DoRun(Delegate* delegate) override;
  bool DoQuit() override;
  void EnterExitRunLoop(CFRunLoopActivity activity) override;

  bool quit_pending_ = false;
};

// Runs the loop through NSRunLoop in NSDefaultRunLoopMode; Quit signals a
// source of its own so the current runMode:beforeDate: returns.
class MessagePumpNSRunLoop : public MessagePumpCFRunLoopBase {
 public:
  MessagePumpNSRunLoop();
  ~MessagePumpNSRunLoop() override;

 private:
  void DoRun(Delegate* delegate) override;
  bool DoQuit() override;

  CFRunLoopSourceRef quit_source_;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_CF_RUN_LOOP_H_
