/*
 * Keeps one tally of blocking waits per thread, so counting needs neither locks nor atomics.
 */
#include "audio/common/blocking_wait_counter.h"

namespace nuvela {

namespace {
thread_local int64_t g_blocking_waits = 0;
}  // namespace

void CountBlockingWait() {
  ++g_blocking_waits;
}

int64_t BlockingWaitsOnThisThread() {
  return g_blocking_waits;
}

}  // namespace nuvela
