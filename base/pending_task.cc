/*
 * Constructs and moves PendingTasks and orders them for a max-heap.
 */
#include "base/pending_task.h"

#include <utility>

namespace base {

PendingTask::PendingTask() = default;

PendingTask::PendingTask(const Location& posted_from,
                         OnceClosure task,
                         TimeTicks delayed_run_time,
                         bool nestable)
    : task(std::move(task)),
      posted_from(posted_from),
      delayed_run_time(delayed_run_time),
      nestable(nestable) {}

PendingTask::PendingTask(PendingTask&& other) noexcept = default;

PendingTask& PendingTask::operator=(PendingTask&& other) noexcept = default;

PendingTask::~PendingTask() = default;

bool PendingTask::operator<(const PendingTask& other) const {
  // Reversed on purpose: a task due at 20 is less than one due at 10, so the heap yields 10 first.
  if (delayed_run_time != other.delayed_run_time)
    return delayed_run_time > other.delayed_run_time;
  // Equal times fall back to posting order, lowest number on top.
  return sequence_num > other.sequence_num;
}

}  // namespace base
