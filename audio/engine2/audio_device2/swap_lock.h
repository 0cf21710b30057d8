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

#include <atomic>
#include <thread>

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

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_SWAP_LOCK_H_
