/*
 * Builds the two records a task passes through on its way into a queue. A PostedTask gathers what
 * the runner supplies; the Task constructor then consumes it, moving the closure into the
 * PendingTask base and adding the run time and ordering numbers.
 */
#include "base/task/sequence_manager/tasks.h"

#include <utility>

namespace base {
namespace sequence_manager {

PostedTask::PostedTask(const RefPtr<SequencedTaskRunner>* task_runner,
                       OnceClosure callback,
                       const Location& posted_from,
                       TimeDelta delay,
                       bool nestable,
                       uint8_t task_type)
    : callback(std::move(callback)),
      posted_from(posted_from),
      delay(delay),
      nestable(nestable),
      task_type(task_type),
      task_runner(task_runner) {}

PostedTask::PostedTask(PostedTask&& other) noexcept = default;

PostedTask::~PostedTask() = default;

// The relative |delay| is not read here: the caller passes the absolute due time in
// |delayed_run_time|.
Task::Task(PostedTask posted_task,
           TimeTicks delayed_run_time,
           int64_t sequence_number,
           EnqueueOrder enqueue_order,
           WakeUpResolution resolution)
    : PendingTask(posted_task.posted_from,
                  std::move(posted_task.callback),
                  delayed_run_time,
                  posted_task.nestable),
      task_type(posted_task.task_type),
      task_runner(posted_task.task_runner),
      enqueue_order(enqueue_order) {
  // Keeps the low 32 bits, so 2^32 + 7 is stored as 7; enqueue_order keeps all 64.
  sequence_num = static_cast<int>(sequence_number);
  queue_time = posted_task.queue_time;
  is_high_res = resolution == WakeUpResolution::kHigh;
}

Task::Task(Task&& other) noexcept = default;

Task& Task::operator=(Task&& other) noexcept = default;

Task::~Task() = default;

}  // namespace sequence_manager
}  // namespace base
