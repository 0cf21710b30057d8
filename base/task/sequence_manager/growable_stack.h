// GrowableStack: the list of non-nestable tasks deferred while a nested run
// loop runs. Elements are added and taken at the back. Its storage grows and
// shrinks by fixed rules so a burst of deferrals does not pin memory:
//   - when full, it grows to max(size + 1, capacity + capacity / 4, 3);
//   - after a removal, when its capacity exceeds 3 and at least half of it
//     is empty, it shrinks to max(3, size + size / 4).
//
//   GrowableStack<Entry> stack;
//   stack.push_back(std::move(entry));   // capacity 3
//   Entry last = std::move(stack.back());
//   stack.pop_back();
//
// Threading: none; the owner serialises access.
#ifndef BASE_TASK_SEQUENCE_MANAGER_GROWABLE_STACK_H_
#define BASE_TASK_SEQUENCE_MANAGER_GROWABLE_STACK_H_

#include <stddef.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "base/logging.h"

namespace base {
namespace sequence_manager {
namespace internal {

template <typename T>
class GrowableStack {
 public:
  // The smallest capacity once anything was stored.
  static constexpr size_t kMinimumCapacity = 3;

  GrowableStack() = default;
  GrowableStack(const GrowableStack&) = delete;
  GrowableStack& operator=(const GrowableStack&) = delete;
  ~GrowableStack() {
    while (size_ > 0)
      slots_[--size_].~T();
    Free();
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  void push_back(T value) {
    if (size_ == capacity_) {
      Reallocate(
          std::max({size_ + 1, capacity_ + capacity_ / 4, kMinimumCapacity}));
    }
    new (&slots_[size_]) T(std::move(value));
    ++size_;
  }

  // The last element; the stack must not be empty.
  T& back() {
    DCHECK(!empty());
    return slots_[size_ - 1];
  }

  // Destroys the last element; the stack must not be empty.
  void pop_back() {
    CHECK(!empty());
    slots_[--size_].~T();
    size_t empty_slots = capacity_ - size_;
    if (capacity_ > kMinimumCapacity && empty_slots * 2 >= capacity_)
      Reallocate(std::max(kMinimumCapacity, size_ + size_ / 4));
  }

 private:
  void Reallocate(size_t new_capacity) {
    DCHECK_GE(new_capacity, size_);
    T* new_slots = std::allocator<T>().allocate(new_capacity);
    for (size_t i = 0; i < size_; ++i) {
      new (&new_slots[i]) T(std::move(slots_[i]));
      slots_[i].~T();
    }
    Free();
    slots_ = new_slots;
    capacity_ = new_capacity;
  }

  void Free() {
    if (slots_)
      std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = nullptr;
  }

  T* slots_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_GROWABLE_STACK_H_
