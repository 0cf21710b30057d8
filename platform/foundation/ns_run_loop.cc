#include "platform/foundation/ns_run_loop.h"

#include <memory>

namespace {

// 4001-01-01 00:00:00 UTC.
constexpr CFAbsoluteTime kDistantFuture = 63113904000.0;

}  // namespace

namespace platform_foundation {
const CFRunLoopMode NSDefaultRunLoopMode = CFSTR("kCFRunLoopDefaultMode");
}  // namespace platform_foundation

NSDate NSDate::distantFuture() {
  return NSDate(kDistantFuture);
}

NSRunLoop* NSRunLoop::currentRunLoop() {
  // Its destructor does not touch the CF loop, which may be gone first.
  static thread_local std::unique_ptr<NSRunLoop> current;
  if (!current)
    current.reset(new NSRunLoop(CFRunLoopGetCurrent()));
  return current.get();
}

bool NSRunLoop::runModeBeforeDate(CFRunLoopMode mode,
                                  const NSDate& limit_date) {
  CFTimeInterval seconds =
      limit_date.timeIntervalSinceReferenceDate() - CFAbsoluteTimeGetCurrent();
  return CFRunLoopRunInMode(mode, seconds, true) != kCFRunLoopRunFinished;
}
