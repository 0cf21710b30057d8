// PendingTask: a posted closure with where and when it was posted, the record
// every queued task is built on.
//
//   base::PendingTask task(FROM_HERE, base::BindOnce(&Work),
//                          base::TimeTicks::Now() + delay, /*nestable=*/true);
//   std::priority_queue<base::PendingTask> delayed;   // top runs first
//
// Times are TimeTicks microseconds; a null delayed_run_time marks an
// immediate task.
//
// Threading: a PendingTask is owned by one thread at a time; it is moved
// between threads under the queues' locks.
#ifndef BASE_PENDING_TASK_H_
#define BASE_PENDING_TASK_H_

#include <stdint.h>

#include <array>

#include "base/callback.h"
#include "base/location.h"
#include "base/time/time.h"

namespace base {

struct PendingTask {
  // Number of posting sites of ancestor tasks kept in task_backtrace.
  static constexpr size_t kTaskBacktraceLength = 4;

  PendingTask();
  PendingTask(const Location& posted_from,
              OnceClosure task,
              TimeTicks delayed_run_time = TimeTicks(),
              bool nestable = true);
  PendingTask(const PendingTask&) = delete;
  PendingTask& operator=(const PendingTask&) = delete;
  // Moves the closure and copies everything else.
  PendingTask(PendingTask&& other) noexcept;
  PendingTask& operator=(PendingTask&& other) noexcept;
  ~PendingTask();

  // Heap order for delayed tasks: |this| is less than |other| when it is due
  // later, or equally due and posted later (larger sequence_num), so the top
  // of a max-heap is the task to run first.
  bool operator<(const PendingTask& other) const;

  // The work.
  OnceClosure task;
  // Where it was posted.
  Location posted_from;
  // Earliest run time; null for an immediate task.
  TimeTicks delayed_run_time;
  // When the queue took it, if the queue records that; else null.
  TimeTicks queue_time;
  // Program counters of the posting sites of the tasks that led to this one,
  // nearest first.
  std::array<const void*, kTaskBacktraceLength> task_backtrace = {};
  // Inherited from the task that posted this one.
  uint32_t ipc_hash = 0;
  // Posting order within the queue, set by the queue.
  int sequence_num = 0;
  // The chain of ancestors was longer than task_backtrace.
  bool task_backtrace_overflow = false;
  // False for tasks that must not run in a nested run loop.
  bool nestable = true;
  // Set by the queue for high-resolution delayed tasks.
  bool is_high_res = false;
};

}  // namespace base

#endif  // BASE_PENDING_TASK_H_
