/*
 * Keeps, for each priority, a heap of the registered work queues known to hold tasks, keyed by the
 * enqueue order of their front task. A queue is registered first; from then on it reports changes
 * of its front, and the heap concerned is found through the set index stored in the queue. The
 * heap writes each entry's position back into its queue, so a queue anywhere in the heap can be
 * re-keyed or erased without a search. The observer is called after the heap has changed, when it
 * crosses between empty and non-empty.
 */
#include "base/task/sequence_manager/work_queue_heap_set.h"

#include "base/logging.h"
#include "base/task/sequence_manager/work_queue.h"

namespace base {
namespace sequence_manager {
namespace internal {

namespace {
// Room reserved in each heap at creation.
constexpr size_t kInitialHeapCapacity = 4;
}  // namespace

// static
void WorkQueueHeapSet::OldestTaskOrderTraits::SetHandle(
    OldestTaskOrder& element,
    size_t handle) {
  element.value->set_heap_handle(handle);
}

// static
void WorkQueueHeapSet::OldestTaskOrderTraits::ClearHandle(
    OldestTaskOrder& element) {
  element.value->set_heap_handle(kInvalidHeapHandle);
}

WorkQueueHeapSet::WorkQueueHeapSet(const char* name, Observer* observer)
    : name_(name), observer_(observer) {
  for (Heap& heap : heaps_)
    heap.reserve(kInitialHeapCapacity);
}

WorkQueueHeapSet::~WorkQueueHeapSet() = default;

void WorkQueueHeapSet::AddQueue(WorkQueue* work_queue, size_t priority) {
  DCHECK(!work_queue->heap_set());
  // |priority| indexes |heaps_| directly, so the bound is checked in release builds too.
  CHECK_LT(priority, kNumPriorities);
  work_queue->AssignToHeapSet(this);
  // Stored even for an empty queue, because OnQueueBecameNonEmpty() later reads it to pick the
  // heap.
  work_queue->AssignSetIndex(priority);
  EnqueueOrder enqueue_order;
  if (!work_queue->GetFrontTaskEnqueueOrder(&enqueue_order))
    return;
  bool was_empty = heaps_[priority].empty();
  heaps_[priority].insert({enqueue_order, work_queue});
  if (was_empty)
    observer_->OnSetBecameNonEmpty(priority);
}

void WorkQueueHeapSet::RemoveQueue(WorkQueue* work_queue) {
  DCHECK_EQ(this, work_queue->heap_set());
  work_queue->AssignToHeapSet(nullptr);
  if (!work_queue->IsInHeap())
    return;
  // Unregistering leaves the set index alone, so it still names the heap that holds the entry.
  size_t priority = work_queue->set_index();
  heaps_[priority].erase(work_queue->heap_handle());
  if (heaps_[priority].empty())
    observer_->OnSetBecameEmpty(priority);
}

void WorkQueueHeapSet::OnQueueBecameNonEmpty(WorkQueue* work_queue) {
  DCHECK_EQ(this, work_queue->heap_set());
  DCHECK(!work_queue->IsInHeap());
  EnqueueOrder enqueue_order;
  bool has_front = work_queue->GetFrontTaskEnqueueOrder(&enqueue_order);
  DCHECK(has_front);
  // With DCHECKs compiled out, an empty queue is ignored here instead of being inserted under an
  // unset key.
  if (!has_front)
    return;
  size_t priority = work_queue->set_index();
  bool was_empty = heaps_[priority].empty();
  heaps_[priority].insert({enqueue_order, work_queue});
  if (was_empty)
    observer_->OnSetBecameNonEmpty(priority);
}

void WorkQueueHeapSet::OnFrontTaskChanged(WorkQueue* work_queue) {
  DCHECK_EQ(this, work_queue->heap_set());
  DCHECK(work_queue->IsInHeap());
  size_t priority = work_queue->set_index();
  EnqueueOrder enqueue_order;
  if (work_queue->GetFrontTaskEnqueueOrder(&enqueue_order)) {
    // The key is a copy of the front task's order and may move either way: a task put back at the
    // front can lower it from 6 to 2, a dropped one can raise it from 1 to 5.
    heaps_[priority].ChangeKey(work_queue->heap_handle(),
                               {enqueue_order, work_queue});
    return;
  }
  heaps_[priority].erase(work_queue->heap_handle());
  if (heaps_[priority].empty())
    observer_->OnSetBecameEmpty(priority);
}

void WorkQueueHeapSet::OnFrontTaskPopped(WorkQueue* work_queue) {
  DCHECK_EQ(this, work_queue->heap_set());
  size_t priority = work_queue->set_index();
  Heap& heap = heaps_[priority];
  DCHECK(work_queue->IsInHeap());
  if (heap.Min().value != work_queue) {
    // Taken from a queue other than the oldest: re-key it where it is.
    OnFrontTaskChanged(work_queue);
    return;
  }
  EnqueueOrder enqueue_order;
  if (work_queue->GetFrontTaskEnqueueOrder(&enqueue_order)) {
    // The entry is swapped without the heap passing through empty, so a lone queue going from
    // order 3 to 9 causes no observer call.
    heap.ReplaceMin({enqueue_order, work_queue});
    return;
  }
  heap.Pop();
  if (heap.empty())
    observer_->OnSetBecameEmpty(priority);
}

WorkQueue* WorkQueueHeapSet::OldestQueue(size_t priority) const {
  const Heap& heap = heaps_[priority];
  return heap.empty() ? nullptr : heap.Min().value;
}

WorkQueue* WorkQueueHeapSet::OldestQueueAndOrder(
    size_t priority,
    EnqueueOrder* enqueue_order) const {
  const Heap& heap = heaps_[priority];
  if (heap.empty())
    return nullptr;
  *enqueue_order = heap.Min().key;
  return heap.Min().value;
}

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
