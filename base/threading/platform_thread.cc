#include "base/threading/platform_thread.h"

#include <unistd.h>

namespace base {

// static
PlatformThreadId PlatformThread::CurrentId() {
  return static_cast<PlatformThreadId>(gettid());
}

}  // namespace base
