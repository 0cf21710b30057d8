/*
 * Asks getpid() on each call and stores nothing.
 */
#include "base/process/process_handle.h"

#include <unistd.h>

namespace base {

ProcessId GetCurrentProcessId() {
  return getpid();
}

}  // namespace base
