// Foundation's NSRunLoop and NSDate, as far as the NSRunLoop message pump
// uses them, over the CoreFoundation run-loop stand-in: the thread's loop
// runs one mode until a source was handled or a date passes.
//
//   NSRunLoop* loop = NSRunLoop::currentRunLoop();
//   loop->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::distantFuture());
//   // returns after the first source ran; false at once when the mode has
//   // no sources or timers
//
// Selectors become member functions of the same name (runMode:beforeDate:
// is runModeBeforeDate). A run loop belongs to its thread; dates are values
// any thread may use.
//
// Differences from the real interface: these are C++ classes, not
// Objective-C objects (no retain counts, no autorelease); runModeBeforeDate
// turns the date into a delay from now and waits that long on the monotonic
// clock (the CoreFoundation stand-in's), so a step of the wall clock during
// the call does not change when it returns. NSDefaultRunLoopMode is a
// C++ name in a namespace of its own, not a global symbol: GNUstep's
// Foundation exports a global of that name (an NSString), and whichever
// of the two the loader found first would serve both the stand-in's
// callers and GNUstep's own code.
#ifndef PLATFORM_FOUNDATION_NS_RUN_LOOP_H_
#define PLATFORM_FOUNDATION_NS_RUN_LOOP_H_

#include "platform/core_foundation/cf_run_loop.h"

namespace platform_foundation {
// The mode a run loop normally runs in: kCFRunLoopDefaultMode.
extern const CFRunLoopMode NSDefaultRunLoopMode;
}  // namespace platform_foundation
using platform_foundation::NSDefaultRunLoopMode;

// A point in time, in seconds since 2001-01-01 00:00:00 UTC.
class NSDate {
 public:
  explicit NSDate(CFAbsoluteTime seconds) : seconds_(seconds) {}

  // The current time.
  static NSDate date() { return NSDate(CFAbsoluteTimeGetCurrent()); }
  // A date centuries ahead: "never".
  static NSDate distantFuture();

  CFAbsoluteTime timeIntervalSinceReferenceDate() const { return seconds_; }

 private:
  CFAbsoluteTime seconds_;
};

class NSRunLoop {
 public:
  NSRunLoop(const NSRunLoop&) = delete;
  NSRunLoop& operator=(const NSRunLoop&) = delete;

  // The calling thread's run loop, made on first use and kept until the
  // thread exits.
  static NSRunLoop* currentRunLoop();

  // The CoreFoundation loop underneath (not retained for the caller).
  CFRunLoopRef getCFRunLoop() const { return loop_; }

  // Runs the loop once in |mode| until a source ran or |limit_date|
  // passed. False, without running, when the mode has no sources or timers.
  bool runModeBeforeDate(CFRunLoopMode mode, const NSDate& limit_date);

 private:
  explicit NSRunLoop(CFRunLoopRef loop) : loop_(loop) {}

  CFRunLoopRef loop_;
};

#endif  // PLATFORM_FOUNDATION_NS_RUN_LOOP_H_
