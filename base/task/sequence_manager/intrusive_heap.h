// IntrusiveHeap: a binary min-heap whose elements know their own position, so
// an element can be re-keyed or erased in logarithmic time without a search.
//
//   struct Entry {
//     uint64_t key;
//     Queue* queue;                        // keeps queue->heap_handle
//   };
//   struct EntryTraits {
//     static bool Less(const Entry& a, const Entry& b) { return a.key < b.key;
//     } static void SetHandle(Entry& e, size_t i) { e.queue->heap_handle = i; }
//     static void ClearHandle(Entry& e) {
//       e.queue->heap_handle = kInvalidHeapHandle;
//     }
//   };
//   IntrusiveHeap<Entry, EntryTraits> heap;
//   heap.insert({7, &queue});              // queue.heap_handle == 0
//   heap.ChangeKey(queue.heap_handle, {3, &queue});
//   heap.Min().key;                        // 3
//
// Every move inside the heap reports the element's new index through
// Traits::SetHandle; an element leaving the heap gets Traits::ClearHandle.
//
// Threading: none; the owner serialises access.
#ifndef BASE_TASK_SEQUENCE_MANAGER_INTRUSIVE_HEAP_H_
#define BASE_TASK_SEQUENCE_MANAGER_INTRUSIVE_HEAP_H_

#include <stddef.h>

#include <utility>
#include <vector>

#include "base/logging.h"

namespace base {
namespace sequence_manager {
namespace internal {

// The handle of an element that is not in a heap.
constexpr size_t kInvalidHeapHandle = static_cast<size_t>(-1);

template <typename T, typename Traits>
class IntrusiveHeap {
 public:
  IntrusiveHeap() = default;
  IntrusiveHeap(const IntrusiveHeap&) = delete;
  IntrusiveHeap& operator=(const IntrusiveHeap&) = delete;
  ~IntrusiveHeap() { clear(); }

  bool empty() const { return elements_.empty(); }
  size_t size() const { return elements_.size(); }
  void reserve(size_t count) { elements_.reserve(count); }

  // The smallest element; the heap must not be empty.
  const T& Min() const {
    DCHECK(!empty());
    return elements_.front();
  }

  // The element at |handle|.
  const T& at(size_t handle) const {
    DCHECK_LT(handle, elements_.size());
    return elements_[handle];
  }

  void insert(T value) {
    elements_.push_back(std::move(value));
    SiftUp(elements_.size() - 1);
  }

  // Removes the smallest element.
  void Pop() { erase(0); }

  // Removes the element at |handle|.
  void erase(size_t handle) {
    DCHECK_LT(handle, elements_.size());
    Traits::ClearHandle(elements_[handle]);
    size_t last = elements_.size() - 1;
    if (handle != last) {
      elements_[handle] = std::move(elements_[last]);
      elements_.pop_back();
      Restore(handle);
    } else {
      elements_.pop_back();
    }
  }

  // Replaces the element at |handle| with |value| and restores the order.
  void ChangeKey(size_t handle, T value) {
    DCHECK_LT(handle, elements_.size());
    elements_[handle] = std::move(value);
    Restore(handle);
  }

  // Replaces the smallest element and sifts it down.
  void ReplaceMin(T value) {
    DCHECK(!empty());
    elements_[0] = std::move(value);
    SiftDown(0);
  }

  // Removes every element.
  void clear() {
    for (T& element : elements_)
      Traits::ClearHandle(element);
    elements_.clear();
  }

 private:
  // Moves the element at |index| up or down to where it belongs.
  void Restore(size_t index) {
    if (index > 0 &&
        Traits::Less(elements_[index], elements_[(index - 1) / 2])) {
      SiftUp(index);
    } else {
      SiftDown(index);
    }
  }

  void SiftUp(size_t index) {
    while (index > 0) {
      size_t parent = (index - 1) / 2;
      if (!Traits::Less(elements_[index], elements_[parent]))
        break;
      std::swap(elements_[index], elements_[parent]);
      Traits::SetHandle(elements_[index], index);
      index = parent;
    }
    Traits::SetHandle(elements_[index], index);
  }

  void SiftDown(size_t index) {
    size_t count = elements_.size();
    while (true) {
      size_t smallest = index;
      size_t left = 2 * index + 1;
      size_t right = left + 1;
      if (left < count && Traits::Less(elements_[left], elements_[smallest]))
        smallest = left;
      if (right < count && Traits::Less(elements_[right], elements_[smallest]))
        smallest = right;
      if (smallest == index)
        break;
      std::swap(elements_[index], elements_[smallest]);
      Traits::SetHandle(elements_[index], index);
      index = smallest;
    }
    Traits::SetHandle(elements_[index], index);
  }

  std::vector<T> elements_;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_INTRUSIVE_HEAP_H_
