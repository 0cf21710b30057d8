// ObserverSlot: a pointer to an observer that any thread calls without a
// lock, and that its owner replaces knowing that no call to the previous
// observer is still under way once the replacement returns (so the previous
// one may be destroyed then).
//
//   ObserverSlot<QueueObserver> slot;
//   // Owner:
//   slot.Set(&observer);
//   // Any thread:
//   slot.Notify([&](QueueObserver* o) { o->OnTaskPosted(from_here, delay); });
//   // Owner, before destroying |observer|:
//   slot.Set(nullptr);   // returns once no Notify still calls |observer|
//
// A task queue notifies its observer on every post, from every posting
// thread; a lock there makes posters queue behind each other. Here a call is
// an atomic add and subtract on a counter of the calling thread's own cache
// line and two reads of lines that only Set writes. Set waits (yielding)
// until the calls that may have read the previous pointer have left: it
// flips the readers between two sets of counters and waits for each set in
// turn to empty, so a steady stream of new calls cannot keep it waiting.
//
// Memory: everything a Notify callback did is visible to the owner once a
// Set that replaced its observer returns; an observer installed by Set is
// seen by every Notify that starts after Set returned.
//
// Threading: Notify and is_set on any thread, also while Set runs; Set on
// one thread at a time (the owner), never from inside a Notify callback.
#ifndef BASE_TASK_SEQUENCE_MANAGER_OBSERVER_SLOT_H_
#define BASE_TASK_SEQUENCE_MANAGER_OBSERVER_SLOT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace base {
namespace sequence_manager {
namespace internal {

// The untyped part of ObserverSlot.
class ObserverSlotBase {
 public:
  ObserverSlotBase(const ObserverSlotBase&) = delete;
  ObserverSlotBase& operator=(const ObserverSlotBase&) = delete;

  // A hint: whether an observer is set. A Notify that starts after the Set
  // that installed one returned sees it.
  bool is_set() const {
    return pointer_.load(std::memory_order_acquire) != nullptr;
  }

 protected:
  ObserverSlotBase();
  ~ObserverSlotBase();

  // Counts the calling thread in; returns the counter to hand to Leave.
  std::atomic<uint32_t>* Enter();
  static void Leave(std::atomic<uint32_t>* counter);
  void* Load() const { return pointer_.load(std::memory_order_seq_cst); }
  void Replace(void* pointer);

 private:
  static constexpr size_t kShards = 8;
  struct alignas(64) Shard {
    // One counter per parity of |epoch_|.
    std::atomic<uint32_t> count[2] = {};
  };

  // Spins (yielding) until no reader is counted under |parity|.
  void WaitForReaders(uint32_t parity) const;

  std::atomic<void*> pointer_{nullptr};
  std::atomic<uint32_t> epoch_{0};
  Shard shards_[kShards];
};

template <typename T>
class ObserverSlot : public ObserverSlotBase {
 public:
  ObserverSlot() = default;

  // Calls |function|(T*) with the observer, when one is set.
  template <typename Function>
  void Notify(Function&& function) {
    if (!is_set())
      return;
    std::atomic<uint32_t>* counter = Enter();
    if (T* observer = static_cast<T*>(Load()))
      function(observer);
    Leave(counter);
  }

  // Installs |observer| (null for none); see the file comment.
  void Set(T* observer) { Replace(observer); }
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_OBSERVER_SLOT_H_
