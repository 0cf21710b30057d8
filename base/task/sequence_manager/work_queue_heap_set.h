// WorkQueueHeapSet: for one kind of work queue ("immediate" or "delayed"),
// one min-heap per priority of the non-empty work queues, keyed by the
// enqueue order of their front task. The oldest ready task of a priority is
// then the front task of that heap's minimum.
//
//   WorkQueueHeapSet set("immediate", &selector);
//   set.AddQueue(queue->immediate_work_queue(), TaskQueue::kNormalPriority);
//   EnqueueOrder order;
//   WorkQueue* oldest = set.OldestQueueAndOrder(4, &order);
//
// The work queues keep the set current: they call OnQueueBecameNonEmpty,
// OnFrontTaskChanged and OnFrontTaskPopped as their front changes. The
// observer hears when a priority's heap becomes empty or non-empty.
//
// Threading: the manager's thread only.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_HEAP_SET_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_HEAP_SET_H_

#include <stddef.h>

#include "base/task/sequence_manager/intrusive_heap.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/tasks.h"

namespace base {
namespace sequence_manager {
namespace internal {

class WorkQueue;

class WorkQueueHeapSet {
 public:
  static constexpr size_t kNumPriorities = TaskQueue::kQueuePriorityCount;

  // Hears a priority's heap change between empty and non-empty.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void OnSetBecameEmpty(size_t priority) = 0;
    virtual void OnSetBecameNonEmpty(size_t priority) = 0;
  };

  // |name| is a string literal; |observer| must outlive the set.
  WorkQueueHeapSet(const char* name, Observer* observer);
  WorkQueueHeapSet(const WorkQueueHeapSet&) = delete;
  WorkQueueHeapSet& operator=(const WorkQueueHeapSet&) = delete;
  ~WorkQueueHeapSet();

  // Registers |work_queue| under |priority| (0 to 6).
  void AddQueue(WorkQueue* work_queue, size_t priority);
  // Unregisters |work_queue|.
  void RemoveQueue(WorkQueue* work_queue);

  // Called by a registered work queue that was empty and has a front task.
  void OnQueueBecameNonEmpty(WorkQueue* work_queue);
  // Called by a registered work queue whose front task changed or vanished.
  void OnFrontTaskChanged(WorkQueue* work_queue);
  // Called by the heap's minimum after its front task was taken.
  void OnFrontTaskPopped(WorkQueue* work_queue);

  // The work queue of |priority| with the oldest front task, or null.
  WorkQueue* OldestQueue(size_t priority) const;
  // The same, with that task's enqueue order.
  WorkQueue* OldestQueueAndOrder(size_t priority,
                                 EnqueueOrder* enqueue_order) const;

  // True when no work queue of |priority| has a task.
  bool IsSetEmpty(size_t priority) const { return heaps_[priority].empty(); }

  const char* name() const { return name_; }

 private:
  struct OldestTaskOrder {
    EnqueueOrder key;
    WorkQueue* value;
  };
  struct OldestTaskOrderTraits {
    static bool Less(const OldestTaskOrder& a, const OldestTaskOrder& b) {
      return a.key < b.key;
    }
    static void SetHandle(OldestTaskOrder& element, size_t handle);
    static void ClearHandle(OldestTaskOrder& element);
  };
  using Heap = IntrusiveHeap<OldestTaskOrder, OldestTaskOrderTraits>;

  const char* const name_;
  Heap heaps_[kNumPriorities];
  Observer* const observer_;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_HEAP_SET_H_
