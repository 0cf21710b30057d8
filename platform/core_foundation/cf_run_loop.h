// Linux stand-in for CoreFoundation's run loop, as far as the message pumps
// use it: one run loop per thread that sleeps until it is woken or a timer
// comes due, and runs the version-0 sources, timers and observers added to
// the mode it runs in.
//
//   CFRunLoopSourceContext context = {};
//   context.info = &state;
//   context.perform = [](void* info) { ... };   // on the run loop's thread
//   CFRunLoopSourceRef source = CFRunLoopSourceCreate(nullptr, 0, &context);
//   CFRunLoopRef loop = CFRunLoopGetCurrent();
//   CFRunLoopAddSource(loop, source, kCFRunLoopCommonModes);
//   // Any thread:
//   CFRunLoopSourceSignal(source);
//   CFRunLoopWakeUp(loop);
//   // The loop's thread: runs perform, then returns
//   CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true);
//   // == kCFRunLoopRunHandledSource
//   CFRunLoopRemoveSource(loop, source, kCFRunLoopCommonModes);
//   CFRelease(source);
//
// One pass of CFRunLoopRunInMode: observers of kCFRunLoopBeforeTimers and
// kCFRunLoopBeforeSources; the signalled sources, by ascending order (each
// signal is cleared before its perform); then, unless a source ran, the
// kCFRunLoopBeforeWaiting observers, a sleep until CFRunLoopWakeUp,
// CFRunLoopStop, a signalled source or the earliest timer deadline, and the
// kCFRunLoopAfterWaiting observers; then the timers whose fire date has
// passed. A timer with tolerance t is slept on until its fire date plus t,
// so it may fire up to t late. Observers of kCFRunLoopEntry and
// kCFRunLoopExit bracket the whole call, which may nest.
//
// Modes are named by their text. kCFRunLoopCommonModes is a pseudo-mode:
// items added to it belong to every common mode, which are
// kCFRunLoopDefaultMode and the modes given to CFRunLoopAddCommonMode.
//
// Ownership follows CoreFoundation: Create functions return a reference
// that the caller releases with CFRelease; a run loop retains what is added
// to it; CFRunLoopGetCurrent does not transfer a reference (the thread keeps
// its loop until it exits). Only version-0 sources exist; the copyDescription,
// equal, hash, schedule and cancel callbacks of the contexts are not called,
// and only the default allocator (null) is accepted.
//
// Differences from the real interface: timers keep their fire dates in
// absolute (wall-clock) time, as CoreFoundation does, but are armed on the
// monotonic clock when the date is set, so a later step of the wall clock
// neither delays nor hastens them; a timer's delay is measured from the
// moment its fire date is set. Run-time limits of CFRunLoopRunInMode also
// run on the monotonic clock. Only version-0 sources exist (no Mach-port
// sources), and a sleeping loop waits on a futex word of its own (a
// wake-up is one system call on each side, with no lock handed over), first
// watching for a wake-up for a few microseconds. Each loop and each timer
// has a lock of its own. A pass takes none while nothing was added, removed
// or re-dated since the last: it copies its sources and observers from a
// snapshot its thread keeps, and a mode whose timers are all far off costs
// it no clock reading. A thread that removes an item waits (for a few
// reference counts at most) while the loop's thread copies that snapshot.
// The mode table is looked up without a lock for the mode a thread ran last.
//
// Threading: CFRunLoopSourceSignal, CFRunLoopWakeUp, CFRunLoopStop and the
// add, remove and timer setters may be called on any thread; callbacks run
// on the thread that runs the loop, with no lock held.
#ifndef PLATFORM_CORE_FOUNDATION_CF_RUN_LOOP_H_
#define PLATFORM_CORE_FOUNDATION_CF_RUN_LOOP_H_

#include <stdint.h>

#include "platform/core_foundation/cf_date.h"
#include "platform/core_foundation/cf_string.h"

typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;
typedef int32_t SInt32;

typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;
typedef struct __CFRunLoopObserver* CFRunLoopObserverRef;
typedef struct __CFRunLoopTimer* CFRunLoopTimerRef;
typedef CFStringRef CFRunLoopMode;

// The mode a run loop normally runs in.
extern const CFRunLoopMode kCFRunLoopDefaultMode;
// The pseudo-mode of items that belong to every common mode.
extern const CFRunLoopMode kCFRunLoopCommonModes;

// Stages of a pass that observers can watch (bits).
typedef CFOptionFlags CFRunLoopActivity;
enum : CFRunLoopActivity {
  kCFRunLoopEntry = 1UL << 0,
  kCFRunLoopBeforeTimers = 1UL << 1,
  kCFRunLoopBeforeSources = 1UL << 2,
  kCFRunLoopBeforeWaiting = 1UL << 5,
  kCFRunLoopAfterWaiting = 1UL << 6,
  kCFRunLoopExit = 1UL << 7,
  kCFRunLoopAllActivities = 0x0FFFFFFFUL,
};

// Why CFRunLoopRunInMode returned.
typedef SInt32 CFRunLoopRunResult;
enum : CFRunLoopRunResult {
  // The mode has no sources and no timers.
  kCFRunLoopRunFinished = 1,
  // CFRunLoopStop was called.
  kCFRunLoopRunStopped = 2,
  // The time limit passed.
  kCFRunLoopRunTimedOut = 3,
  // A source ran and the caller asked to return after one.
  kCFRunLoopRunHandledSource = 4,
};

// Callbacks of a version-0 source; |info| is passed to each.
typedef struct {
  CFIndex version;  // Must be 0.
  void* info;
  const void* (*retain)(const void* info);  // Called on create, may be null.
  void (*release)(const void* info);        // Called when the source is freed.
  CFStringRef (*copyDescription)(const void* info);
  Boolean (*equal)(const void* info1, const void* info2);
  CFHashCode (*hash)(const void* info);
  void (*schedule)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);
  void (*cancel)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);
  void (*perform)(void* info);  // Runs the source's work once signalled.
} CFRunLoopSourceContext;

// The |info| of an observer or a timer and its ownership callbacks.
typedef struct {
  CFIndex version;  // Must be 0.
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
} CFRunLoopObserverContext;
typedef CFRunLoopObserverContext CFRunLoopTimerContext;

typedef void (*CFRunLoopObserverCallBack)(CFRunLoopObserverRef observer,
                                          CFRunLoopActivity activity,
                                          void* info);
typedef void (*CFRunLoopTimerCallBack)(CFRunLoopTimerRef timer, void* info);

// --- Run loops ----------------------------------------------------------

// The calling thread's run loop, made on first use.
CFRunLoopRef CFRunLoopGetCurrent(void);

// Runs the current thread's loop in |mode| for at most |seconds| (0 or less:
// one pass without sleeping), returning early after the first source when
// |returnAfterSourceHandled|. Returns kCFRunLoopRunFinished at once when the
// mode has no sources and no timers.
CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode,
                                      CFTimeInterval seconds,
                                      Boolean returnAfterSourceHandled);

// Makes the innermost CFRunLoopRunInMode of |rl| (or its next one) return
// kCFRunLoopRunStopped at the end of its pass, waking it.
void CFRunLoopStop(CFRunLoopRef rl);

// Ends the current or next sleep of |rl|.
void CFRunLoopWakeUp(CFRunLoopRef rl);

// Makes |mode| a common mode of |rl|.
void CFRunLoopAddCommonMode(CFRunLoopRef rl, CFRunLoopMode mode);

void CFRunLoopAddSource(CFRunLoopRef rl,
                        CFRunLoopSourceRef source,
                        CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl,
                           CFRunLoopSourceRef source,
                           CFRunLoopMode mode);
void CFRunLoopAddObserver(CFRunLoopRef rl,
                          CFRunLoopObserverRef observer,
                          CFRunLoopMode mode);
void CFRunLoopRemoveObserver(CFRunLoopRef rl,
                             CFRunLoopObserverRef observer,
                             CFRunLoopMode mode);
// A timer belongs to at most one run loop (in any number of modes).
void CFRunLoopAddTimer(CFRunLoopRef rl,
                       CFRunLoopTimerRef timer,
                       CFRunLoopMode mode);
void CFRunLoopRemoveTimer(CFRunLoopRef rl,
                          CFRunLoopTimerRef timer,
                          CFRunLoopMode mode);

// --- Sources ------------------------------------------------------------

// A version-0 source; lower |order| runs first.
CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef allocator,
                                         CFIndex order,
                                         CFRunLoopSourceContext* context);
// Marks |source| to run in the next pass of a loop it belongs to; does not
// wake a sleeping loop (see CFRunLoopWakeUp).
void CFRunLoopSourceSignal(CFRunLoopSourceRef source);

// --- Observers ----------------------------------------------------------

// An observer of the |activities| bits; one that does not |repeats| is
// removed from its loops after its first call.
CFRunLoopObserverRef CFRunLoopObserverCreate(CFAllocatorRef allocator,
                                             CFOptionFlags activities,
                                             Boolean repeats,
                                             CFIndex order,
                                             CFRunLoopObserverCallBack callout,
                                             CFRunLoopObserverContext* context);

// --- Timers -------------------------------------------------------------

// A timer first due at |fireDate|; with |interval| > 0 it is due again every
// |interval| seconds, otherwise it is removed from its loop after firing.
// |flags| must be 0.
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator,
                                       CFAbsoluteTime fireDate,
                                       CFTimeInterval interval,
                                       CFOptionFlags flags,
                                       CFIndex order,
                                       CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context);
void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer,
                                   CFAbsoluteTime fireDate);
CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer);
// How late, in seconds, the timer may fire (negative counts as 0).
void CFRunLoopTimerSetTolerance(CFRunLoopTimerRef timer,
                                CFTimeInterval tolerance);
CFTimeInterval CFRunLoopTimerGetTolerance(CFRunLoopTimerRef timer);
// False once a non-repeating timer has fired.
Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer);

// --- References ---------------------------------------------------------
// The run-loop objects are counted like every CF object; these overloads of
// CFRetain, CFRelease and CFGetRetainCount take them.

CFRunLoopRef CFRetain(CFRunLoopRef cf);
CFRunLoopSourceRef CFRetain(CFRunLoopSourceRef cf);
CFRunLoopObserverRef CFRetain(CFRunLoopObserverRef cf);
CFRunLoopTimerRef CFRetain(CFRunLoopTimerRef cf);
void CFRelease(CFRunLoopRef cf);
void CFRelease(CFRunLoopSourceRef cf);
void CFRelease(CFRunLoopObserverRef cf);
void CFRelease(CFRunLoopTimerRef cf);
CFIndex CFGetRetainCount(CFRunLoopRef cf);
CFIndex CFGetRetainCount(CFRunLoopSourceRef cf);
CFIndex CFGetRetainCount(CFRunLoopObserverRef cf);
CFIndex CFGetRetainCount(CFRunLoopTimerRef cf);

#endif  // PLATFORM_CORE_FOUNDATION_CF_RUN_LOOP_H_
