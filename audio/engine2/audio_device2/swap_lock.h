// SwapLock: guards the references a real-time callback copies and other
// threads replace. The callback only try-locks it: one atomic exchange, no
// call into the threads library, never a wait. The other threads spin,
// yielding, for the few instructions a copy or a swap holds it, so it must
// never be held across anything that can block or call out.
//
//   SwapLock lock;                      // with std::weak_ptr<Sink> sink_;
//   { std::lock_guard<SwapLock> hold(lock); sink_ = next; }   // setter
//   if (lock.try_lock()) { copy = sink_.lock(); lock.unlock(); }  // callback
//
// Threading: any thread; BasicLockable and Lockable.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_SWAP_LOCK_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_SWAP_LOCK_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace nuvela {

class SwapLock {
 public:
  SwapLock() = default;
  SwapLock(const SwapLock&) = delete;
  SwapLock& operator=(const SwapLock&) = delete;

  bool try_lock() { return !held_.exchange(true, std::memory_order_acquire); }
  void lock() {
    while (!try_lock()) {
      while (held_.load(std::memory_order_relaxed))
        std::this_thread::yield();
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// CallbackRef<T>: a weak reference that setters replace under a SwapLock
// and a real-time callback reads. When the callback's try-lock fails (a
// setter is mid-swap), it gets the reference it read last rather than
// none, so no buffer is dropped and no event lost for want of it; it
// copies the reference only after a change.
//
//   { std::lock_guard<SwapLock> hold(lock); sink_ = next; }     // setter
//   std::shared_ptr<Sink> sink = sink_.ReadFromCallback(lock);  // callback
//
// Threading: assignment and lock() under the SwapLock; ReadFromCallback
// from one callback thread at a time (a unit's restart orders successive
// callback threads).
template <typename T>
class CallbackRef {
 public:
  CallbackRef() = default;
  CallbackRef(const CallbackRef&) = delete;
  CallbackRef& operator=(const CallbackRef&) = delete;

  CallbackRef& operator=(std::weak_ptr<T> value) {
    value_ = std::move(value);
    ++generation_;
    return *this;
  }
  void reset() { *this = std::weak_ptr<T>(); }
  std::shared_ptr<T> lock() const { return value_.lock(); }

  std::shared_ptr<T> ReadFromCallback(SwapLock& lock) {
    if (lock.try_lock()) {
      if (seen_ != generation_) {
        last_ = value_;
        seen_ = generation_;
      }
      lock.unlock();
    }
    return last_.lock();
  }

 private:
  std::weak_ptr<T> value_;
  uint64_t generation_ = 0;
  // The callback's own copy, and the generation it was taken at.
  std::weak_ptr<T> last_;
  uint64_t seen_ = 0;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_SWAP_LOCK_H_
