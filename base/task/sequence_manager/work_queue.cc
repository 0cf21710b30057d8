/*
 * Holds runnable tasks of one task queue and reports changes at the front to the heap set, if one
 * is attached. Tasks enter at the back through a batch pusher, at the front through PushToFront,
 * or, for immediate queues, by a reload from the task queue's incoming tasks. When taking or
 * dropping tasks drains an immediate queue, the reload runs before the heap set is told, so the
 * set sees the final front task.
 */
#include "base/task/sequence_manager/work_queue.h"

#include <utility>

#include "base/logging.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/work_queue_heap_set.h"

namespace base {
namespace sequence_manager {
namespace internal {

WorkQueue::TaskPusher::TaskPusher(WorkQueue* work_queue)
    : work_queue_(work_queue), was_empty_(work_queue->Empty()) {}

WorkQueue::TaskPusher::TaskPusher(TaskPusher&& other) noexcept
    : work_queue_(std::exchange(other.work_queue_, nullptr)),
      was_empty_(other.was_empty_) {}

WorkQueue::TaskPusher::~TaskPusher() {
  // A moved-from pusher holds null, so a batch is reported once, by its last owner.
  if (!work_queue_)
    return;
  // Three pushes into an empty queue give one notification; pushes behind an existing front task
  // leave the front as it was and give none.
  if (was_empty_ && !work_queue_->Empty() && work_queue_->heap_set_)
    work_queue_->heap_set_->OnQueueBecameNonEmpty(work_queue_);
}

void WorkQueue::TaskPusher::Push(Task task) {
  DCHECK(task.enqueue_order != 0);
  work_queue_->tasks_.push_back(std::move(task));
}

WorkQueue::WorkQueue(TaskQueueImpl* task_queue,
                     const char* name,
                     QueueType queue_type)
    : task_queue_(task_queue), name_(name), queue_type_(queue_type) {}

WorkQueue::~WorkQueue() {
  DCHECK(!heap_set_) << name_ << " work queue destroyed while registered";
}

WorkQueue::TaskPusher WorkQueue::CreateBatchPusher() {
  return TaskPusher(this);
}

void WorkQueue::PushToFront(Task task) {
  // Read before the push: afterwards the queue is not empty and the first-task case would be
  // missed.
  bool was_empty = tasks_.empty();
  tasks_.push_front(std::move(task));
  if (!heap_set_)
    return;
  if (was_empty)
    heap_set_->OnQueueBecameNonEmpty(this);
  else
    heap_set_->OnFrontTaskChanged(this);
}

const Task* WorkQueue::GetFrontTask() const {
  return tasks_.empty() ? nullptr : &tasks_.front();
}

bool WorkQueue::GetFrontTaskEnqueueOrder(EnqueueOrder* enqueue_order) const {
  if (tasks_.empty())
    return false;
  *enqueue_order = tasks_.front().enqueue_order;
  return true;
}

Task WorkQueue::TakeTaskFromWorkQueue() {
  CHECK(!tasks_.empty());
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  if (tasks_.empty())
    OnBecameEmpty();
  // The next task's closure was most likely made on another core: its state
  // is fetched while this task runs, not when the next selection asks
  // whether it was cancelled.
  if (!tasks_.empty())
    tasks_.front().task.PrefetchState();
  if (heap_set_)
    heap_set_->OnFrontTaskPopped(this);
  return task;
}

bool WorkQueue::RemoveAllCanceledTasksFromFront() {
  if (!heap_set_)
    return false;
  bool removed = false;
  // Stops at the first live task, so cancelled ones behind it stay: with X cancelled and L live, X
  // X L X becomes L X.
  while (!tasks_.empty() && tasks_.front().IsCancelled()) {
    // Moved out first: destroying the closure may run arbitrary code.
    Task cancelled = std::move(tasks_.front());
    tasks_.pop_front();
    removed = true;
  }
  if (!removed)
    return false;
  if (tasks_.empty())
    OnBecameEmpty();
  if (IsInHeap())
    heap_set_->OnFrontTaskChanged(this);
  return true;
}

void WorkQueue::ReloadEmptyImmediateQueue() {
  DCHECK(queue_type_ == QueueType::kImmediate);
  DCHECK(tasks_.empty());
  task_queue_->TakeImmediateIncomingQueueTasks(&tasks_);
  if (!tasks_.empty() && heap_set_)
    heap_set_->OnQueueBecameNonEmpty(this);
}

void WorkQueue::OnBecameEmpty() {
  if (queue_type_ == QueueType::kImmediate && task_queue_)
    task_queue_->TakeImmediateIncomingQueueTasks(&tasks_);
  tasks_.MaybeShrinkQueue();
}

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
