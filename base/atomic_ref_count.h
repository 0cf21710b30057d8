// A reference count that may be changed from several threads at once.
//
//   base::AtomicRefCount count(1);
//   count.Increment();          // 2
//   count.Decrement();          // false: 1 left
//   count.Decrement();          // true: the last reference is gone
//
// Increments are relaxed: taking a new reference needs an existing one, which
// already orders it. Decrements are acquire-release, so the thread that drops
// the last reference sees every write made through the other references before
// they were dropped and may safely destroy the object.
#ifndef BASE_ATOMIC_REF_COUNT_H_
#define BASE_ATOMIC_REF_COUNT_H_

#include <stdint.h>

#include <atomic>

namespace base {

// A 32-bit signed counter updated only by atomic read-modify-write operations.
class AtomicRefCount {
 public:
  constexpr AtomicRefCount() : count_(0) {}
  explicit constexpr AtomicRefCount(int32_t initial) : count_(initial) {}
  AtomicRefCount(const AtomicRefCount&) = delete;
  AtomicRefCount& operator=(const AtomicRefCount&) = delete;

  // Adds one reference; returns the count before the increment, so callers can
  // catch a revival of an object whose count already reached zero.
  int32_t Increment() { return count_.fetch_add(1, std::memory_order_relaxed); }

  // Drops one reference; true when it was the last one.
  bool Decrement() {
    return count_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }

  // True when exactly one reference exists. Acquire, so a sole owner sees the
  // writes made before the other references were dropped.
  bool IsOne() const { return count_.load(std::memory_order_acquire) == 1; }

  // A snapshot of the count, for diagnostics; it may be stale as soon as it is
  // read when other threads hold references.
  int32_t Get() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> count_;
};

}  // namespace base

#endif  // BASE_ATOMIC_REF_COUNT_H_
