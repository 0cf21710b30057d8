/*
 * Drives a MessagePump::Delegate from a CFRunLoop. ScheduleWork signals a source and the
 * delayed-work timer signals the same one, so immediate and delayed work both end in RunWork; idle
 * work runs from its own source or just before the loop sleeps. Observers track how deeply run
 * loops are nested, so that work held back by an inner loop is retried and Quit stops the right
 * loop. The two subclasses differ in how they run and stop the loop. Apart from ScheduleWork, the
 * state belongs to the pump's thread.
 */
#include "base/message_loop/message_pump_cf_run_loop.h"

#include <float.h>

#include <algorithm>

#include "base/logging.h"
#include "platform/foundation/ns_run_loop.h"

namespace base {

namespace {

// Doubles as a fire date that is never reached and as the mark in delayed_work_fire_time_ that no
// timer is armed.
constexpr CFAbsoluteTime kNever = DBL_MAX;

// The zeroed context has no retain or release callbacks, so the source does not keep |info| alive;
// the destructor has to detach it first. The caller owns the returned reference.
CFRunLoopSourceRef CreateSource(CFIndex order,
                                void* info,
                                void (*perform)(void*)) {
  CFRunLoopSourceContext context = {};
  context.info = info;
  context.perform = perform;
  return CFRunLoopSourceCreate(nullptr, order, &context);
}

CFRunLoopObserverRef CreateObserver(CFOptionFlags activities,
                                    void* info,
                                    CFRunLoopObserverCallBack callout) {
  CFRunLoopObserverContext context = {};
  context.info = info;
  return CFRunLoopObserverCreate(nullptr, activities, /*repeats=*/true,
                                 /*order=*/0, callout, &context);
}

}  // namespace

// --- MessagePumpCFRunLoopBase -----------------------------------------------

MessagePumpCFRunLoopBase::MessagePumpCFRunLoopBase()
    : delayed_work_fire_time_(kNever) {
  run_loop_ = CFRetain(CFRunLoopGetCurrent());

  CFRunLoopTimerContext timer_context = {};
  timer_context.info = this;
  // The huge interval makes this a repeating timer. A one-shot timer is invalidated once it fires
  // and could not be armed again with a new fire date.
  delayed_work_timer_ =
      CFRunLoopTimerCreate(nullptr, kNever, kNever, /*flags=*/0, /*order=*/0,
                           &RunDelayedWorkTimer, &timer_context);

  // Sources with a lower order are served first: nesting-deferred work (0), then work (1), then
  // idle work (2).
  work_source_ = CreateSource(1, this, &RunWorkSource);
  idle_work_source_ = CreateSource(2, this, &RunIdleWorkSource);
  nesting_deferred_work_source_ =
      CreateSource(0, this, &RunNestingDeferredWorkSource);

  pre_wait_observer_ =
      CreateObserver(kCFRunLoopBeforeWaiting, this, &PreWaitObserver);
  pre_source_observer_ =
      CreateObserver(kCFRunLoopBeforeSources, this, &PreSourceObserver);
  enter_exit_observer_ = CreateObserver(kCFRunLoopEntry | kCFRunLoopExit, this,
                                        &EnterExitObserver);

  // Registering for the common modes keeps tasks running while nested loops use another mode of
  // that set, not just the default one.
  CFRunLoopAddTimer(run_loop_, delayed_work_timer_, kCFRunLoopCommonModes);
  CFRunLoopAddSource(run_loop_, work_source_, kCFRunLoopCommonModes);
  CFRunLoopAddSource(run_loop_, idle_work_source_, kCFRunLoopCommonModes);
  CFRunLoopAddSource(run_loop_, nesting_deferred_work_source_,
                     kCFRunLoopCommonModes);
  CFRunLoopAddObserver(run_loop_, pre_wait_observer_, kCFRunLoopCommonModes);
  CFRunLoopAddObserver(run_loop_, pre_source_observer_, kCFRunLoopCommonModes);
  CFRunLoopAddObserver(run_loop_, enter_exit_observer_, kCFRunLoopCommonModes);
}

// Everything is detached before it is released, because the callbacks hold a raw pointer to this
// pump. The loop reference goes last, since each removal needs it.
MessagePumpCFRunLoopBase::~MessagePumpCFRunLoopBase() {
  CFRunLoopRemoveObserver(run_loop_, enter_exit_observer_,
                          kCFRunLoopCommonModes);
  CFRunLoopRemoveObserver(run_loop_, pre_source_observer_,
                          kCFRunLoopCommonModes);
  CFRunLoopRemoveObserver(run_loop_, pre_wait_observer_, kCFRunLoopCommonModes);
  CFRunLoopRemoveSource(run_loop_, nesting_deferred_work_source_,
                        kCFRunLoopCommonModes);
  CFRunLoopRemoveSource(run_loop_, idle_work_source_, kCFRunLoopCommonModes);
  CFRunLoopRemoveSource(run_loop_, work_source_, kCFRunLoopCommonModes);
  CFRunLoopRemoveTimer(run_loop_, delayed_work_timer_, kCFRunLoopCommonModes);
  CFRelease(enter_exit_observer_);
  CFRelease(pre_source_observer_);
  CFRelease(pre_wait_observer_);
  CFRelease(nesting_deferred_work_source_);
  CFRelease(idle_work_source_);
  CFRelease(work_source_);
  CFRelease(delayed_work_timer_);
  CFRelease(run_loop_);
}

void MessagePumpCFRunLoopBase::Run(Delegate* delegate) {
  // The state of an enclosing Run is saved here and put back at the end, so quitting the inner Run
  // leaves the outer one running.
  const bool outer_keep_running = keep_running_.exchange(true);
  const int outer_run_nesting_level = run_nesting_level_;
  // The loop that DoRun enters will be one level deeper than the current one. From outside any
  // loop this is 0 + 1 = 1; from a task at level 1 it is 2.
  run_nesting_level_ = nesting_level_ + 1;
  Delegate* const outer_delegate = delegate_;
  SetDelegate(delegate);

  // Work may have been queued before this Run began, so the first pass always asks the delegate.
  ScheduleWork();
  DoRun(delegate);

  SetDelegate(outer_delegate);
  run_nesting_level_ = outer_run_nesting_level;
  keep_running_ = outer_keep_running;
}

void MessagePumpCFRunLoopBase::Quit() {
  if (DoQuit())
    StopRunning();
}

void MessagePumpCFRunLoopBase::ScheduleWork() {
  // Signalling only marks the source as ready; a sleeping loop would not notice it without the
  // wake-up that follows.
  CFRunLoopSourceSignal(work_source_);
  CFRunLoopWakeUp(run_loop_);
}

void MessagePumpCFRunLoopBase::ScheduleDelayedWork(
    const TimeTicks& delayed_work_time) {
  // Each work pass that leaves a delayed task pending asks for its time
  // again: a timer armed for it with the same slack is kept.
  if (delayed_work_time == armed_delayed_work_time_ &&
      timer_slack_ == armed_timer_slack_ &&
      delayed_work_fire_time_ != kNever) {
    return;
  }
  armed_delayed_work_time_ = delayed_work_time;
  armed_timer_slack_ = timer_slack_;
  // Run loop timers use absolute time while the delegate reports ticks, so only the distance
  // carries over: 250000 microseconds ahead becomes a fire date 0.25 seconds from now.
  const TimeDelta delta = delayed_work_time - TimeTicks::Now();
  const double seconds = delta.InMicroseconds() / 1e6;
  delayed_work_fire_time_ = CFAbsoluteTimeGetCurrent() + seconds;
  // With maximum slack the timer may fire late by up to half the delay, so a 10 second wait may
  // take 15.
  CFRunLoopTimerSetTolerance(
      delayed_work_timer_,
      timer_slack_ == TIMER_SLACK_MAXIMUM ? seconds * 0.5 : 0);
  CFRunLoopTimerSetNextFireDate(delayed_work_timer_, delayed_work_fire_time_);
}

// A timer already armed keeps its tolerance. The new slack takes effect at the next
// ScheduleDelayedWork, where the comparison with armed_timer_slack_ fails and the timer is set
// again.
void MessagePumpCFRunLoopBase::SetTimerSlack(TimerSlack timer_slack) {
  timer_slack_ = timer_slack;
}

std::unique_ptr<NSAutoreleasePool>
MessagePumpCFRunLoopBase::CreateAutoreleasePool() {
  return std::make_unique<NSAutoreleasePool>();
}

void MessagePumpCFRunLoopBase::EnterExitRunLoop(
    CFRunLoopActivity /*activity*/) {}

// Sources can fire while a loop runs without a delegate, which uses up their signal. The
// delegateless flags remember that, and it is made good here once a delegate arrives.
void MessagePumpCFRunLoopBase::SetDelegate(Delegate* delegate) {
  delegate_ = delegate;
  if (!delegate)
    return;
  if (delegateless_work_) {
    CFRunLoopSourceSignal(work_source_);
    delegateless_work_ = false;
  }
  if (delegateless_idle_work_) {
    CFRunLoopSourceSignal(idle_work_source_);
    delegateless_idle_work_ = false;
  }
}

// Runs one batch of immediate work and one of delayed work, and returns true when the source was
// signalled for another pass. Going back to the loop between batches lets other sources and timers
// have their turn.
bool MessagePumpCFRunLoopBase::RunWork() {
  if (!delegate_) {
    // Nothing can run it now; Run signals the source again.
    delegateless_work_ = true;
    return false;
  }
  if (!keep_running_)
    return false;

  std::unique_ptr<NSAutoreleasePool> pool = CreateAutoreleasePool();
  const bool more_work = delegate_->DoImmediateWork();
  TimeTicks next_time;
  // The immediate work may have called Quit; delayed work then stays for a later Run, and
  // |next_time| stays null.
  if (keep_running_)
    delegate_->DoDelayedWork(&next_time);

  bool resignal = false;
  if (more_work) {
    resignal = true;
  } else if (!next_time.is_null()) {
    // A task that came due during this pass gets another pass at once instead of a timer set in
    // the past.
    if (next_time <= TimeTicks::Now())
      resignal = true;
    else
      ScheduleDelayedWork(next_time);
  }
  if (resignal)
    CFRunLoopSourceSignal(work_source_);
  return resignal;
}

bool MessagePumpCFRunLoopBase::RunIdleWork() {
  if (!delegate_) {
    delegateless_idle_work_ = true;
    return false;
  }
  if (!keep_running_)
    return false;
  std::unique_ptr<NSAutoreleasePool> pool = CreateAutoreleasePool();
  const bool did_work = delegate_->DoIdleWork();
  // Idle work is repeated until the delegate reports none; the pending signal keeps the loop from
  // sleeping in between.
  if (did_work)
    CFRunLoopSourceSignal(idle_work_source_);
  return did_work;
}

void MessagePumpCFRunLoopBase::RunNestingDeferredWork() {
  if (!delegate_)
    return;
  // Idle work comes after real work: if RunWork wants another pass, idle work is only signalled
  // for later, otherwise it gets its chance now.
  if (RunWork())
    CFRunLoopSourceSignal(idle_work_source_);
  else
    RunIdleWork();
}

// A deepest level above the current one means that an inner loop has run since the last check and
// may have held work back. With deepest 2 and current 1, the source is signalled once and the mark
// drops to 1, so the next check does nothing.
void MessagePumpCFRunLoopBase::MaybeScheduleNestingDeferredWork() {
  if (nesting_level_ < deepest_nesting_level_) {
    deepest_nesting_level_ = nesting_level_;
    CFRunLoopSourceSignal(nesting_deferred_work_source_);
  }
}

// static
void MessagePumpCFRunLoopBase::RunDelayedWorkTimer(CFRunLoopTimerRef /*timer*/,
                                                   void* info) {
  auto* self = static_cast<MessagePumpCFRunLoopBase*>(info);
  // Marks the timer as no longer armed. Without this, ScheduleDelayedWork would take a repeated
  // request for the same time as already served and return early.
  self->delayed_work_fire_time_ = kNever;
  CFRunLoopSourceSignal(self->work_source_);
}

// static
void MessagePumpCFRunLoopBase::RunWorkSource(void* info) {
  static_cast<MessagePumpCFRunLoopBase*>(info)->RunWork();
}

// static
void MessagePumpCFRunLoopBase::RunIdleWorkSource(void* info) {
  static_cast<MessagePumpCFRunLoopBase*>(info)->RunIdleWork();
}

// static
void MessagePumpCFRunLoopBase::RunNestingDeferredWorkSource(void* info) {
  static_cast<MessagePumpCFRunLoopBase*>(info)->RunNestingDeferredWork();
}

// static
void MessagePumpCFRunLoopBase::PreWaitObserver(
    CFRunLoopObserverRef /*observer*/,
    CFRunLoopActivity /*activity*/,
    void* info) {
  auto* self = static_cast<MessagePumpCFRunLoopBase*>(info);
  // This is the last chance before the loop sleeps. A source signalled from here is still pending
  // and keeps the loop awake.
  self->RunIdleWork();
  self->MaybeScheduleNestingDeferredWork();
}

// static
void MessagePumpCFRunLoopBase::PreSourceObserver(
    CFRunLoopObserverRef /*observer*/,
    CFRunLoopActivity /*activity*/,
    void* info) {
  static_cast<MessagePumpCFRunLoopBase*>(info)
      ->MaybeScheduleNestingDeferredWork();
}

// static
void MessagePumpCFRunLoopBase::EnterExitObserver(
    CFRunLoopObserverRef /*observer*/,
    CFRunLoopActivity activity,
    void* info) {
  auto* self = static_cast<MessagePumpCFRunLoopBase*>(info);
  if (activity == kCFRunLoopExit) {
    // The check comes before the decrement, so it compares against the level of the loop that is
    // leaving. Its parent notices the difference at its own next observer call.
    self->MaybeScheduleNestingDeferredWork();
    --self->nesting_level_;
  } else if (activity == kCFRunLoopEntry) {
    ++self->nesting_level_;
    self->deepest_nesting_level_ =
        std::max(self->deepest_nesting_level_, self->nesting_level_);
  }
  // The hook runs after the level has changed; on exit it sees the level of the loop that remains.
  self->EnterExitRunLoop(activity);
}

// --- MessagePumpCFRunLoop ---------------------------------------------------

MessagePumpCFRunLoop::MessagePumpCFRunLoop() = default;
MessagePumpCFRunLoop::~MessagePumpCFRunLoop() = default;

void MessagePumpCFRunLoop::DoRun(Delegate* /*delegate*/) {
  CFRunLoopRunResult result;
  // A time-out result does not end the loop; it goes round again with a fresh autorelease pool
  // until the run loop is stopped or has nothing left to serve.
  do {
    std::unique_ptr<NSAutoreleasePool> pool = CreateAutoreleasePool();
    result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, kNever, false);
  } while (result != kCFRunLoopRunFinished && result != kCFRunLoopRunStopped);
}

bool MessagePumpCFRunLoop::DoQuit() {
  // CFRunLoopStop affects the innermost loop only, so it is called directly just when that is the
  // one DoRun started. If Run started level 1 and a task opened level 2, the quit has to wait.
  if (nesting_level() == run_nesting_level()) {
    CFRunLoopStop(run_loop());
    return true;
  }
  // A loop nested inside a task is running: stop when it exits.
  quit_pending_ = true;
  return false;
}

void MessagePumpCFRunLoop::EnterExitRunLoop(CFRunLoopActivity activity) {
  // The level is already lowered here, so equality means that the last foreign loop inside Run has
  // just ended. In the example above, level 2 exits, the level is 1, and the delayed quit now
  // stops Run's own loop.
  if (activity == kCFRunLoopExit && nesting_level() == run_nesting_level() &&
      quit_pending_) {
    CFRunLoopStop(run_loop());
    quit_pending_ = false;
    StopRunning();
  }
}

// --- MessagePumpNSRunLoop ---------------------------------------------------

MessagePumpNSRunLoop::MessagePumpNSRunLoop() {
  CFRunLoopSourceContext context = {};
  // The callback is empty because handling any source is enough to make runModeBeforeDate return.
  context.perform = [](void* /*info*/) {};
  quit_source_ = CFRunLoopSourceCreate(nullptr, 0, &context);
  CFRunLoopAddSource(run_loop(), quit_source_, kCFRunLoopCommonModes);
}

MessagePumpNSRunLoop::~MessagePumpNSRunLoop() {
  CFRunLoopRemoveSource(run_loop(), quit_source_, kCFRunLoopCommonModes);
  CFRelease(quit_source_);
}

void MessagePumpNSRunLoop::DoRun(Delegate* /*delegate*/) {
  // Each call returns after handling an input source, so keep_running() is tested again after it;
  // the distant date means that no time limit ends the wait.
  while (keep_running()) {
    NSRunLoop::currentRunLoop()->runModeBeforeDate(NSDefaultRunLoopMode,
                                                   NSDate::distantFuture());
  }
}

bool MessagePumpNSRunLoop::DoQuit() {
  // Signalling and waking make the current runModeBeforeDate return even when no other event
  // arrives, so that DoRun gets back to its test.
  CFRunLoopSourceSignal(quit_source_);
  CFRunLoopWakeUp(run_loop());
  return true;
}

}  // namespace base
