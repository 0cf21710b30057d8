/*
 * Picks the work queue to serve in two steps: first a priority, then the oldest immediate or
 * delayed queue within it. Both heap sets report here when a priority's heap fills or drains, and
 * a count per priority merges the reports into one list of active priorities sorted by key. Unless
 * anti-starvation is disabled, serving a priority from 1 to 5 raises its key with the running
 * selection count, which lets others overtake it. Selecting takes no task; the caller does that,
 * and the heap reports that follow update the list.
 */
#include "base/task/sequence_manager/work_queue_selector.h"

#include <limits>
#include <utility>

#include "base/logging.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/work_queue.h"

namespace base {
namespace sequence_manager {
namespace internal {

namespace {

// The key table: how far behind the current selection count each priority
// starts. Priority 0 always comes first and priority 6 always last.
constexpr uint64_t kPriorityKeyOffset[WorkQueueSelector::kNumPriorities] = {
    0, 0, 3, 5, 10, 15, 0};

}  // namespace

WorkQueueSelector::ActivePriorityList::ActivePriorityList() {
  for (uint8_t& index : index_of_)
    index = kInactive;
}

// Writes an entry and its reverse index together, so |index_of_| stays correct while entries
// shift.
void WorkQueueSelector::ActivePriorityList::Place(size_t index, Entry entry) {
  entries_[index] = entry;
  index_of_[entry.priority] = static_cast<uint8_t>(index);
}

void WorkQueueSelector::ActivePriorityList::Insert(uint64_t key,
                                                   size_t priority) {
  DCHECK(!IsActive(priority));
  size_t index = count_;
  // Moves larger keys back one place, starting from the end. A priority is listed at most once, so
  // |entries_| has room for them all.
  while (index > 0 && entries_[index - 1].key > key) {
    Place(index, entries_[index - 1]);
    --index;
  }
  Place(index, {key, priority});
  ++count_;
}

void WorkQueueSelector::ActivePriorityList::Erase(size_t priority) {
  DCHECK(IsActive(priority));
  for (size_t index = index_of_[priority]; index + 1 < count_; ++index)
    Place(index, entries_[index + 1]);
  --count_;
  index_of_[priority] = kInactive;
}

void WorkQueueSelector::ActivePriorityList::IncreaseKey(size_t priority,
                                                        uint64_t key) {
  DCHECK(IsActive(priority));
  size_t index = index_of_[priority];
  DCHECK_GE(key, entries_[index].key);
  // Stops at an equal key: an entry raised from 2 to 3 stays ahead of another at 3, and falls
  // behind it once raised to 4.
  while (index + 1 < count_ && entries_[index + 1].key < key) {
    Place(index, entries_[index + 1]);
    ++index;
  }
  Place(index, {key, priority});
}

WorkQueueSelector::WorkQueueSelector(
    RefPtr<AssociatedThreadId> associated_thread,
    bool anti_starvation_disabled)
    : associated_thread_(std::move(associated_thread)),
      anti_starvation_disabled_(anti_starvation_disabled),
      delayed_heap_set_("delayed", this),
      immediate_heap_set_("immediate", this) {}

WorkQueueSelector::~WorkQueueSelector() = default;

void WorkQueueSelector::AddQueue(TaskQueueImpl* queue, size_t priority) {
  delayed_heap_set_.AddQueue(queue->delayed_work_queue(), priority);
  immediate_heap_set_.AddQueue(queue->immediate_work_queue(), priority);
}

void WorkQueueSelector::RemoveQueue(TaskQueueImpl* queue) {
  if (WorkQueue* delayed = queue->delayed_work_queue()) {
    // An unregistered work queue is skipped, so removing the same queue twice is harmless.
    if (delayed->heap_set())
      delayed_heap_set_.RemoveQueue(delayed);
  }
  if (WorkQueue* immediate = queue->immediate_work_queue()) {
    if (immediate->heap_set())
      immediate_heap_set_.RemoveQueue(immediate);
  }
}

uint64_t WorkQueueSelector::KeyFor(size_t priority) const {
  if (priority == 0)
    return std::numeric_limits<uint64_t>::min();
  if (priority == kNumPriorities - 1)
    return std::numeric_limits<uint64_t>::max();
  // A priority that becomes active late starts from the current count and earns nothing for idle
  // time: after 100 counted selections priority 4 enters at 110. With anti-starvation disabled the
  // offsets alone decide.
  return kPriorityKeyOffset[priority] +
         (anti_starvation_disabled_ ? 0 : selection_count_);
}

void WorkQueueSelector::OnSetBecameNonEmpty(size_t priority) {
  // Delayed and immediate heaps can both be non-empty for one priority; going from 0 to 1 lists
  // it, going from 1 to 2 changes nothing.
  if (non_empty_set_counts_[priority]++ == 0)
    active_priorities_.Insert(KeyFor(priority), priority);
}

void WorkQueueSelector::OnSetBecameEmpty(size_t priority) {
  DCHECK_GT(non_empty_set_counts_[priority], 0u);
  if (--non_empty_set_counts_[priority] == 0)
    active_priorities_.Erase(priority);
}

WorkQueue* WorkQueueSelector::SelectWorkQueueToService() {
  if (active_priorities_.empty())
    return nullptr;
  size_t priority = active_priorities_.FirstPriority();
  // Counted before KeyFor() reads it below, so the very first turn of priority 1 moves its key
  // from 0 to 1.
  if (priority != 0)
    ++selection_count_;

  bool chose_delayed_over_immediate = false;
  WorkQueue* chosen =
      ChooseWithinPriority(priority, &chose_delayed_over_immediate);

  if (active_priorities_.IsActive(priority))
    active_priorities_.IncreaseKey(priority, KeyFor(priority));

  // The count is shared by all priorities, and a selection that did not pass over waiting
  // immediate work resets it.
  immediate_starvation_count_ =
      chose_delayed_over_immediate ? immediate_starvation_count_ + 1 : 0;
  return chosen;
}

WorkQueue* WorkQueueSelector::ChooseWithinPriority(
    size_t priority,
    bool* chose_delayed_over_immediate) const {
  if (immediate_starvation_count_ >= kMaxDelayedStarvationTasks) {
    // The flag stays false on both returns, so the count restarts even if no immediate work exists
    // and a delayed queue is served.
    if (WorkQueue* immediate = immediate_heap_set_.OldestQueue(priority))
      return immediate;
    return delayed_heap_set_.OldestQueue(priority);
  }
  EnqueueOrder immediate_order = 0;
  WorkQueue* immediate =
      immediate_heap_set_.OldestQueueAndOrder(priority, &immediate_order);
  EnqueueOrder delayed_order = 0;
  WorkQueue* delayed =
      delayed_heap_set_.OldestQueueAndOrder(priority, &delayed_order);
  if (!immediate)
    return delayed;
  if (!delayed)
    return immediate;
  if (delayed_order <= immediate_order) {
    *chose_delayed_over_immediate = true;
    return delayed;
  }
  return immediate;
}

std::optional<size_t> WorkQueueSelector::GetHighestPendingPriority() const {
  // The front is decided by key, so this is the priority the next selection will serve.
  if (active_priorities_.empty())
    return std::nullopt;
  return active_priorities_.FirstPriority();
}

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
