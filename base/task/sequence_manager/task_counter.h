// TaskCounter: a per-thread count of the tasks (and other work items) the
// thread controller has started, readable from other threads.
//
//   TaskCounter* counter = TaskCounter::GetForCurrentThread();  // at binding
//   TaskCounter::Increment(counter);                            // per task
//   int32_t n = counter->value();                               // 1
//
// The count goes 1, 2, ... and skips 0 when it wraps (-1 is followed by 1),
// so 0 always means "nothing ran yet".
//
// Threading: each thread increments only its own counter; any thread may read
// a counter it was given, as long as the owning thread lives.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_COUNTER_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_COUNTER_H_

#include <stdint.h>

#include <atomic>

namespace base {
namespace sequence_manager {
namespace internal {

class TaskCounter {
 public:
  TaskCounter() = default;
  // A counter at |value|, for tests of the wrap-around.
  explicit TaskCounter(int32_t value) : value_(value) {}
  TaskCounter(const TaskCounter&) = delete;
  TaskCounter& operator=(const TaskCounter&) = delete;

  // The calling thread's counter, created at 0 on first use and destroyed
  // when the thread exits.
  static TaskCounter* GetForCurrentThread();

  // Advances |counter| by one, from -1 to 1. Only the owning thread.
  static void Increment(TaskCounter* counter);

  // The current count.
  int32_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> value_{0};
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_COUNTER_H_
