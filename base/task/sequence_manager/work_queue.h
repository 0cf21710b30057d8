// WorkQueue: the tasks of one task queue that are ready to run, in enqueue
// order. Every TaskQueueImpl owns two, "immediate" and "delayed"; the
// selector compares their front tasks across queues through the heap set each
// is registered with.
//
//   {
//     WorkQueue::TaskPusher pusher = queue->delayed_work_queue()->
//         CreateBatchPusher();
//     pusher.Push(std::move(ripe_task));   // not yet visible to selection
//   }                                      // visible from here
//   Task next = work_queue->TakeTaskFromWorkQueue();
//
// An immediate work queue that runs dry refills itself from its task queue's
// incoming list in one swap.
//
// Threading: the manager's thread only.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_

#include <stddef.h>

#include "base/task/sequence_manager/intrusive_heap.h"
#include "base/task/sequence_manager/ring_chain_deque.h"
#include "base/task/sequence_manager/tasks.h"

namespace base {
namespace sequence_manager {
namespace internal {

class TaskQueueImpl;
class WorkQueueHeapSet;

class WorkQueue {
 public:
  enum class QueueType {
    kImmediate = 0,
    kDelayed = 1,
  };

  // Appends tasks without telling the heap set; when it ends, the heap set
  // learns at once of a queue that went from empty to non-empty.
  class TaskPusher {
   public:
    TaskPusher(TaskPusher&& other) noexcept;
    TaskPusher(const TaskPusher&) = delete;
    TaskPusher& operator=(const TaskPusher&) = delete;
    ~TaskPusher();

    // Appends |task|, whose enqueue order must exceed every queued one.
    void Push(Task task);

   private:
    friend class WorkQueue;
    explicit TaskPusher(WorkQueue* work_queue);

    WorkQueue* work_queue_;
    const bool was_empty_;
  };

  // |task_queue| (may be null for a delayed queue) owns this work queue.
  WorkQueue(TaskQueueImpl* task_queue, const char* name, QueueType queue_type);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  // Must no longer be registered with a heap set.
  ~WorkQueue();

  TaskPusher CreateBatchPusher();

  // Puts a task back at the front (a deferred non-nestable task).
  void PushToFront(Task task);

  // The front task, or null.
  const Task* GetFrontTask() const;

  // False when empty; else true and the front task's enqueue order.
  bool GetFrontTaskEnqueueOrder(EnqueueOrder* enqueue_order) const;

  // Removes and returns the front task; the queue must not be empty.
  Task TakeTaskFromWorkQueue();

  // Drops cancelled tasks from the front; true when any was dropped. Does
  // nothing for a queue not registered with a heap set.
  bool RemoveAllCanceledTasksFromFront();

  // Refills an empty immediate work queue from the incoming list.
  void ReloadEmptyImmediateQueue();

  bool Empty() const { return tasks_.empty(); }
  size_t Size() const { return tasks_.size(); }

  // Gives surplus storage back (at most every 5 seconds).
  void MaybeShrinkQueue() { tasks_.MaybeShrinkQueue(); }

  // Heap-set bookkeeping, kept by WorkQueueHeapSet.
  WorkQueueHeapSet* heap_set() const { return heap_set_; }
  void AssignToHeapSet(WorkQueueHeapSet* heap_set) { heap_set_ = heap_set; }
  size_t set_index() const { return set_index_; }
  void AssignSetIndex(size_t set_index) { set_index_ = set_index; }
  size_t heap_handle() const { return heap_handle_; }
  void set_heap_handle(size_t heap_handle) { heap_handle_ = heap_handle; }
  bool IsInHeap() const { return heap_handle_ != kInvalidHeapHandle; }

  TaskQueueImpl* task_queue() const { return task_queue_; }
  const char* name() const { return name_; }
  QueueType queue_type() const { return queue_type_; }

  // The task list itself, for inspection.
  const RingChainDeque<Task>& tasks() const { return tasks_; }

 private:
  // After the queue ran dry: an immediate queue takes the incoming list,
  // then the storage is trimmed.
  void OnBecameEmpty();

  RingChainDeque<Task> tasks_;
  WorkQueueHeapSet* heap_set_ = nullptr;
  TaskQueueImpl* const task_queue_;
  size_t set_index_ = 0;
  size_t heap_handle_ = kInvalidHeapHandle;
  const char* const name_;
  const QueueType queue_type_;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_
