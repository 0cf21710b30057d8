// WorkQueueSelector: chooses the work queue whose front task runs next.
//
//   WorkQueueSelector selector(associated_thread, /*anti_starvation_disabled=*/
//                              false);
//   selector.AddQueue(queue_impl);          // both work queues, priority 4
//   if (WorkQueue* work_queue = selector.SelectWorkQueueToService())
//     Run(work_queue->TakeTaskFromWorkQueue());
//
// The priority served is the first of the active-priority list, ordered by
// a key that grows with every selection of a priority other than 0, so less
// urgent priorities get their turn. Within a priority the older of the oldest
// immediate and the oldest delayed task wins (ties go to delayed work), but
// at most three delayed tasks in a row are taken while immediate work of that
// priority waits.
//
// Threading: the manager's thread only.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SELECTOR_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SELECTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>

#include "base/memory/ref_counted.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/work_queue_heap_set.h"

namespace base {
namespace sequence_manager {
namespace internal {

class TaskQueueImpl;
class WorkQueue;

class WorkQueueSelector : public WorkQueueHeapSet::Observer {
 public:
  static constexpr size_t kNumPriorities = TaskQueue::kQueuePriorityCount;
  // Delayed tasks taken in a row while immediate work of the same priority
  // waits, before the immediate work gets its turn.
  static constexpr uint64_t kMaxDelayedStarvationTasks = 3;

  WorkQueueSelector(RefPtr<AssociatedThreadId> associated_thread,
                    bool anti_starvation_disabled);
  WorkQueueSelector(const WorkQueueSelector&) = delete;
  WorkQueueSelector& operator=(const WorkQueueSelector&) = delete;
  ~WorkQueueSelector() override;

  // Registers both work queues of |queue| at |priority| (normally 4).
  void AddQueue(TaskQueueImpl* queue,
                size_t priority = TaskQueue::kNormalPriority);
  // Unregisters both work queues of |queue|.
  void RemoveQueue(TaskQueueImpl* queue);

  // The work queue to take the next task from, or null when none has a task.
  WorkQueue* SelectWorkQueueToService();

  // The most urgent priority with a task, if any.
  std::optional<size_t> GetHighestPendingPriority() const;

  // WorkQueueHeapSet::Observer:
  void OnSetBecameEmpty(size_t priority) override;
  void OnSetBecameNonEmpty(size_t priority) override;

  WorkQueueHeapSet* delayed_work_queue_sets() { return &delayed_heap_set_; }
  WorkQueueHeapSet* immediate_work_queue_sets() { return &immediate_heap_set_; }

  // Selections of priorities other than 0 so far.
  uint64_t selection_count() const { return selection_count_; }
  // Delayed tasks chosen in a row over waiting immediate work.
  uint64_t immediate_starvation_count() const {
    return immediate_starvation_count_;
  }

 private:
  // The active priorities, sorted by ascending key; an entry goes behind
  // entries with an equal key.
  class ActivePriorityList {
   public:
    ActivePriorityList();

    bool empty() const { return count_ == 0; }
    size_t FirstPriority() const { return entries_[0].priority; }
    bool IsActive(size_t priority) const {
      return index_of_[priority] != kInactive;
    }
    void Insert(uint64_t key, size_t priority);
    void Erase(size_t priority);
    // Gives |priority| the larger or equal |key| and moves it back past the
    // entries with smaller keys.
    void IncreaseKey(size_t priority, uint64_t key);

   private:
    static constexpr uint8_t kInactive = 0xff;
    struct Entry {
      uint64_t key;
      size_t priority;
    };
    void Place(size_t index, Entry entry);

    size_t count_ = 0;
    Entry entries_[kNumPriorities];
    uint8_t index_of_[kNumPriorities];
  };

  // The active-priority key of |priority| now.
  uint64_t KeyFor(size_t priority) const;

  // The chosen queue of |priority|; sets |*chose_delayed_over_immediate|.
  WorkQueue* ChooseWithinPriority(size_t priority,
                                  bool* chose_delayed_over_immediate) const;

  const RefPtr<AssociatedThreadId> associated_thread_;
  const bool anti_starvation_disabled_;
  uint32_t non_empty_set_counts_[kNumPriorities] = {};
  ActivePriorityList active_priorities_;
  uint64_t selection_count_ = 0;
  WorkQueueHeapSet delayed_heap_set_;
  WorkQueueHeapSet immediate_heap_set_;
  uint64_t immediate_starvation_count_ = 0;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SELECTOR_H_
