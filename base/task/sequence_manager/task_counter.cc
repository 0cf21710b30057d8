#include "base/task/sequence_manager/task_counter.h"

#include "base/threading/thread_local_storage.h"

namespace base {
namespace sequence_manager {
namespace internal {

namespace {

void DeleteTaskCounter(void* counter) {
  delete static_cast<TaskCounter*>(counter);
}

ThreadLocalStorage::Slot& TaskCounterSlot() {
  static auto* slot = new ThreadLocalStorage::Slot(&DeleteTaskCounter);
  return *slot;
}

}  // namespace

// static
TaskCounter* TaskCounter::GetForCurrentThread() {
  ThreadLocalStorage::Slot& slot = TaskCounterSlot();
  if (auto* counter = static_cast<TaskCounter*>(slot.Get()))
    return counter;
  auto* counter = new TaskCounter();
  if (!slot.Set(counter)) {
    // The thread's storage is already torn down: nothing would free a new
    // counter, so such late callers share one that lives forever.
    delete counter;
    static auto* orphan_counter = new TaskCounter();
    return orphan_counter;
  }
  return counter;
}

// static
void TaskCounter::Increment(TaskCounter* counter) {
  const int32_t value = counter->value_.load(std::memory_order_relaxed);
  // Unsigned addition wraps from the largest count to the negative ones
  // without overflowing; -1 then skips 0.
  const int32_t next =
      value == -1 ? 1 : static_cast<int32_t>(static_cast<uint32_t>(value) + 1u);
  counter->value_.store(next, std::memory_order_relaxed);
}

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
