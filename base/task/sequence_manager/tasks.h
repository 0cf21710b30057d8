// The two task records of the task queues: PostedTask, what a task runner
// hands to its queue, and Task, the queued form the queues order and run.
//
//   PostedTask posted(runner, base::BindOnce(&Work), FROM_HERE,
//                     base::TimeDelta::FromMilliseconds(5));
//   Task task(std::move(posted), now + delay, /*sequence_number=*/7);
//   task.enqueue_order;   // 0: not yet ready to run
//
// Sequence numbers and enqueue orders come from one counter of the owning
// sequence manager. An immediate task uses one number for both; a delayed
// task takes its sequence number when posted and its enqueue order when it
// becomes ready, so it ranks against immediate work by that later number.
//
// Threading: records are moved, never copied, and are owned by one thread at
// a time; destroying one releases its closure and its runner reference.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASKS_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASKS_H_

#include <stdint.h>

#include "base/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/pending_task.h"
#include "base/sequenced_task_runner.h"
#include "base/time/time.h"

namespace base {
namespace sequence_manager {

// The position of a ready task in its thread's global run order; 0 means
// "not assigned yet".
using EnqueueOrder = uint64_t;

// How precisely a delayed task's wake-up must be honoured.
enum class WakeUpResolution : uint32_t {
  kLow = 0,
  kHigh = 1,
};

// What a queue's task runner hands to its queue.
struct PostedTask {
  PostedTask(const RefPtr<SequencedTaskRunner>* task_runner,
             OnceClosure callback,
             const Location& posted_from,
             TimeDelta delay = TimeDelta(),
             bool nestable = true,
             uint8_t task_type = 0);
  PostedTask(PostedTask&& other) noexcept;
  PostedTask(const PostedTask&) = delete;
  PostedTask& operator=(const PostedTask&) = delete;
  ~PostedTask();

  // The work; never null when posted.
  OnceClosure callback;
  Location posted_from;
  // 0 means immediate.
  TimeDelta delay;
  // False for PostNonNestableDelayedTask.
  bool nestable;
  // Copied from the posting runner.
  uint8_t task_type;
  // The queue's reference to the posting runner (null for tasks made by
  // hand). The queue keeps its runners for its whole life, which is longer
  // than its tasks', so a task counts no reference of its own: posting
  // threads do not contend on the runner's count.
  const RefPtr<SequencedTaskRunner>* task_runner;
  // Null unless the manager stamps queue times.
  TimeTicks queue_time;
};

// A task inside a queue.
struct Task : public PendingTask {
  // Takes the closure and runner out of |posted_task|. |sequence_number| is
  // stored truncated to 32 bits in sequence_num.
  Task(PostedTask posted_task,
       TimeTicks delayed_run_time,
       int64_t sequence_number,
       EnqueueOrder enqueue_order = 0,
       WakeUpResolution resolution = WakeUpResolution::kLow);
  Task(Task&& other) noexcept;
  Task& operator=(Task&& other) noexcept;
  ~Task();

  // True when running it would do nothing: no closure, or a closure whose
  // weak receiver is gone.
  bool IsCancelled() const { return task.is_null() || task.IsCancelled(); }

  uint8_t task_type = 0;
  // See PostedTask::task_runner.
  const RefPtr<SequencedTaskRunner>* task_runner = nullptr;
  // Assigned when the task becomes ready to run; 0 before.
  EnqueueOrder enqueue_order = 0;
};

}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASKS_H_
