// What every Objective-C interface test process shares: the sanitizers'
// view of GNUstep and the wait that serves the main queue.
#include "sdk/voxcore/objc_interface/test/objc_test_environment.h"

#include <chrono>
#include <thread>

#include "platform/dispatch/dispatch.h"

// The runtime's class tables, GNUstep's first-use caches and the objects
// classes make while the runtime initialises them (frames of libobjc only)
// live until the process ends; nothing else is excused.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:objc_malloc\nleak:class_copyMethodList\nleak:NSLogv\n"
         "leak:libobjc.so\n";
}
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libobjc.so\ndeadlock:libgnustep-base.so\n";
}

namespace nuvela {
namespace test {

bool ServeMainQueueUntil(const std::function<bool()>& done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    NuvelaMainQueueRunUntilIdle();
    if (done())
      return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace test
}  // namespace nuvela
