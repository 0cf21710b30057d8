// Identity of the calling OS thread.
//
//   base::PlatformThreadId id = base::PlatformThread::CurrentId();
//
// Every function here may be called on any thread.
#ifndef BASE_THREADING_PLATFORM_THREAD_H_
#define BASE_THREADING_PLATFORM_THREAD_H_

#include <stdint.h>

namespace base {

// The operating system's id of a thread, as printed in log lines (unsigned).
using PlatformThreadId = uint32_t;

// Static helpers for the calling thread; never instantiated.
class PlatformThread {
 public:
  PlatformThread() = delete;
  PlatformThread(const PlatformThread&) = delete;
  PlatformThread& operator=(const PlatformThread&) = delete;

  // The OS id of the calling thread, unique among the live threads of the
  // system (the kernel thread id on Linux).
  static PlatformThreadId CurrentId();
};

}  // namespace base

#endif  // BASE_THREADING_PLATFORM_THREAD_H_
