// Blocking waits per thread: the locks and events on the real-time audio
// paths count here each time a thread has to park on one, so that a test can
// drive a capture or playout callback and check that it never waited.
//
//   nuvela::CountingMutex mutex;                     // a std::mutex that counts
//   {
//     std::lock_guard<nuvela::CountingMutex> lock(mutex);  // held elsewhere: +1
//   }
//   std::unique_lock<nuvela::CountingMutex> maybe(mutex, std::try_to_lock);
//   // never waits, never counts
//   int64_t waits = nuvela::BlockingWaitsOnThisThread();
//
// Only waits count: an uncontended lock(), and a try_lock() whatever its
// result, add nothing. A primitive that may wait calls CountBlockingWait()
// just before it parks. Counts are per thread, start at 0 with the thread
// and never go down; counting costs one thread-local add per wait, so the
// production locks count too.
//
// Threading: every function may be called on any thread and touches only
// the calling thread's count.
#ifndef AUDIO_COMMON_BLOCKING_WAIT_COUNTER_H_
#define AUDIO_COMMON_BLOCKING_WAIT_COUNTER_H_

#include <stdint.h>

#include <mutex>

namespace nuvela {

// Adds one to the calling thread's count.
void CountBlockingWait();
// The waits counted on the calling thread since it started.
int64_t BlockingWaitsOnThisThread();

// A std::mutex whose contended lock() counts one blocking wait. Same
// guarantees as std::mutex: everything the previous holder did before
// unlock() is visible to the next holder once its lock() or successful
// try_lock() returns.
class CountingMutex {
 public:
  CountingMutex() = default;
  CountingMutex(const CountingMutex&) = delete;
  CountingMutex& operator=(const CountingMutex&) = delete;

  void lock() {
    if (mutex_.try_lock())
      return;
    CountBlockingWait();
    mutex_.lock();
  }
  [[nodiscard]] bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace nuvela

#endif  // AUDIO_COMMON_BLOCKING_WAIT_COUNTER_H_
