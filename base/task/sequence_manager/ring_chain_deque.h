// RingChainDeque: the task list of the task queues. A chain of fixed-size
// rings that grows by linking a bigger ring at the back (or a small one at
// the front) and gives memory back lazily, so steady posting does not
// allocate per task.
//
//   RingChainDeque<Task> tasks;
//   tasks.push_back(std::move(task));   // first ring: capacity 4
//   Task next = std::move(tasks.front());
//   tasks.pop_front();
//   tasks.MaybeShrinkQueue();           // trims surplus rings, every 5 s
//
// A ring of capacity c holds c - 1 elements. A full tail ring of capacity c
// is followed by a new ring of capacity c + c/2 + 2; a full head ring gets a
// new ring of capacity 4 in front of it. A head ring emptied by pop_front is
// freed when another ring follows it. MaybeShrinkQueue moves everything into
// one ring of capacity max(max_size() + 1, 4) when that frees more than 16
// slots, at most once every 5 seconds.
//
// Threading: none; the owner serialises access.
#ifndef BASE_TASK_SEQUENCE_MANAGER_RING_CHAIN_DEQUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_RING_CHAIN_DEQUE_H_

#include <stddef.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/time/time.h"

namespace base {
namespace sequence_manager {
namespace internal {

template <typename T>
class RingChainDeque {
 public:
  // Capacity of the first ring and of rings linked in front.
  static constexpr size_t kMinimumRingCapacity = 4;
  // A shrink must free more than this many slots.
  static constexpr size_t kMinimumShrinkSavings = 16;
  // Shrinks happen at most this often.
  static constexpr TimeDelta kMinimumShrinkInterval = TimeDelta::FromSeconds(5);

  RingChainDeque() = default;
  RingChainDeque(const RingChainDeque&) = delete;
  RingChainDeque& operator=(const RingChainDeque&) = delete;
  ~RingChainDeque() { FreeRings(std::move(head_)); }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The largest size seen since the last shrink check.
  size_t max_size() const { return max_size_; }

  void push_back(T value) {
    if (!head_) {
      head_ = std::make_unique<Ring>(kMinimumRingCapacity);
      tail_ = head_.get();
    } else if (tail_->IsFull()) {
      size_t capacity = tail_->capacity();
      tail_->next = std::make_unique<Ring>(capacity + capacity / 2 + 2);
      tail_ = tail_->next.get();
    }
    tail_->push_back(std::move(value));
    GrewByOne();
  }

  void push_front(T value) {
    if (!head_) {
      head_ = std::make_unique<Ring>(kMinimumRingCapacity);
      tail_ = head_.get();
    } else if (head_->IsFull()) {
      std::unique_ptr<Ring> ring = std::make_unique<Ring>(kMinimumRingCapacity);
      ring->next = std::move(head_);
      head_ = std::move(ring);
    }
    head_->push_front(std::move(value));
    GrewByOne();
  }

  // The first element; the deque must not be empty.
  T& front() {
    DCHECK(!empty());
    return head_->front();
  }
  const T& front() const {
    DCHECK(!empty());
    return head_->front();
  }

  // Destroys the first element; the deque must not be empty.
  void pop_front() {
    CHECK(!empty());
    head_->pop_front();
    if (head_->IsEmpty() && head_->next) {
      std::unique_ptr<Ring> next = std::move(head_->next);
      head_ = std::move(next);
    }
    --size_;
  }

  // Exchanges everything, storage and shrink bookkeeping included.
  void swap(RingChainDeque& other) {
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
    std::swap(size_, other.size_);
    std::swap(max_size_, other.max_size_);
    std::swap(next_resize_time_, other.next_resize_time_);
  }

  // Gives surplus storage back; see the file comment.
  void MaybeShrinkQueue() {
    if (head_)
      MaybeShrinkQueue(TimeTicks::Now());
  }

  // MaybeShrinkQueue with the current time given by the caller.
  void MaybeShrinkQueue(TimeTicks now) {
    if (!head_ || now < next_resize_time_)
      return;
    size_t new_capacity = std::max(max_size_ + 1, kMinimumRingCapacity);
    max_size_ = size_;
    if (capacity() <= new_capacity + kMinimumShrinkSavings)
      return;
    SetCapacity(new_capacity);
    next_resize_time_ = now + kMinimumShrinkInterval;
  }

  // Moves every element, in order, into one new ring of |capacity| slots,
  // which must exceed size().
  void SetCapacity(size_t capacity) {
    CHECK_GT(capacity, size_);
    std::unique_ptr<Ring> ring = std::make_unique<Ring>(capacity);
    while (head_) {
      while (!head_->IsEmpty()) {
        ring->push_back(std::move(head_->front()));
        head_->pop_front();
      }
      std::unique_ptr<Ring> next = std::move(head_->next);
      head_ = std::move(next);
    }
    head_ = std::move(ring);
    tail_ = head_.get();
  }

  // Summed capacity of all rings (each holds one element less).
  size_t capacity() const {
    size_t total = 0;
    for (const Ring* ring = head_.get(); ring; ring = ring->next.get())
      total += ring->capacity();
    return total;
  }

  // The capacity of each ring, head first.
  std::vector<size_t> RingCapacitiesForTesting() const {
    std::vector<size_t> capacities;
    for (const Ring* ring = head_.get(); ring; ring = ring->next.get())
      capacities.push_back(ring->capacity());
    return capacities;
  }

 private:
  // A circular buffer of |capacity| slots; the live elements are the slots
  // after front_index_ up to and including back_index_.
  class Ring {
   public:
    explicit Ring(size_t capacity)
        : capacity_(capacity), slots_(std::allocator<T>().allocate(capacity)) {
      DCHECK_GE(capacity, 2u);
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring() {
      while (!IsEmpty())
        pop_front();
      std::allocator<T>().deallocate(slots_, capacity_);
    }

    size_t capacity() const { return capacity_; }
    bool IsEmpty() const { return front_index_ == back_index_; }
    bool IsFull() const { return Next(back_index_) == front_index_; }

    void push_back(T value) {
      DCHECK(!IsFull());
      back_index_ = Next(back_index_);
      new (&slots_[back_index_]) T(std::move(value));
    }

    void push_front(T value) {
      DCHECK(!IsFull());
      new (&slots_[front_index_]) T(std::move(value));
      front_index_ = Prev(front_index_);
    }

    T& front() { return slots_[Next(front_index_)]; }
    const T& front() const { return slots_[Next(front_index_)]; }

    void pop_front() {
      DCHECK(!IsEmpty());
      front_index_ = Next(front_index_);
      slots_[front_index_].~T();
    }

    // The following ring; owned.
    std::unique_ptr<Ring> next;

   private:
    size_t Next(size_t index) const {
      return index + 1 == capacity_ ? 0 : index + 1;
    }
    size_t Prev(size_t index) const {
      return index == 0 ? capacity_ - 1 : index - 1;
    }

    const size_t capacity_;
    size_t front_index_ = 0;
    size_t back_index_ = 0;
    T* const slots_;
  };

  void GrewByOne() {
    ++size_;
    max_size_ = std::max(max_size_, size_);
  }

  // Frees a chain ring by ring, so long chains do not recurse.
  static void FreeRings(std::unique_ptr<Ring> ring) {
    while (ring) {
      std::unique_ptr<Ring> next = std::move(ring->next);
      ring = std::move(next);
    }
  }

  std::unique_ptr<Ring> head_;
  Ring* tail_ = nullptr;
  size_t size_ = 0;
  size_t max_size_ = 0;
  TimeTicks next_resize_time_;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_RING_CHAIN_DEQUE_H_
